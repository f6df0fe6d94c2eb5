// Learn through the processor: capture, worker, and the hand-over on the message thread.
#include "ProcessorFixture.h"

#include <chrono>
#include <thread>

using namespace qxtest;

namespace
{
constexpr double kRate = 48000.0;

void prepare (LimiterProcessor& p, double rate = kRate)
{
    p.setRateAndBufferSizeDetails (rate, 512);
    p.prepareToPlay (rate, 512);
}

// Feeds a full capture of the programme (looped as needed) with learn listening.
void capture (LimiterProcessor& p, const juce::AudioBuffer<float>& source)
{
    setPlain (p, "learn", 1.0f);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block (source.getNumChannels(), 512);
    int pos = 0;
    while (! p.learnCaptured.load())
    {
        for (int c = 0; c < source.getNumChannels(); ++c)
            for (int i = 0; i < 512; ++i)
                block.setSample (c, i, source.getSample (c, (pos + i) % source.getNumSamples()));
        pos += 512;
        p.processBlock (block, midi);
        ASSERT_LT (pos, 20 * 48000) << "capture never completed";
    }
}

bool waitUntilReady (LimiterProcessor& p)
{
    for (int i = 0; i < 6000 && ! p.learnReady.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return p.learnReady.load();
}

// Capture, start the worker, wait for it and apply its result, as a host's message loop would.
void learn (LimiterProcessor& p, const juce::AudioBuffer<float>& source)
{
    capture (p, source);
    p.handleUpdateNowIfNeeded();
    ASSERT_TRUE (p.learnBusy.load());
    ASSERT_TRUE (waitUntilReady (p));
    p.handleUpdateNowIfNeeded();
}

juce::AudioBuffer<float> silence (int channels = 2)
{
    juce::AudioBuffer<float> b (channels, 48000);
    b.clear();
    return b;
}
} // namespace

TEST (Learn, AppliesTheGainAsOneGestureThenReturnsToLearn)
{
    LimiterProcessor p;
    setPlain (p, "target", -14.0f);
    prepare (p);
    const auto music = programme (kRate, 4 * 48000, 0.1f);

    HostEvents host;
    p.addListener (&host);
    learn (p, music);
    p.removeListener (&host);

    const int gainIndex = indexOf (p, "gain");
    const int learnIndex = indexOf (p, "learn");
    using E = HostEvents::Event;
    std::vector<std::pair<E::Kind, int>> seen;
    for (const auto& e : host.events)
        if (e.index == gainIndex || e.index == learnIndex)
            seen.emplace_back (e.kind, e.index);

    // learn: Listening (set by the test), then the gain gesture, then learn back to "Learn".
    const std::vector<std::pair<E::Kind, int>> expected = {
        { E::change, learnIndex }, { E::begin, gainIndex }, { E::change, gainIndex }, { E::end, gainIndex }, { E::change, learnIndex },
    };
    EXPECT_EQ (seen, expected);
    EXPECT_FLOAT_EQ (plainOf (p, "learn"), 0.0f);
    EXPECT_FALSE (p.learnBusy.load() || p.learnReady.load() || p.learnCaptured.load());

    // The applied gain (on the parameter's 0.1 dB grid) meets the target after the limiter.
    const float gain = plainOf (p, "gain");
    EXPECT_NE (gain, 0.0f);
    EXPECT_FLOAT_EQ (gain * 10.0f, std::round (gain * 10.0f));
    EXPECT_NEAR (p.simulateLufs (gain), -14.0f, 0.1f);
}

TEST (Learn, OutOfReachTargetsEndAtTheRangeLimits)
{
    struct Row
    {
        const char* name;
        float level, target, expectedGain;
    };
    const Row rows[] = {
        { "still too loud at -12 dB", 1.0f, -30.0f, -12.0f },
        { "still too quiet at +24 dB", 0.005f, -6.0f, 24.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        LimiterProcessor p;
        setPlain (p, "target", row.target);
        prepare (p);
        learn (p, programme (kRate, 4 * 48000, row.level));
        EXPECT_FLOAT_EQ (plainOf (p, "gain"), row.expectedGain);
        EXPECT_FLOAT_EQ (plainOf (p, "learn"), 0.0f);
    }
}

TEST (Learn, SilentCaptureLeavesTheGainAlone)
{
    LimiterProcessor p;
    setPlain (p, "gain", 4.5f);
    prepare (p);
    learn (p, silence());
    EXPECT_FALSE (p.learnValid.load());
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), 4.5f);
    EXPECT_FLOAT_EQ (plainOf (p, "learn"), 0.0f);
    EXPECT_FLOAT_EQ (p.simulateLufs (0.0f), -100.0f);
}

