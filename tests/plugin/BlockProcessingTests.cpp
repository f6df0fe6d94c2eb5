// The processor on the audio thread: latency, the True Peak / live interlock, bypass,
// dither, learn capture, meters, channel handling.
#include "ProcessorFixture.h"

#include "LimiterEngine.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace qxtest;

namespace
{
// How far the true-peak reading may move with the way a host cuts the blocks: the
// hold is worked out a stretch at a time (the stretches follow the blocks) with the
// decay's powers from a table. Float steps; the meter shows 0.1 dB.
constexpr float kHoldToleranceDb = 0.005f;

constexpr double kRate = 48000.0;

void prepare (LimiterProcessor& p, double rate = kRate, int block = 512)
{
    p.setRateAndBufferSizeDetails (rate, block);
    p.prepareToPlay (rate, block);
}

void runSilence (LimiterProcessor& p, int frames, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, frames);
    b.clear();
    juce::MidiBuffer midi;
    p.processBlock (b, midi);
}

// One block and then the message thread's turn, as in a running host.
void blockThenMessages (LimiterProcessor& p)
{
    runSilence (p, 64);
    p.handleUpdateNowIfNeeded();
}
} // namespace

TEST (Latency, ReportedPerModeAndTruePeakAt48k)
{
    struct Row
    {
        int mode;
        float tp;
        int latency, historyLatency;
    };
    const Row rows[] = {
        { 0, 1.0f, 77, 0 }, { 0, 0.0f, 71, 0 }, { 1, 1.0f, 1852, 5 }, { 1, 0.0f, 1846, 5 }, { 2, 0.0f, 0, 0 }, { 2, 1.0f, 0, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE ("mode " + std::to_string (row.mode) + " tp " + std::to_string (row.tp));
        LimiterProcessor p;
        setPlain (p, "mode", static_cast<float> (row.mode));
        setPlain (p, "tp", row.tp);
        prepare (p);
        blockThenMessages (p);
        blockThenMessages (p);
        EXPECT_EQ (p.getLatencySamples(), row.latency);
        EXPECT_EQ (p.latencySamples.load(), row.latency);
        EXPECT_EQ (p.getHistoryHop(), 400);
        EXPECT_EQ (p.historyLatency.load(), row.historyLatency);
    }
}

TEST (Latency, HostSeesTheNewLatencyAfterAModeChange)
{
    LimiterProcessor p;
    HostEvents host;
    prepare (p);
    blockThenMessages (p);
    ASSERT_EQ (p.getLatencySamples(), 77);

    p.addListener (&host);
    setPlain (p, "mode", 1.0f);
    blockThenMessages (p);
    EXPECT_EQ (p.getLatencySamples(), 1852);
    EXPECT_EQ (host.latencyChanges, 1);

    setPlain (p, "mode", 0.0f);
    blockThenMessages (p);
    EXPECT_EQ (p.getLatencySamples(), 77);
    EXPECT_EQ (host.latencyChanges, 2);
    p.removeListener (&host);
}

// The interlock walks through sequences of user actions; after each action one block
// runs and the message thread takes its turn.
TEST (Interlock, TruePeakFollowsLiveModeAndKeepsTheUsersChoice)
{
    struct Step
    {
        const char* id;
        float value;
        float expectedTp;
        int expectedLatency;
    };
    struct Sequence
    {
        const char* name;
        float initialMode, initialTp; // set before the first block, as a host restoring or an offline host does
        std::vector<Step> steps;
    };

    const Sequence sequences[] = {
        { "defaults stay Master with True Peak", 0, 1, { { "rel", 40, 1, 77 } } },
        { "Master with True Peak off set before the first block stays off", 0, 0, { { "rel", 50, 0, 71 }, { "ceil", -1, 0, 71 } } },
        { "Multiband with True Peak off stays off", 1, 0, { { "rel", 50, 0, 1846 } } },
        { "a fresh instance in live mode with True Peak on turns it off", 2, 1, { { "rel", 50, 0, 0 }, { "mode", 0, 1, 77 } } },
        { "entering live turns True Peak off, leaving gives it back", 0, 1,
          { { "mode", 2, 0, 0 }, { "mode", 0, 1, 77 }, { "mode", 1, 1, 1852 } } },
        { "leaving live keeps True Peak off when it was off before", 0, 0, { { "mode", 2, 0, 0 }, { "mode", 0, 0, 71 } } },
        { "the user turning True Peak off in Master is respected", 0, 1, { { "tp", 0, 0, 71 }, { "mode", 1, 0, 1846 } } },
        { "True Peak switched on while live is turned off again", 2, 0, { { "tp", 1, 0, 0 }, { "mode", 0, 1, 77 } } },
    };

    for (const auto& seq : sequences)
    {
        SCOPED_TRACE (seq.name);
        LimiterProcessor p;
        setPlain (p, "mode", seq.initialMode);
        setPlain (p, "tp", seq.initialTp);
        prepare (p);
        blockThenMessages (p);

        int stepIndex = 0;
        for (const auto& step : seq.steps)
        {
            SCOPED_TRACE ("step " + std::to_string (stepIndex++) + ": " + step.id);
            setPlain (p, step.id, step.value);
            blockThenMessages (p);
            blockThenMessages (p); // a True Peak change made by the interlock reconfigures on the next block
            EXPECT_FLOAT_EQ (plainOf (p, "tp"), step.expectedTp);
            EXPECT_EQ (p.getLatencySamples(), step.expectedLatency);
        }
    }
}

TEST (Interlock, RestoredMasterWithTruePeakOffIsLeftAloneAndTheHostSeesNoChange)
{
    LimiterProcessor source;
    setPlain (source, "tp", 0.0f);
    juce::MemoryBlock state;
    source.getStateInformation (state);

    LimiterProcessor p;
    HostEvents host;
    p.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    p.addListener (&host);
    prepare (p);
    for (int i = 0; i < 4; ++i)
        blockThenMessages (p);

    EXPECT_FLOAT_EQ (plainOf (p, "tp"), 0.0f);
    EXPECT_EQ (p.getLatencySamples(), 71);
    EXPECT_EQ (host.changesOf (indexOf (p, "tp")), 0);
    p.removeListener (&host);
}

TEST (Interlock, RestoringALiveStateWhileLiveStillGivesTruePeakBackOnLeaving)
{
    // Undo, A/B compare or a preset recall while live: the restored state is live too,
    // so neither the mode nor True Peak changes.
    LimiterProcessor source;
    setPlain (source, "mode", 2.0f);
    setPlain (source, "tp", 0.0f);
    juce::MemoryBlock liveState;
    source.getStateInformation (liveState);

    for (const bool restore : { false, true })
    {
        SCOPED_TRACE (restore ? "with a restore while live" : "without a restore");
        LimiterProcessor p;
        prepare (p);
        blockThenMessages (p);
        setPlain (p, "mode", 2.0f);
        blockThenMessages (p);
        blockThenMessages (p);
        ASSERT_FLOAT_EQ (plainOf (p, "tp"), 0.0f);
        ASSERT_EQ (p.getLatencySamples(), 0);

        if (restore)
        {
            p.setStateInformation (liveState.getData(), static_cast<int> (liveState.getSize()));
            blockThenMessages (p);
        }

        setPlain (p, "mode", 0.0f);
        blockThenMessages (p);
        blockThenMessages (p);
        EXPECT_FLOAT_EQ (plainOf (p, "tp"), 1.0f);
        EXPECT_EQ (p.getLatencySamples(), 77);
    }
}

TEST (Bypass, GainGlidesToUnityWithoutReductionDitherOrLatencyChange)
{
    LimiterProcessor p;
    setPlain (p, "mode", 2.0f); // live: no delay, so the gain shows sample by sample
    setPlain (p, "gain", 12.0f);
    setPlain (p, "dither", 1.0f);
    prepare (p);
    blockThenMessages (p);

    const float dc = 0.01f;
    juce::AudioBuffer<float> b (2, 4800);
    b.clear();
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (b.getWritePointer (c), dc, 4800);
    setPlain (p, "dither", 0.0f);
    processInBlocks (p, b, 480);
    const float before = b.getSample (0, 4799) / dc;
    EXPECT_NEAR (before, std::pow (10.0f, 12.0f / 20.0f), 1.0e-3f);

    setPlain (p, "bypass", 1.0f);
    setPlain (p, "dither", 1.0f); // dither is off while bypassed
    const int frames = 9600;
    juce::AudioBuffer<float> glide (2, frames);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (glide.getWritePointer (c), dc, frames);
    processInBlocks (p, glide, 480);

    // One-pole glide with a 20 ms time constant: 1/e of the way left after 960 samples.
    const float atTau = glide.getSample (0, 959) / dc;
    EXPECT_NEAR ((atTau - 1.0f) / (before - 1.0f), std::exp (-1.0f), 0.01f);
    EXPECT_NEAR (glide.getSample (1, frames - 1) / dc, 1.0f, 1.0e-3f);

    const float step = 1.0f / 32768.0f;
    const float last = glide.getSample (0, frames - 1);
    EXPECT_NE (std::round (last / step) * step, last) << "output looks dithered";

    // Loud material passes untouched, above the ceiling, with no reduction.
    juce::AudioBuffer<float> loud (2, 2048);
    for (int i = 0; i < 2048; ++i)
        for (int c = 0; c < 2; ++c)
            loud.setSample (c, i, 1.5f * std::sin (0.05f * static_cast<float> (i)));
    auto input = loud;
    processInBlocks (p, loud, 512);
    for (int i = 0; i < 2048; ++i)
        ASSERT_NEAR (loud.getSample (0, i), input.getSample (0, i), 5.0e-4f) << i; // the glide's last 1e-4
    EXPECT_EQ (p.grDb.load(), 0.0f);
    EXPECT_EQ (p.getLatencySamples(), 0);

    // In Master the latency stays that of the mode while bypassed.
    setPlain (p, "mode", 0.0f);
    blockThenMessages (p);
    blockThenMessages (p);
    EXPECT_EQ (p.getLatencySamples(), 77);
}

TEST (Dither, QuantisesToTheChosenWordLengthOrNotAtAll)
{
    struct Row
    {
        const char* name;
        float index;
        double step;
    };
    const Row rows[] = { { "16 bit", 1, 1.0 / 32768.0 }, { "24 bit", 2, 1.0 / 8388608.0 } };

    const auto input = programme (kRate, 9600, 0.5f);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        LimiterProcessor p;
        setPlain (p, "dither", row.index);
        prepare (p);
        auto b = input;
        processInBlocks (p, b, 512);
        int nonZero = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                const double v = b.getSample (c, i) / row.step;
                ASSERT_EQ (v, std::round (v)) << "channel " << c << " sample " << i;
                nonZero += b.getSample (c, i) != 0.0f ? 1 : 0;
            }
        EXPECT_GT (nonZero, 9000);
    }

    // Off: the engine's output is written as it is.
    LimiterProcessor p;
    prepare (p);
    auto b = input;
    processInBlocks (p, b, 512);

    qx::Engine engine;
    engine.prepare (kRate);
    engine.configure (1, true);
    const auto params = qx::Engine::makeParams (-0.3f, 40.0f, false, kRate);
    for (int i = 0; i < input.getNumSamples(); ++i)
    {
        float frame[2] = { input.getSample (0, i), input.getSample (1, i) };
        engine.process (frame, 2, params);
        ASSERT_NEAR (b.getSample (0, i), frame[0], 1.0e-6f) << i;
        ASSERT_NEAR (b.getSample (1, i), frame[1], 1.0e-6f) << i;
    }
}

