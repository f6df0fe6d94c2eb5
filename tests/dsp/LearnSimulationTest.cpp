/*
 * Checks how the gain that brings a captured programme to a target loudness is found, from the
 * bottom up. The capture is simulated at one gain, the powers of its sub-blocks are gated into a
 * single LUFS value, and a search probes that value at different gains. The references are
 * independent of the code under test where possible: libebur128 on output rendered by
 * limitedOutput, a plain gating in double, and invented loudness curves with known answers. The
 * sequential search, once checked, is the reference for the parallel one.
 */
#include "Decibels.h"
#include "Ebur128Oracle.h"
#include "LearnSimulation.h"
#include "LimiterEngine.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <mutex>
#include <limits>
#include <vector>

namespace
{
using qx::test::Config;
using qx::test::kConfigs;

using Signal = std::vector<float>;

/** An 8 s stereo capture, as the plug-in records it. */
struct Capture
{
    Signal left, right;

    // The channels get different levels and seeds, so measuring one of them twice would not pass
    // for measuring both.
    Capture (double rate, float amplitude, std::uint64_t seed)
        : left (qx::test::musicLike (qx::nearestInt (8 * rate), rate, amplitude, seed)),
          right (qx::test::musicLike (qx::nearestInt (8 * rate), rate, amplitude * 0.8f, seed + 1))
    {
    }

    // This and mono() pass pointers into the vectors, so the Capture has to outlive the use of
    // what they return. A mono capture has a null right pointer and a channel count of 1.
    qx::LearnCapture stereo() const { return { left.data(), right.data(), int (left.size()), 2 }; }
    qx::LearnCapture mono() const { return { left.data(), nullptr, int (left.size()), 1 }; }
};

qx::LearnSettings settingsFor (const Config& config, double rate = 48000.0, float ceilingDb = -1.0f)
{
    return { rate, config.mode, config.truePeak, ceilingDb, 40.0f };
}

//==============================================================================
TEST (LearnSimulation, MeasuresExactlyTheCapturedSpanWhateverTheLatency)
{
    struct Case
    {
        Config config;
        double rate;
        long frames;
        int subBlocks, gatingBlocks;
    };

    // A sub-block lasts 100 ms: 4800 frames at 48 kHz, 4410 at 44.1 kHz, so 8 s holds 80 at either
    // rate. A gating block covers four consecutive sub-blocks and a new one ends at each sub-block
    // from the fourth on, hence 80 - 3 = 77. If the limiter's delay were measured too,
    // measuredFrames would exceed the capture's length.
    const Case kCases[] = {
        { kConfigs[0], 48000.0, 384000, 80, 77 }, { kConfigs[1], 48000.0, 384000, 80, 77 },
        { kConfigs[2], 48000.0, 384000, 80, 77 }, { kConfigs[3], 48000.0, 384000, 80, 77 },
        { kConfigs[4], 48000.0, 384000, 80, 77 }, { kConfigs[4], 44100.0, 352800, 80, 77 },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (testing::Message() << c.config.name << " at " << c.rate);
        const Capture capture (c.rate, 0.5f, 1);
        qx::LoudnessStats stats;
        const float lufs = qx::simulateLufs (capture.stereo(), settingsFor (c.config, c.rate), 0.0f, &stats);

        EXPECT_EQ (stats.measuredFrames, c.frames);
        EXPECT_EQ (stats.subBlocks, c.subBlocks);
        EXPECT_EQ (stats.gatingBlocks, c.gatingBlocks);
        EXPECT_GT (lufs, -30.0f);
        EXPECT_LT (lufs, 0.0f);
    }
}

/** Runs the capture through an engine the way the plug-in plays it live, lets
    the delay run out, and cuts the output to the captured span. */
std::vector<Signal> limitedOutput (const std::vector<const Signal*>& input, const qx::LearnSettings& s, float gainDb)
{
    qx::Engine engine;
    engine.prepare (s.sampleRate);
    engine.configure (s.engineMode, s.truePeak);
    const auto params = qx::Engine::makeParams (s.ceilingDb, s.releaseMs, false, s.sampleRate);
    const auto gain = static_cast<float> (std::pow (10.0, gainDb / 20.0));
    const auto latency = static_cast<size_t> (engine.latency());
    // The first channel's length is used for all of them, and frame below has room for two, so
    // callers pass one or two channels of equal length.
    const size_t length = input[0]->size();
    const int channels = static_cast<int> (input.size());

    std::vector<Signal> out (input.size());
    // With a latency of L, output frame L belongs to input frame 0. The loop runs L frames past
    // the end, feeding zeros to push the tail out, and drops the first L outputs. The result lines
    // up with the capture and has exactly its length.
    for (size_t i = 0; i < length + latency; ++i)
    {
        float frame[2] = {};
        for (size_t c = 0; c < input.size(); ++c)
            frame[c] = i < length ? (*input[c])[i] * gain : 0.0f;

        // Works in place: frame holds the amplified input before the call and the limited output
        // after it.
        engine.process (frame, channels, params);

        if (i >= latency)
            for (size_t c = 0; c < input.size(); ++c)
                out[c].push_back (frame[c]);
    }

    return out;
}

TEST (LearnSimulation, AgreesWithLibebur128OnTheLimitedOutput)
{
    const Capture capture (48000.0, 0.5f, 2);
    constexpr float kGainDb = 6.0f; // drives the limiter several dB into reduction

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        const auto settings = settingsFor (config);
        // This path applies the gain, runs the engine and trims the delay without simulateLufs,
        // then leaves the metering to libebur128. A difference in any of those steps would show up
        // in the one number compared below.
        const auto out = limitedOutput ({ &capture.left, &capture.right }, settings, kGainDb);
        const double expected = qx::test::ebur128Integrated (out[0], &out[1], settings.sampleRate);

        EXPECT_NEAR (qx::simulateLufs (capture.stereo(), settings, kGainDb), expected, 0.01);
    }
}