TEST (Learn, TurningLearnOffWhileCalculatingStillAppliesTheGain)
{
    LimiterProcessor p;
    setPlain (p, "target", -10.0f);
    prepare (p);
    capture (p, programme (kRate, 4 * 48000, 0.1f));
    p.handleUpdateNowIfNeeded();
    setPlain (p, "learn", 0.0f);
    ASSERT_TRUE (waitUntilReady (p));
    p.handleUpdateNowIfNeeded();
    EXPECT_GT (plainOf (p, "gain"), 3.0f);
}

TEST (Learn, NewSampleRateWhileCalculatingDropsTheResultAndCapturesAgain)
{
    LimiterProcessor p;
    setPlain (p, "gain", 1.0f);
    prepare (p);
    capture (p, programme (kRate, 4 * 48000, 0.1f));
    p.handleUpdateNowIfNeeded();
    ASSERT_TRUE (p.learnBusy.load());

    prepare (p, 44100.0); // waits for the worker
    EXPECT_FALSE (p.learnBusy.load() || p.learnReady.load() || p.learnCaptured.load());
    p.handleUpdateNowIfNeeded(); // the worker's trigger finds nothing to apply
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), 1.0f);

    // learn is still "Listening": the next block starts a fresh capture at the new rate.
    EXPECT_FLOAT_EQ (plainOf (p, "learn"), 1.0f);
    juce::AudioBuffer<float> b (2, 441);
    b.clear();
    juce::MidiBuffer midi;
    p.processBlock (b, midi);
    EXPECT_NEAR (p.learnSecondsLeft.load(), 7.99f, 1.0e-4f);
}

TEST (Learn, AWorkerThatCannotStartGivesUpCleanly)
{
    LimiterProcessor p;
    setPlain (p, "gain", 2.0f);
    prepare (p);
    capture (p, programme (kRate, 4 * 48000, 0.1f));
    p.failNextLearnStartForTest = true;
    p.handleUpdateNowIfNeeded();

    EXPECT_FALSE (p.learnBusy.load() || p.learnReady.load() || p.learnCaptured.load());
    EXPECT_FLOAT_EQ (plainOf (p, "learn"), 0.0f);
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), 2.0f);

    // The next request works normally.
    learn (p, programme (kRate, 4 * 48000, 0.1f));
    EXPECT_NE (plainOf (p, "gain"), 2.0f);
}

TEST (Learn, MonoInputReplaysOneChannel)
{
    // The same programme on both channels of a stereo capture measures 3 dB louder than
    // one channel of a mono capture: channels are summed with weight 1.
    const auto music = programme (kRate, 4 * 48000, 0.05f);
    juce::AudioBuffer<float> dual (2, music.getNumSamples());
    dual.copyFrom (0, 0, music, 0, 0, music.getNumSamples());
    dual.copyFrom (1, 0, music, 0, 0, music.getNumSamples());
    juce::AudioBuffer<float> mono (1, music.getNumSamples());
    mono.copyFrom (0, 0, music, 0, 0, music.getNumSamples());

    LimiterProcessor stereo;
    prepare (stereo);
    capture (stereo, dual);

    LimiterProcessor single;
    ASSERT_TRUE (single.setBusesLayout ({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } }));
    prepare (single);
    capture (single, mono);

    EXPECT_NEAR (stereo.simulateLufs (0.0f) - single.simulateLufs (0.0f), 10.0 * std::log10 (2.0), 0.01);
}

TEST (Learn, DestroyingTheProcessorDuringAnAnalysisJoinsTheWorker)
{
    for (const float mode : { 0.0f, 1.0f })
    {
        auto p = std::make_unique<LimiterProcessor>();
        setPlain (*p, "mode", mode);
        prepare (*p);
        capture (*p, programme (kRate, 4 * 48000, 0.1f));
        p->handleUpdateNowIfNeeded();
        ASSERT_TRUE (p->learnBusy.load());
        p.reset(); // must join the running worker before its buffers go (checked under the sanitizers)
    }
}