TEST (LearnCapture, CountsDownAcrossBlocksAndIsAbandonedWhenLearnIsTurnedOff)
{
    LimiterProcessor p;
    prepare (p);
    ASSERT_EQ (p.getLearnLength(), 384000);

    setPlain (p, "learn", 1.0f);
    runSilence (p, 4800);
    EXPECT_NEAR (p.learnSecondsLeft.load(), 7.9f, 1.0e-4f);
    runSilence (p, 4800 * 9);
    EXPECT_NEAR (p.learnSecondsLeft.load(), 7.0f, 1.0e-4f);

    // Turning learn off abandons the capture; turning it on again starts from the top.
    setPlain (p, "learn", 0.0f);
    runSilence (p, 480);
    EXPECT_EQ (p.learnSecondsLeft.load(), 0.0f);
    setPlain (p, "learn", 1.0f);
    runSilence (p, 480);
    EXPECT_NEAR (p.learnSecondsLeft.load(), 7.99f, 1.0e-4f);

    // Exactly nearest(8 x rate) samples complete a capture.
    runSilence (p, 384000 - 480 - 1);
    EXPECT_FALSE (p.learnCaptured.load());
    EXPECT_NEAR (p.learnSecondsLeft.load(), 1.0f / 48000.0f, 1.0e-7f);
    runSilence (p, 1);
    EXPECT_TRUE (p.learnCaptured.load());
    EXPECT_EQ (p.learnSecondsLeft.load(), 0.0f);

    // A finished capture waiting for analysis starts no new capture.
    runSilence (p, 4800);
    EXPECT_EQ (p.learnSecondsLeft.load(), 0.0f);
}

