#pragma once

// One instance of the LV2 plug-in: LimiterProcessor run by its ports.
//
// Input control ports belong to the host. Each run() reads them before the block and
// hands a port that moved since the last run to its parameter, so a change reaches the
// processor at the start of the block it belongs to; a host that splits its cycle at
// automation events (Ardour does) gets sample-accurate steps that way. Within one run()
// a port has one value. A parameter the processor or its editor moved stays as it is
// until the host moves the port (the editor writes its edits to the host, which then
// sets the port to the same value).

#include "InlineDisplay.h"
#include "Lv2Ports.h"
#include "Processor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <lv2/core/lv2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qx::lv2
{

class Lv2Plugin
{
public:
    Lv2Plugin (double sampleRate, const LV2_Feature* const* features);
    ~Lv2Plugin();

    void connectPort (uint32_t index, void* data) noexcept;
    void activate();
    void run (uint32_t frames) noexcept;
    void deactivate();

    LimiterProcessor& getProcessor() noexcept { return *processor; }

    /** Ardour's inline display: the gain-reduction history drawn at most maxWidth by
        maxHeight pixels (InlineDisplay.cpp). Called on the host's GUI thread. */
    InlineDisplaySurface* renderInlineDisplay (uint32_t maxWidth, uint32_t maxHeight);
    const std::vector<Port>& getPorts() const noexcept { return ports; }

    /** The block length the host promised (bufs:maxBlockLength), or a default when it
        promised none; run() splits longer cycles. */
    int getMaxBlockLength() const noexcept { return maxBlockLength; }

private:
    struct JuceRuntime;
    std::shared_ptr<JuceRuntime> runtime; // JUCE and its message thread, shared by all instances
    std::unique_ptr<LimiterProcessor> processor;

    std::vector<Port> ports;
    std::vector<float*> data;                              // per port, as connected
    std::vector<juce::RangedAudioParameter*> parameterFor; // per port: the parameter it drives
    std::vector<std::atomic<float>*> rawFor;               // per port: that parameter's plain value, as the processor reads it
    std::vector<float> lastSeen;                           // per port: the value taken last; NaN to take it anew
    juce::RangedAudioParameter* bypass = nullptr;
    std::atomic<float>* rawBypass = nullptr;
    int enabledPort = -1, latencyPort = -1;
    int audioIn[2] {}, audioOut[2] {}; // port indices of the channels

    const InlineDisplayHost* inlineDisplay = nullptr; // offered by Ardour
    int framesToNextDraw = 0, framesPerDraw = 1600;    // about 30 pictures a second
    std::vector<std::uint32_t> inlinePixels;
    InlineDisplaySurface inlineSurface {};

    double sampleRate;
    int maxBlockLength = 4096;
    juce::MidiBuffer noMidi;

    void takeInputPorts() noexcept;
    static void setQuietly (juce::RangedAudioParameter&, std::atomic<float>& raw, float normalised) noexcept;
    void writeOutputPorts() noexcept;
    void processChunk (uint32_t offset, uint32_t frames) noexcept;
};

} // namespace qx::lv2