TEST (LearnSimulation, MonoCaptureMeasuresItsOneChannel)
{
    const Capture capture (48000.0, 0.5f, 3);
    const auto settings = settingsFor (kConfigs[2]);

    // One input makes the engine run with one channel, and the null right pointer below makes
    // libebur128 do the same, so no silent second channel enters either side.
    const auto out = limitedOutput ({ &capture.left }, settings, 3.0f);
    const float mono = qx::simulateLufs (capture.mono(), settings, 3.0f);
    EXPECT_NEAR (mono, qx::test::ebur128Integrated (out[0], nullptr, settings.sampleRate), 0.01);

    // The same channel twice: twice the power, +3.01 dB, and nothing else changes.
    const qx::LearnCapture twice { capture.left.data(), capture.left.data(), int (capture.left.size()), 2 };
    EXPECT_NEAR (qx::simulateLufs (twice, settings, 3.0f) - mono, 10.0 * std::log10 (2.0), 1.0e-3);
}

TEST (LearnSimulation, NothingMeasurableGivesMinus100)
{
    const auto settings = settingsFor (kConfigs[2]);
    const Signal silence (384000, 0.0f);
    const Signal whisper = qx::test::whiteNoise (384000, 1.0e-5f, 4); // about -100 LUFS
    const Capture music (48000.0, 0.5f, 5);

    struct Case
    {
        const char* name;
        qx::LearnCapture capture;
        float gainDb;
        qx::LearnSettings settings;
        int subBlocks;
    };

    // Sub-blocks are counted before gating, so 8 s of silence still expects 80. In the short row,
    // 4 * 4800 - 1 = 19199 frames complete three sub-blocks, and the unfinished fourth is not
    // counted.
    const Case kCases[] = {
        { "digital silence", { silence.data(), silence.data(), 384000, 2 }, 0.0f, settings, 80 },
        { "below the absolute gate", { whisper.data(), nullptr, 384000, 1 }, 0.0f, settings, 80 },
        { "gain of -100 dB is silence", music.stereo(), -100.0f, settings, 80 },
        { "gain below -100 dB", music.stereo(), -120.0f, settings, 80 },
        { "fewer than four sub-blocks", { music.left.data(), nullptr, 4 * 4800 - 1, 1 }, 0.0f, settings, 3 },
        { "empty capture without latency", { music.left.data(), nullptr, 0, 1 }, 0.0f, settingsFor (kConfigs[0]), 0 },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.name);
        qx::LoudnessStats stats;
        EXPECT_EQ (qx::simulateLufs (c.capture, c.settings, c.gainDb, &stats), qx::kSilentLufs);
        EXPECT_EQ (stats.subBlocks, c.subBlocks);
    }

    // Four sub-blocks make one gating block, which is enough.
    qx::LoudnessStats stats;
    // One frame more than the short row above completes the fourth sub-block, and 4 - 3 = 1 gating
    // block.
    const qx::LearnCapture four { music.left.data(), nullptr, 4 * 4800, 1 };
    EXPECT_GT (qx::simulateLufs (four, settings, 0.0f, &stats), -40.0f);
    EXPECT_EQ (stats.gatingBlocks, 1);
}