TEST (LearnCapture, LengthFollowsTheSampleRate)
{
    for (const double rate : { 22050.0, 44100.0, 96000.0, 192000.0 })
    {
        LimiterProcessor p;
        prepare (p, rate);
        EXPECT_EQ (p.getLearnLength(), static_cast<int> (std::nearbyint (8.0 * rate))) << rate;
        EXPECT_EQ (p.getHistoryHop(), static_cast<int> (std::nearbyint (rate / 120.0))) << rate;
    }
}

TEST (Meters, SilenceFloorsAndLoudMaterialDecays)
{
    LimiterProcessor p;
    prepare (p);
    runSilence (p, 48000);
    EXPECT_EQ (p.truePeakDb.load(), -100.0f);
    EXPECT_NEAR (p.loudnessLufs.load(), -120.691f, 1.0e-3f);
    EXPECT_EQ (p.grDb.load(), 0.0f);

    // The output's true peak never passes the ceiling by more than the detector's accuracy.
    auto loud = programme (kRate, 48000, 2.0f);
    float highestPeak = -200.0f;
    for (int start = 0; start < loud.getNumSamples(); start += 512)
    {
        juce::AudioBuffer<float> view (loud.getArrayOfWritePointers(), 2, start, std::min (512, loud.getNumSamples() - start));
        juce::MidiBuffer midi;
        p.processBlock (view, midi);
        highestPeak = std::max (highestPeak, p.truePeakDb.load());
    }
    EXPECT_GT (highestPeak, -1.0f);
    EXPECT_LE (highestPeak, -0.3f + 0.05f);
    const float peakAfterLoud = p.truePeakDb.load();
    const float loudnessAfterLoud = p.loudnessLufs.load();
    EXPECT_GT (p.grDb.load(), 0.0f);

    runSilence (p, 48000);
    EXPECT_LT (p.truePeakDb.load(), peakAfterLoud - 60.0f);
    EXPECT_LT (p.loudnessLufs.load(), loudnessAfterLoud - 1.0f); // a 3 s time constant
}

