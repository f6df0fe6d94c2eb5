#pragma once

#include "Options.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

class LimiterProcessor;

namespace qx::cli
{

/** A LimiterProcessor driven the way a host drives it. Construction, destruction,
    parameter changes and prepareToPlay happen on the message thread (the calling thread
    waits for them); process() runs on the calling thread, which plays the audio thread.
    The message thread must keep pumping its loop meanwhile. */
class HostedLimiter
{
public:
    /** A processor with a mono or stereo layout and the given parameter values. */
    HostedLimiter (int channels, const std::vector<ParameterValue>& parameters);
    ~HostedLimiter();

    /** setRateAndBufferSizeDetails + prepareToPlay, then waits until the processor's async
        update has run (latency report, True Peak interlock in Live 0 ms). */
    void prepare (double sampleRate, int blockSize);

    /** The latency the processor reported to its host. */
    int getLatencySamples() const;

    /** One host block, in place. */
    void process (juce::AudioBuffer<float>& block);

    /** Largest gain reduction (dB) of the last block. */
    float getBlockGainReductionDb() const;

    struct LearnOutcome
    {
        bool valid = false;   // false for a silent excerpt: the gain stayed as it was
        float gainDb = 0.0f; // the `gain` parameter afterwards
    };

    /** The plug-in's own learn: switches `learn` to "Listening", feeds the excerpt through
        process() block by block (`nextBlock` fills each block and returns false when the
        excerpt has run out) until the capture is complete, then waits for the worker and
        the hand-over on the message thread to return `learn` to "Learn". Throws
        std::runtime_error when the capture does not complete or the analysis never ends. */
    LearnOutcome learn (const std::function<bool (juce::AudioBuffer<float>&)>& nextBlock, int blockSize);

    /** Opens the plug-in's editor as a host would, lets it refresh, and writes what its
        window shows at 100, 85 and 75 % to `png` and to NAME-85.png and NAME-75.png beside
        it; returns the files written. Throws std::runtime_error when a file cannot be written. */
    std::vector<juce::File> snapshot (const juce::File& png);

    /** Sets a parameter's plain value as a host would (on the message thread); the
        parameter snaps it to its own grid. prepare() again before processing. */
    void setValue (const juce::String& id, float plain);

    /** Current plain value and text of a parameter. */
    float getValue (const juce::String& id) const;
    juce::String getText (const juce::String& id) const;

private:
    std::unique_ptr<LimiterProcessor> processor;
    int numChannels;
    juce::MidiBuffer midi;
};

} // namespace qx::cli