//==============================================================================
/** The gating of ITU-R BS.1770 written out plainly, in double. */
double referenceGatedLoudness (const std::vector<double>& sub)
{
    if (sub.size() < 4)
        return -100.0;

    // The added 1.0e-12 keeps the logarithm finite at zero power, which reads -0.691 - 120 =
    // -120.691 and so falls below the -70 gate.
    const auto loudness = [] (double p) { return -0.691 + 10.0 * std::log10 (p + 1.0e-12); };
    std::vector<double> blocks;
    // Neighbouring windows share three of their four sub-blocks. Powers are averaged here, not
    // decibels; averaging loudness values would give a different result.
    for (size_t k = 3; k < sub.size(); ++k)
        blocks.push_back ((sub[k - 3] + sub[k - 2] + sub[k - 1] + sub[k]) / 4.0);

    // The -70 gate stays in force in the second pass, because the relative gate can lie below it:
    // a first mean of -65 puts it at -75. A mean power cannot be negative, so -1 is free to say
    // that no block passed.
    const auto meanAbove = [&] (double gate) {
        double sum = 0.0;
        int n = 0;
        for (const double b : blocks)
            if (loudness (b) > gate && loudness (b) > -70.0)
            {
                sum += b;
                ++n;
            }
        return n == 0 ? -1.0 : sum / n;
    };

    const double absolute = meanAbove (-70.0);
    if (absolute < 0.0)
        return -100.0;
    // In the test's 15 dB case, the first mean over all 37 blocks reads about -23.6, so the gate
    // is about -33.6. The quiet blocks at -35.7 drop out, while the three that straddle the change
    // stay, and the result is about -21.0 instead of -20.7.
    const double relative = meanAbove (loudness (absolute) - 10.0);
    return relative < 0.0 ? -100.0 : loudness (relative);
}

TEST (GatedLoudness, MatchesThePlainDefinition)
{
    struct Case
    {
        const char* name;
        std::vector<double> sub;
    };

    const auto repeat = [] (std::initializer_list<std::pair<int, double>> runs) {
        std::vector<double> v;
        for (const auto& [count, power] : runs)
            v.insert (v.end(), size_t (count), power);
        return v;
    };

    // The divisors are power ratios: 10.0e-2 / 316.2 is 1.0e-2 / 31.62, or 15 dB down, and 3.162
    // is 5 dB. A power of 5.0e-8 reads -73.0 - 0.7 = -73.7, just under the absolute gate.
    const Case kCases[] = {
        { "steady", repeat ({ { 10, 1.0e-2 } }) },
        { "loud then 15 dB quieter: the quiet part is gated out", repeat ({ { 20, 1.0e-2 }, { 20, 10.0e-2 / 316.2 } }) },
        { "loud then 5 dB quieter: both count", repeat ({ { 20, 1.0e-2 }, { 20, 1.0e-2 / 3.162 } }) },
        { "music with digital silence", repeat ({ { 12, 0.0 }, { 30, 3.0e-3 }, { 12, 0.0 }, { 8, 1.0e-3 } }) },
        { "all below -70 LUFS", repeat ({ { 40, 5.0e-8 } }) },
        { "three sub-blocks", repeat ({ { 3, 1.0e-2 } }) },
        { "exactly four", repeat ({ { 4, 2.0e-2 } }) },
        { "ramp", [] { std::vector<double> v; for (int i = 0; i < 80; ++i) v.push_back (1.0e-6 * std::pow (1.2, i)); return v; }() },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.name);
        qx::LoudnessStats stats;
        EXPECT_NEAR (qx::gatedLoudness (c.sub, &stats), referenceGatedLoudness (c.sub), 1.0e-3);
        EXPECT_EQ (stats.subBlocks, int (c.sub.size()));
        // Counts the windows formed, not those that pass the gates: the row below -70 LUFS expects
        // 37 although none of them survives.
        EXPECT_EQ (stats.gatingBlocks, c.sub.size() >= 4 ? int (c.sub.size()) - 3 : 0);
    }

    // Steady power p reads -0.691 + 10 log10 p.
    EXPECT_NEAR (qx::gatedLoudness (repeat ({ { 10, 1.0e-2 } })), -20.691, 1.0e-4);
}