TEST (Meters, DigitalSilenceOnlyDecaysThemWhateverTheBlocks)
{
    // Silence after loud material: the output meters do nothing but decay, the true-peak
    // hold by 0.9997 per frame and the loudness power by the 3 s average's factor, and
    // the processor takes shortcuts there that must not depend on how the host cuts
    // the blocks. Loud noise, 0.5 s of digital silence, loud noise again.
    constexpr int kLoud = 12000, kSilent = 24000;
    std::mt19937 rng (5);
    std::normal_distribution<float> noise (0.0f, 0.5f);
    juce::AudioBuffer<float> input (2, 2 * kLoud + kSilent);
    input.clear();
    for (int i = 0; i < input.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            if (i < kLoud || i >= kLoud + kSilent)
                input.setSample (c, i, noise (rng));

    for (const float mode : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (testing::Message() << "mode " << mode);
        std::vector<juce::AudioBuffer<float>> outputs;
        std::vector<std::array<float, 4>> meters;

        for (const int block : { 1, 64, 512, 300 })
        {
            SCOPED_TRACE (block);
            LimiterProcessor p;
            setPlain (p, "mode", mode);
            setPlain (p, "ceil", -1.0f);
            prepare (p);
            p.handleUpdateNowIfNeeded();
            juce::AudioBuffer<float> buffer (input);
            juce::MidiBuffer midi;
            const int silentFrom = kLoud + p.getEngine().latency(); // where the output falls silent
            std::array<float, 4> m {};

            for (int start = 0; start < buffer.getNumSamples();)
            {
                // Blocks also end where the output falls silent and where the input
                // comes back, so the meters are read there.
                int edge = buffer.getNumSamples();
                for (const int e : { silentFrom, kLoud + kSilent })
                    if (start < e)
                        edge = std::min (edge, e);
                const int n = std::min (block, edge - start);
                juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, n);
                p.processBlock (view, midi);
                start += n;

                if (start == silentFrom)
                    m = { p.truePeakDb.load(), p.loudnessLufs.load(), 0.0f, 0.0f };
                if (start == kLoud + kSilent)
                {
                    m[2] = p.truePeakDb.load();
                    m[3] = p.loudnessLufs.load();
                }
            }

            outputs.push_back (buffer);
            meters.push_back (m);
        }

        // The decays an independent calculation gives over the silent output. The
        // loudness filters ring on for a moment after the last loud sample, hence the
        // looser tolerance there.
        LimiterProcessor probe;
        setPlain (probe, "mode", mode);
        prepare (probe);
        const double frames = kLoud + kSilent - (kLoud + probe.getEngine().latency());
        EXPECT_NEAR (meters[0][2] - meters[0][0], frames * 20.0 * std::log10 (0.9997), 0.01);
        EXPECT_NEAR (meters[0][3] - meters[0][1], 10.0 * std::log10 (std::exp (-frames / (3.0 * kRate))), 0.05);

        for (size_t k = 1; k < outputs.size(); ++k)
        {
            SCOPED_TRACE (testing::Message() << "pattern " << k);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < outputs[0].getNumSamples(); ++i)
                    ASSERT_EQ (outputs[k].getSample (c, i), outputs[0].getSample (c, i)) << "channel " << c << ", frame " << i;
            for (const size_t m : { size_t { 0 }, size_t { 2 } }) // the true-peak readings (see above)
                EXPECT_NEAR (meters[k][m], meters[0][m], kHoldToleranceDb);
            EXPECT_EQ (meters[k][1], meters[0][1]);
            EXPECT_EQ (meters[k][3], meters[0][3]);
        }
    }
}

