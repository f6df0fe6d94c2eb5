#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "GainReductionInfo.h"

#include "BandSplitFir.h"
#include "Decibels.h"
#include "Delay.h"
#include "Dither.h"
#include "KWeighting.h"
#include "LimiterEngine.h"
#include "LookaheadMin.h"
#include "OutputTap.h"
#include "TruePeakDetector.h"
#include "TruePeakMeter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

/** QX Limiter: a stereo-linked, true-peak brick-wall limiter with loudness learn.

    Threads: the host's audio thread runs prepareToPlay/processBlock; the message thread
    runs construction, state, the editor and handleAsyncUpdate; the learn worker runs
    offline simulations on learnThread and talks only through the learn atomics.
*/
class LimiterProcessor : public juce::AudioProcessor,
                         public juce::AsyncUpdater
{
public:
    using Engine = qx::Engine;
    using Look = qx::LookaheadMin;
    using TruePeak = qx::TruePeak;
    using Fir = qx::Fir;
    using Delay = qx::Delay;

    static constexpr int kHistorySize = 1024;

    LimiterProcessor();
    ~LimiterProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** A host's bypass that does not go through the `bypass` parameter: processed as the
        plug-in's own Bypass, so the latency stays. */
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlockBypassed;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    juce::VST3ClientExtensions* getVST3ClientExtensions() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void handleAsyncUpdate() override;

    //==============================================================================
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    /** Engine mode for the current `mode` choice: Master → 1, Multiband → 2, Live 0 ms → 0. */
    int engMode() const noexcept;

    /** Integrated loudness (LUFS) of the learn capture replayed offline at an input gain
        of gainDb through a private engine with the current settings; -100 when nothing
        can be measured. Reads the processor, changes nothing; callable from any thread. */
    float simulateLufs (float gainDb) const;

    //==============================================================================
    // Members follow the order of construction the processor relies on: the parameter
    // tree first, the learn thread last (it is joined before anything it reads goes).
    juce::AudioProcessorValueTreeState parameters;

    // Published once per block by the audio thread; read by the editor and host extensions.
    std::atomic<float> grDb { 0.0f };
    std::atomic<float> truePeakDb { -100.0f };
    std::atomic<float> loudnessLufs { -70.0f };
    std::atomic<float> learnSecondsLeft { 0.0f };
    std::atomic<bool> learnBusy { false };

    // Graph history rings: entries and indices are relaxed atomics, read without a lock.
    std::array<std::atomic<float>, kHistorySize> historyIn {}, historyOut {}, historyGr {};
    std::atomic<int> historyPos { 0 };
    std::atomic<int> historyLatency { 0 };

private:
    std::atomic<float>* rawGain = nullptr;
    std::atomic<float>* rawCeil = nullptr;
    std::atomic<float>* rawRel = nullptr;
    std::atomic<float>* rawMode = nullptr;
    std::atomic<float>* rawBypass = nullptr;
    std::atomic<float>* rawDither = nullptr;
    std::atomic<float>* rawTarget = nullptr;
    std::atomic<float>* rawLearn = nullptr;
    std::atomic<float>* rawTp = nullptr;

    double sampleRate = 48000.0;
    Engine engine;

public:
    std::atomic<int> latencySamples { 0 };
    std::atomic<bool> prepared { false }; // prepareToPlay has run at least once

private:
    // True Peak / live-mode interlock, see handleAsyncUpdate. The first update after
    // construction takes the current settings as its baseline; a state restore takes
    // the restored ones at once.
    bool tpWasOn = true, wasLive = true;
    bool interlockNeedsBaseline = true;

    float gainNow = 1.0f;
    float gainCoef = qx::onePoleCoef (0.020, 48000.0);   // the input gain's 20 ms glide (set for the rate in prepareToPlay)
    float loudnessCoef = qx::onePoleCoef (3.0, 48000.0); // the loudness meter's 3 s average

    // The engine's settings of the last block and what they were made from.
    Engine::Params engineParams;
    float paramsCeilDb = 0.0f, paramsRelMs = 0.0f;
    bool paramsBypass = false, paramsValid = false;

    /** The graph history's entry being gathered. */
    struct Hop
    {
        float peakIn = 0.0f, peakOut = 0.0f, peakGr = 0.0f;
        float leastGain = 1.0f; // smallest wideband gain outside multiband (peakGr is its reduction)
        int count = 0;
    };

    Hop hop;
    int historyHop = 400;

    qx::TruePeakMeter truePeakMeter;
    qx::OutputTap outputTap; // dither and the loudness meter's filters and average

    std::vector<float> learnLeft, learnRight;
    int learnLength = 0, learnPos = 0, learnChannels = 1;
    bool learnCapturing = false;

public:
    // Learn hand-over between the audio thread, the message thread and the worker.
    std::atomic<bool> learnCaptured { false };
    std::atomic<bool> learnReady { false };
    std::atomic<float> learnGainDb { 0.0f };
    std::atomic<bool> learnValid { false };

    int getHistoryHop() const noexcept { return historyHop; }

    /** The latency the editor shows, in samples, and the rate it is counted at: the
        reported latency once a host has prepared the processor; before that (a
        Standalone app without an audio device) what the current mode and True Peak
        setting will cost at the default rate of 48 kHz. */
    std::pair<int, double> latencyForDisplay() const;

    int getLearnLength() const noexcept { return learnLength; }
    const Engine& getEngine() const noexcept { return engine; }

    /** Test hook: makes the next learn start fail as if no thread could be created. */
    bool failNextLearnStartForTest = false;

private:
    /** What a block reads from the parameters once. */
    struct BlockSettings
    {
        bool bypass = false;
        float targetGain = 1.0f; // of the input gain's glide
        Engine::Params engine;
    };

    /** One step of a block: where it lies, and what its stages hand on frame by frame. */
    struct Step
    {
        int start = 0, n = 0;
        int channels = 0;
        std::array<float, Engine::kBlockStep> inPeaks {}, gains {}, bandReductions {}, silence {};
    };

    /** The block's largest reduction: from the band stage and, outside multiband,
        through the smallest wideband gain. */
    struct BlockPeaks
    {
        float reduction = 0.0f;
        float leastGain = 1.0f;
    };

    static float gainOfParameter (float db) noexcept;

    void process (juce::AudioBuffer<float>& buffer, bool hostBypass);
    void followModeAndTruePeak();
    BlockSettings readBlockSettings (bool hostBypass) noexcept;
    void followLearnSwitch (int channels) noexcept;
    void applyInputGain (float* const* audio, float targetGain, Step& step) noexcept;
    void limitStep (float* const* audio, const BlockSettings& settings, Step& step) noexcept;
    void recordHistory (float* const* audio, const Step& step, BlockPeaks& block) noexcept;
    void publishMeters (const BlockPeaks& block) noexcept;

    void runLearnAnalysis();
    void startLearnAnalysis();
    void finishLearnAnalysis();
    void updateTruePeakInterlock();
    void setChoiceNotifyingHost (const char* paramId, float normalisedValue);
    void keepValuesOfMissingParameters (juce::XmlElement& xml) const;

    std::thread learnThread;

public:
    /** Gain reduction for VST3 hosts: 0 while bypassed, else the last block's. */
    qx::GainReductionInfo grInfo { [this] { return rawBypass != nullptr && rawBypass->load() > 0.5f ? 0.0f : grDb.load(); } };

private:

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LimiterProcessor)
};