TEST (GatedLoudness, LoudnessOfAMeanSquare)
{
    EXPECT_NEAR (qx::loudnessOf (1.0), -0.691, 1.0e-6);
    EXPECT_NEAR (qx::loudnessOf (0.5), -3.70130, 1.0e-4);
    // Zero power gives the value of the 1.0e-12 floor, not -100; that answer belongs to the
    // gating.
    EXPECT_NEAR (qx::loudnessOf (0.0), -120.691, 1.0e-4);
}

//==============================================================================
struct FakeProgramme
{
    const char* name;
    float target;
    // Takes the place of the simulation, from gain in dB to LUFS. The curves never fall as the
    // gain rises, which bisection needs to discard half a bracket after one probe.
    std::function<float (float)> loudnessAt;
    bool valid;
    float expectedGain; // exact, or NaN when only the tolerance applies
    float root;         // where loudnessAt meets the target, for reachable targets
};

std::vector<FakeProgramme> fakeProgrammes()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The starting bracket is 9 dB wide, one of [-12, -3], [-3, 6], [6, 15] and [15, 24]. Eight
    // halvings leave 9/256 dB, and the middle of that is returned. A target that is too low
    // therefore gives -12 + 9/512 = -11.982421875, and a tie at +6 approaches it from below: 6 -
    // 9/512 = 5.982421875.
    return {
        // The final bracket is 9/256 dB wide; out of reach ends 9/512 inside the limit.
        { "too loud even at -12 dB", -30.0f, [] (float g) { return g; }, true, -11.982421875f, nan },
        { "too quiet even at +24 dB", -6.0f, [] (float g) { return g - 40.0f; }, true, 23.982421875f, nan },
        // Equal is not louder: the upper bound moves.
        { "meets the target exactly at +6", 6.0f, [] (float g) { return g; }, true, 5.982421875f, nan },
        { "meets the target exactly at +15", 15.0f, [] (float g) { return g; }, true, 14.982421875f, nan },
        { "meets the target exactly at the first bisection probe", 1.5f, [] (float g) { return g; }, true, 1.482421875f, nan },
        { "linear, reachable", -16.0f, [] (float g) { return g - 14.0f; }, true, nan, -2.0f },
        { "limiter-like saturation", -16.0f, [] (float g) { return -20.0f + 8.0f * std::tanh (g / 8.0f); }, true, nan,
          8.0f * std::atanh (0.5f) },
        { "steep above +15", -3.0f, [] (float g) { return g < 15.0f ? g - 30.0f : 3.0f * g - 60.0f; }, true, nan, 19.0f },
        { "silent capture", -16.0f, [] (float) { return -100.0f; }, false, nan, nan },
        { "-99 LUFS still counts as silent", -16.0f, [] (float) { return -99.0f; }, false, nan, nan },
    };
}

TEST (FindLearnGain, BracketsAndBisects)
{
    for (const auto& c : fakeProgrammes())
    {
        SCOPED_TRACE (c.name);
        std::vector<float> probes;
        const auto result = qx::findLearnGain (c.target, [&] (float g) {
            probes.push_back (g);
            return c.loudnessAt (g);
        });

        EXPECT_EQ (result.valid, c.valid);

        if (! c.valid)
        {
            EXPECT_EQ (probes.size(), 1u); // only the 0 dB probe
            continue;
        }

        // Probes at 0 and +6, one at +15 or -3 to choose the bracket, then eight halvings: 3 + 8 =
        // 11.
        ASSERT_EQ (probes.size(), 11u);
        EXPECT_EQ (probes[0], 0.0f);
        EXPECT_EQ (probes[1], 6.0f);
        // A tie at +6 goes down to -3, since the target must be strictly louder to send the search
        // up.
        EXPECT_EQ (probes[2], c.target > c.loudnessAt (6.0f) ? 15.0f : -3.0f);

        if (! std::isnan (c.expectedGain))
        {
            EXPECT_EQ (result.gainDb, c.expectedGain);
        }
        if (! std::isnan (c.root))
        {
            // The root stays inside the bracket, so the returned middle is off by at most half its
            // width.
            EXPECT_NEAR (result.gainDb, c.root, 9.0 / 512.0);
        }
    }
}