TEST (Meters, LoudnessOfASteadySineMatchesAnIndependentMeasurement)
{
    LimiterProcessor p;
    setPlain (p, "mode", 2.0f);
    prepare (p);

    const int frames = static_cast<int> (kRate) * 30;
    juce::AudioBuffer<float> b (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const float s = 0.25f * static_cast<float> (std::sin (2.0 * 3.14159265358979323846 * 997.0 * i / kRate));
        b.setSample (0, i, s);
        b.setSample (1, i, s);
    }
    processInBlocks (p, b, 1024);

    // Reference: libebur128's integrated loudness of the last 10 s of the output.
    auto* st = ebur128_init (2, static_cast<unsigned long> (kRate), EBUR128_MODE_I);
    std::vector<float> interleaved;
    for (int i = frames - 480000; i < frames; ++i)
    {
        interleaved.push_back (b.getSample (0, i));
        interleaved.push_back (b.getSample (1, i));
    }
    ebur128_add_frames_float (st, interleaved.data(), interleaved.size() / 2);
    double reference = 0.0;
    ebur128_loudness_global (st, &reference);
    ebur128_destroy (&st);

    EXPECT_NEAR (p.loudnessLufs.load(), reference, 0.05);
}

TEST (Channels, MonoProcessesOnlyChannelZeroAndExtraChannelsAreSilenced)
{
    {
        LimiterProcessor p;
        ASSERT_TRUE (p.setBusesLayout ({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } }));
        setPlain (p, "mode", 2.0f);
        prepare (p);
        auto b = programme (kRate, 4800, 2.0f);
        juce::AudioBuffer<float> mono (1, 4800);
        mono.copyFrom (0, 0, b, 0, 0, 4800);
        processInBlocks (p, mono, 512);
        for (int i = 0; i < 4800; ++i)
            ASSERT_LE (std::abs (mono.getSample (0, i)), std::pow (10.0f, -0.3f / 20.0f)) << i;
        EXPECT_GT (p.grDb.load(), 0.0f);
    }
    {
        LimiterProcessor p;
        setPlain (p, "mode", 2.0f);
        prepare (p);
        auto src = programme (kRate, 4800, 2.0f);
        juce::AudioBuffer<float> four (4, 4800);
        for (int c = 0; c < 4; ++c)
            four.copyFrom (c, 0, src, c % 2, 0, 4800);
        processInBlocks (p, four, 512);
        for (int c = 2; c < 4; ++c)
            EXPECT_EQ (four.getMagnitude (c, 0, 4800), 0.0f) << c;
        EXPECT_LE (four.getMagnitude (0, 0, 4800), std::pow (10.0f, -0.3f / 20.0f));
        EXPECT_GT (four.getMagnitude (1, 0, 4800), 0.5f);
    }
}

TEST (Channels, EmptyBlockPublishesNoReductionAndLeavesTheHistoryAlone)
{
    LimiterProcessor p;
    prepare (p);
    auto loud = programme (kRate, 4000, 2.0f);
    processInBlocks (p, loud, 500);
    ASSERT_GT (p.grDb.load(), 0.0f);
    const int pos = p.historyPos.load();
    EXPECT_EQ (pos, 10);

    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    p.processBlock (empty, midi);
    EXPECT_EQ (p.grDb.load(), 0.0f);
    EXPECT_EQ (p.historyPos.load(), pos);
}

TEST (History, RecordsInputOutputAndReductionPerHop)
{
    LimiterProcessor p;
    setPlain (p, "mode", 2.0f);
    setPlain (p, "ceil", -6.0f);
    prepare (p);
    juce::AudioBuffer<float> b (2, 800);
    for (int i = 0; i < 800; ++i)
        for (int c = 0; c < 2; ++c)
            b.setSample (c, i, i < 400 ? 0.25f : 1.0f);
    processInBlocks (p, b, 128);

    ASSERT_EQ (p.historyPos.load(), 2);
    EXPECT_FLOAT_EQ (p.historyIn[0].load(), 0.25f);
    EXPECT_FLOAT_EQ (p.historyOut[0].load(), 0.25f);
    EXPECT_EQ (p.historyGr[0].load(), 0.0f);
    EXPECT_FLOAT_EQ (p.historyIn[1].load(), 1.0f);
    EXPECT_NEAR (p.historyOut[1].load(), std::pow (10.0f, -6.0f / 20.0f), 1.0e-4f);
    EXPECT_NEAR (p.historyGr[1].load(), 6.0f, 0.05f);
}

TEST (History, ReductionOfABlockOrHopIsTheLargestOfItsFrames)
{
    // One processor runs one frame per block, so each block's reduction is that of its
    // frame; a second runs blocks of 37 frames, which straddle the 400-frame hops. Its
    // block and hop reductions must be the largest of those frames', bit for bit.
    for (const float mode : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (mode);
        LimiterProcessor single, blocks;
        for (auto* p : { &single, &blocks })
        {
            setPlain (*p, "mode", mode);
            setPlain (*p, "gain", 9.0f);
            setPlain (*p, "ceil", -3.0f);
            prepare (*p);
            p->handleUpdateNowIfNeeded();
        }

        constexpr int kFrames = 4800;
        std::mt19937 rng (7);
        std::normal_distribution<float> noise (0.0f, 0.2f);
        juce::AudioBuffer<float> a (2, kFrames);
        for (int i = 0; i < kFrames; ++i)
        {
            const float beat = (i % 1200) < 120 ? 2.5f : 1.0f; // a loud hit every 25 ms
            for (int c = 0; c < 2; ++c)
                a.setSample (c, i, beat * noise (rng));
        }
        juce::AudioBuffer<float> b (a);

        std::vector<float> perFrame;
        juce::MidiBuffer midi;
        for (int i = 0; i < kFrames; ++i)
        {
            juce::AudioBuffer<float> view (a.getArrayOfWritePointers(), 2, i, 1);
            single.processBlock (view, midi);
            perFrame.push_back (single.grDb.load());
        }
        EXPECT_GT (*std::max_element (perFrame.begin(), perFrame.end()), 3.0f); // the hits were limited

        for (int start = 0; start < kFrames; start += 37)
        {
            const int n = std::min (37, kFrames - start);
            juce::AudioBuffer<float> view (b.getArrayOfWritePointers(), 2, start, n);
            blocks.processBlock (view, midi);
            ASSERT_EQ (blocks.grDb.load(), *std::max_element (perFrame.begin() + start, perFrame.begin() + start + n)) << "block at " << start;
        }

        ASSERT_EQ (blocks.historyPos.load(), kFrames / 400);
        float deepest = 0.0f;
        for (int hop = 0; hop < kFrames / 400; ++hop)
        {
            const auto first = perFrame.begin() + hop * 400;
            EXPECT_EQ (blocks.historyGr[(size_t) hop].load(), *std::max_element (first, first + 400)) << "hop " << hop;
            EXPECT_EQ (single.historyGr[(size_t) hop].load(), blocks.historyGr[(size_t) hop].load()) << "hop " << hop;
            deepest = std::max (deepest, blocks.historyGr[(size_t) hop].load());
        }
        EXPECT_GT (deepest, 3.0f); // the hits were limited
    }
}