TEST (FindLearnGain, ProbeSequenceOfAWorkedExample)
{
    // Loudness equal to the gain, target 1.3: below +6, above -3, so [-3, 6] is
    // halved eight times. Worked out by hand.
    std::vector<float> probes;
    const auto result = qx::findLearnGain (1.3f, [&] (float g) {
        probes.push_back (g);
        return g;
    });

    // 1.5 is above the target, so the bracket becomes [-3, 1.5]; -0.75 is below it, giving [-0.75,
    // 1.5], and so on down to [1.2890625, 1.32421875]. Its middle is 1.306640625. These values are
    // exact in float, so they can be compared for equality.
    const std::vector<float> expected { 0.0f,     6.0f,      -3.0f,      1.5f,       -0.75f,     0.375f,
                                        0.9375f,  1.21875f,  1.359375f,  1.2890625f, 1.32421875f };
    EXPECT_EQ (probes, expected);
    EXPECT_TRUE (result.valid);
    EXPECT_EQ (result.gainDb, 1.306640625f);
}

TEST (FindLearnGain, RealSimulationMeetsAReachableTarget)
{
    const Capture capture (48000.0, 0.25f, 6);
    constexpr float kTarget = -12.0f;
    int simulations = 0;

    // Settings are looked up for every simulation, as the plug-in does.
    const auto result = qx::findLearnGain (kTarget, [&] (float gainDb) {
        ++simulations;
        return qx::simulateLufs (capture.stereo(), settingsFor (kConfigs[2]), gainDb);
    });

    ASSERT_TRUE (result.valid);
    EXPECT_EQ (simulations, 11);
    EXPECT_GT (result.gainDb, -12.0f);
    EXPECT_LT (result.gainDb, 24.0f);
    // 9/512 dB of gain moves the loudness by no more than that.
    EXPECT_NEAR (qx::simulateLufs (capture.stereo(), settingsFor (kConfigs[2]), result.gainDb), kTarget, 0.02);

    // No gain makes digital silence louder, so the search has to report failure rather than settle
    // at its upper limit.
    const Signal silence (384000, 0.0f);
    const qx::LearnCapture silent { silence.data(), silence.data(), 384000, 2 };
    EXPECT_FALSE (qx::findLearnGain (kTarget, [&] (float g) { return qx::simulateLufs (silent, settingsFor (kConfigs[2]), g); }).valid);
}

//==============================================================================
TEST (FindLearnGain, TwoProbesAtATimeGiveTheSequentialResult)
{
    // Fake programmes: the same result, and every probe the sequential search
    // made was simulated (others may have been, as wrong guesses).
    for (const auto& c : fakeProgrammes())
    {
        SCOPED_TRACE (c.name);
        std::vector<float> sequentialProbes;
        const auto sequential = qx::findLearnGain (c.target, [&] (float g) {
            sequentialProbes.push_back (g);
            return c.loudnessAt (g);
        });

        // The parallel search may call back from two threads at once, and push_back on a shared
        // vector would then be a data race.
        std::mutex lock;
        std::vector<float> parallelProbes;
        const auto parallel = qx::findLearnGainParallel (c.target, [&] (float g) {
            const std::scoped_lock guard (lock);
            parallelProbes.push_back (g);
            return c.loudnessAt (g);
        });

        EXPECT_EQ (parallel.valid, sequential.valid);
        // Exact equality is required: a wrong guess may cost time but must not influence which
        // half of the bracket is kept.
        EXPECT_EQ (parallel.gainDb, sequential.gainDb);
        // Threads can record their probes in any order, so this looks each one up instead of
        // comparing sequences.
        for (const float g : sequentialProbes)
            EXPECT_NE (std::find (parallelProbes.begin(), parallelProbes.end(), g), parallelProbes.end()) << g;
        // At most one guess accompanies each needed probe: 22 calls for a full search, 2 for a
        // silent capture.
        EXPECT_LE (parallelProbes.size(), 2 * sequentialProbes.size());
    }

    // The real simulation, in the mode that costs most and with a programme
    // that needs reduction at the target.
    const Capture capture (48000.0, 0.5f, 7);
    for (const float target : { -9.0f, -20.0f })
    {
        SCOPED_TRACE (target);
        // There is no lock here, so simulations can overlap. The callback itself writes nothing
        // shared: it reads the const capture and builds new settings for each call.
        const auto simulate = [&] (float g) { return qx::simulateLufs (capture.stereo(), settingsFor (kConfigs[4]), g); };
        const auto sequential = qx::findLearnGain (target, simulate);
        const auto parallel = qx::findLearnGainParallel (target, simulate);
        EXPECT_TRUE (sequential.valid);
        EXPECT_EQ (parallel.valid, sequential.valid);
        EXPECT_EQ (parallel.gainDb, sequential.gainDb);
    }
}

} // namespace