TEST (Blocks, OutputMetersAndHistoryDoNotDependOnTheBlockSize)
{
    // The same programme through processors fed in different block sizes (single
    // frames, sizes around the engine's internal steps, a host's usual sizes and
    // ragged ones): a gain that glides after a change, a learn capture running for
    // a while, 16-bit dither, a non-finite sample and a quiet stretch. Every output
    // sample, both meters and the whole graph history must come out the same.
    constexpr int kFrames = 28800;
    constexpr int kChange = 9600; // parameters change here, on a block boundary in every run
    const std::vector<std::vector<int>> patterns { { 1 }, { 64 }, { 63, 65 }, { 512 }, { 37, 300, 5, 129 } };

    std::mt19937 rng (11);
    std::normal_distribution<float> noise (0.0f, 0.2f);
    juce::AudioBuffer<float> programme (2, kFrames);
    for (int i = 0; i < kFrames; ++i)
        for (int c = 0; c < 2; ++c)
            programme.setSample (c, i, (i % 2400 < 240 ? 2.5f : 1.0f) * noise (rng) * (i > 20000 && i < 24000 ? 0.001f : 1.0f));
    programme.setSample (0, 5000, std::numeric_limits<float>::quiet_NaN());

    for (const float mode : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (testing::Message() << "mode " << mode);
        std::vector<juce::AudioBuffer<float>> outputs;
        std::vector<std::vector<float>> histories;
        std::vector<std::pair<float, float>> meters;

        for (const auto& pattern : patterns)
        {
            LimiterProcessor p;
            setPlain (p, "mode", mode);
            setPlain (p, "gain", 3.0f);
            setPlain (p, "ceil", -1.0f);
            setPlain (p, "dither", 1.0f);
            prepare (p);
            p.handleUpdateNowIfNeeded();

            juce::AudioBuffer<float> buffer (programme);
            juce::MidiBuffer midi;
            size_t next = 0;

            for (int start = 0; start < kFrames;)
            {
                if (start == kChange)
                {
                    setPlain (p, "gain", 9.0f);
                    setPlain (p, "learn", 1.0f);
                }
                if (start == 2 * kChange)
                {
                    setPlain (p, "learn", 0.0f);
                    setPlain (p, "gain", 6.0f); // a glide outside the capture
                }

                const int limit = start < kChange ? kChange : (start < 2 * kChange ? 2 * kChange : kFrames);
                const int n = std::min (pattern[next++ % pattern.size()], limit - start);
                juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, n);
                p.processBlock (view, midi);
                start += n;
            }

            std::vector<float> history;
            for (size_t h = 0; h < static_cast<size_t> (LimiterProcessor::kHistorySize); ++h)
                for (const auto* ring : { &p.historyIn, &p.historyOut, &p.historyGr })
                    history.push_back ((*ring)[h].load());
            history.push_back (static_cast<float> (p.historyPos.load()));

            outputs.push_back (buffer);
            histories.push_back (history);
            meters.emplace_back (p.truePeakDb.load(), p.loudnessLufs.load());
        }

        for (size_t k = 1; k < patterns.size(); ++k)
        {
            SCOPED_TRACE (testing::Message() << "pattern " << k);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kFrames; ++i)
                    ASSERT_EQ (outputs[k].getSample (c, i), outputs[0].getSample (c, i)) << "channel " << c << ", frame " << i;
            EXPECT_EQ (histories[k], histories[0]);
            EXPECT_NEAR (meters[k].first, meters[0].first, kHoldToleranceDb);
            EXPECT_EQ (meters[k].second, meters[0].second);
        }

        float deepest = 0.0f;
        for (size_t h = 2; h < histories[0].size(); h += 3)
            deepest = std::max (deepest, histories[0][h]);
        EXPECT_GT (deepest, 3.0f); // the programme was limited
    }
}
