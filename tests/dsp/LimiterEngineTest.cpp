#include "Ebur128Oracle.h"
#include "GainFixture.h"
#include "LimiterEngine.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace
{
using qx::test::Config;
using qx::test::kConfigs;

using qx::Engine;
using Signal = std::vector<float>;

constexpr double kRate = 48000.0;

struct Output
{
    Signal left, right, gr;
};

Engine makeEngine (const Config& config, double rate = kRate)
{
    Engine e;
    e.prepare (rate);
    e.configure (config.mode, config.truePeak);
    return e;
}

/** Runs frames through the engine; `right` empty means mono. `tail` silent frames follow. */
Output run (Engine& engine, const Signal& left, const Signal& right, const Engine::Params& params, int tail = 0)
{
    const bool stereo = ! right.empty();
    const size_t n = left.size() + static_cast<size_t> (tail);
    Output out;
    out.left.reserve (n);
    out.gr.reserve (n);

    for (size_t i = 0; i < n; ++i)
    {
        float frame[2] = { i < left.size() ? left[i] : 0.0f, stereo && i < right.size() ? right[i] : 0.0f };
        out.gr.push_back (engine.process (frame, stereo ? 2 : 1, params));
        out.left.push_back (frame[0]);
        if (stereo)
            out.right.push_back (frame[1]);
    }

    return out;
}

Engine::Params paramsFor (float ceilingDb, float releaseMs = 40.0f, bool bypass = false, double rate = kRate)
{
    return Engine::makeParams (ceilingDb, releaseMs, bypass, rate);
}

Signal scaled (Signal x, float factor)
{
    for (auto& v : x)
        v *= factor;
    return x;
}

//==============================================================================
struct SizeRow
{
    double rate;
    int lookLong, lookShort, lowTaps, midTaps;
    int masterLatency, masterTruePeakLatency, multibandLatency, multibandTruePeakLatency;
    int quietLimit;
};

class EngineSizes : public testing::TestWithParam<SizeRow>
{
};

TEST_P (EngineSizes, WindowsFiltersAndLatencies)
{
    const auto& row = GetParam();
    Engine e;
    e.prepare (row.rate);

    EXPECT_EQ (e.getLookLong(), row.lookLong);
    EXPECT_EQ (e.getLookShort(), row.lookShort);
    EXPECT_EQ (e.getLowFirTaps(), row.lowTaps);
    EXPECT_EQ (e.getMidFirTaps(), row.midTaps);

    struct Expect
    {
        int mode;
        bool truePeak;
        int latency;
    };
    const Expect expects[] = { { 0, false, 0 },
                               { 0, true, 0 }, // true peak has no effect in the live mode
                               { 1, false, row.masterLatency },
                               { 1, true, row.masterTruePeakLatency },
                               { 2, false, row.multibandLatency },
                               { 2, true, row.multibandTruePeakLatency } };

    for (const auto& x : expects)
    {
        SCOPED_TRACE (testing::Message() << "mode " << x.mode << (x.truePeak ? " with" : " without") << " true peak");
        e.configure (x.mode, x.truePeak);
        EXPECT_EQ (e.getMode(), x.mode);
        EXPECT_EQ (e.isTruePeakOn(), x.truePeak);
        EXPECT_EQ (e.latency(), x.latency);
        EXPECT_EQ (Engine::latencyFor (x.mode, x.truePeak, row.rate), x.latency) << "without preparing an engine";
        EXPECT_EQ (e.getQuietLimit(), row.quietLimit);
    }
}

INSTANTIATE_TEST_SUITE_P (CommonRates, EngineSizes,
                          testing::Values (SizeRow { 44100.0, 441, 66, 2205, 177, 65, 71, 1695, 1701, 2205 },
                                           SizeRow { 48000.0, 480, 72, 2401, 193, 71, 77, 1846, 1852, 2400 },
                                           SizeRow { 96000.0, 960, 144, 4801, 385, 143, 149, 3694, 3700, 4800 }),
                          [] (const auto& paramInfo) { return std::to_string (static_cast<int> (paramInfo.param.rate)); });

TEST (Engine, LatencyIsTheMeasuredDelayOfAnImpulse)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& config : kConfigs)
        {
            SCOPED_TRACE (testing::Message() << config.name << " at " << rate);

            struct Probe
            {
                float amplitude;
                bool bypass;
            };

            // Below the ceiling it passes untouched; bypassed, even an impulse
            // far above the ceiling does.
            for (const auto probe : { Probe { 0.5f, false }, Probe { 4.0f, true } })
            {
                auto engine = makeEngine (config, rate);
                const int latency = engine.latency();
                constexpr int kAt = 10;
                Signal x (static_cast<size_t> (kAt + latency + 300), 0.0f);
                x[kAt] = probe.amplitude;

                const auto out = run (engine, x, {}, paramsFor (0.0f, 40.0f, probe.bypass, rate));
                const auto peakAt = std::max_element (out.left.begin(), out.left.end(),
                                                      [] (float a, float b) { return std::abs (a) < std::abs (b); });

                EXPECT_EQ (peakAt - out.left.begin(), kAt + latency);
                EXPECT_NEAR (*peakAt, probe.amplitude, 1.0e-6 * probe.amplitude);
                EXPECT_EQ (*std::max_element (out.gr.begin(), out.gr.end()), 0.0f);
            }
        }
    }
}

//==============================================================================
TEST (Engine, SingleOvershootLeavesExactlyAtTheCeiling)
{
    // A lone 2.0 in silence, ceiling 1.0, release 40 ms, 48 kHz.
    struct Case
    {
        Config config;
        float sample;
        int frame;
        int maxStepsBelow;  // float steps under 1.0 the output magnitude may land
        double expectedGr;  // dB
    };

    const Case kCases[] = {
        // Master: the wideband gain is 1/2 at the aligned frame.
        { { "master, true peak", 1, true }, 2.0f, 77, 0, 6.0206 },
        { { "master, true peak", 1, true }, -2.0f, 77, 0, 6.0206 },
        // Multiband: the bands bring the sum to sqrt(2) (half the overshoot in dB), the wideband
        // gain takes the other 3.0103 dB. The band reduction reported is the largest band's:
        // of 2.0 the split puts about 0.0125 in the low band (2 x 150/24000), 0.321 in the mid
        // band and 1.667 in the high band, which therefore gives up most of the excess
        // 2 - sqrt(2): 1 - 1.667 (0.5858 / 1.4405) / 2 = 0.661, i.e. 3.59 dB.
        { { "multiband", 2, false }, 2.0f, 1846, 2, 3.0103 + 3.59 },
        { { "multiband", 2, false }, -2.0f, 1846, 2, 3.0103 + 3.59 },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (testing::Message() << c.config.name << ", " << c.sample);
        const auto params = paramsFor (0.0f, 40.0f);
        ASSERT_EQ (params.ceiling, 1.0f);

        // Channel 1 carries the same event scaled by 2^-10: every operation of the
        // engine scales exactly by a power of two and channel 0 decides the gain,
        // so channel 1 shows channel 0's value before the final clamp.
        Signal left (4000, 0.0f), right (4000, 0.0f);
        left[0] = c.sample;
        right[0] = c.sample / 1024.0f;

        auto stereoEngine = makeEngine (c.config);
        const auto stereo = run (stereoEngine, left, right, params);
        auto monoEngine = makeEngine (c.config);
        const auto mono = run (monoEngine, left, {}, params);

        const auto at = static_cast<size_t> (c.frame);
        const float y = std::abs (stereo.left[at]);
        std::cout << "[ info     ] " << c.config.name << ", " << c.sample << " in: frame " << c.frame << " leaves at magnitude " << std::hexfloat << y
                  << std::defaultfloat << " (" << y << "), " << qx::test::floatSteps (y, 1.0f)
                  << " float steps from 1.0, reduction " << stereo.gr[at] << " dB\n";

        EXPECT_LE (y, 1.0f);
        EXPECT_LE (qx::test::floatSteps (y, 1.0f), c.maxStepsBelow);
        EXPECT_EQ (stereo.left[at], stereo.right[at] * 1024.0f) << "the final clamp had to act";
        EXPECT_EQ (std::signbit (stereo.left[at]), std::signbit (c.sample));
        EXPECT_EQ (mono.left[at], stereo.left[at]);
        EXPECT_NEAR (stereo.gr[at], c.expectedGr, 0.05);

        for (size_t i = 0; i < stereo.left.size(); ++i)
        {
            ASSERT_LE (std::abs (stereo.left[i]), 1.0f) << "at " << i;
            if (i != at)
            {
                ASSERT_LT (std::abs (stereo.left[i]), 0.5f) << "at " << i;
            }
        }
    }
}

TEST (Engine, LiveModeGainAppliesToTheFrameThatNeedsIt)
{
    const auto params = paramsFor (0.0f);
    auto engine = makeEngine (kConfigs[0]);
    float frame[2] = { 2.0f, 2.0f / 1024.0f };
    const float gr = engine.process (frame, 2, params);

    EXPECT_EQ (frame[0], 1.0f);
    EXPECT_EQ (frame[1] * 1024.0f, 1.0f) << "the final clamp had to act";
    EXPECT_NEAR (gr, 6.0206, 1.0e-4);
}

//==============================================================================
struct HardSignal
{
    const char* name;
    Signal (*make) (int frames, int channel);
};

const HardSignal kHardSignals[] = {
    { "full-scale noise +12 dB", [] (int n, int ch) { return qx::test::whiteNoise (n, 4.0f, 100u + unsigned (ch)); } },
    { "square 100 Hz", [] (int n, int ch) {
          Signal x (static_cast<size_t> (n));
          for (int i = 0; i < n; ++i)
              x[size_t (i)] = ((i + 37 * ch) / 240) % 2 == 0 ? 2.0f : -2.0f;
          return x;
      } },
    { "clipped drums", [] (int n, int ch) {
          auto x = qx::test::musicLike (n, kRate, 4.0f, 200u + unsigned (ch));
          for (auto& v : x)
              v = std::clamp (v, -2.5f, 2.5f);
          return x;
      } },
    { "single spikes", [] (int n, int ch) {
          Signal x (size_t (n), 0.0f);
          for (int i = 500 + 250 * ch; i < n; i += 1000)
              x[size_t (i)] = (i / 1000) % 2 == 0 ? 8.0f : -3.0f;
          return x;
      } },
    { "sine fs/4 at 45 degrees", [] (int n, int ch) {
          return qx::test::sine (n, kRate / 4, kRate, 2.0f, std::numbers::pi / 4 + ch);
      } },
    { "level jumps", [] (int n, int ch) {
          auto x = qx::test::whiteNoise (n, 1.0f, 300u + unsigned (ch));
          for (int i = 0; i < n; ++i)
              x[size_t (i)] *= (i / 2400) % 2 == 0 ? 0.05f : 3.0f;
          return x;
      } },
};

class NeverAboveCeiling : public testing::TestWithParam<HardSignal>
{
};

TEST_P (NeverAboveCeiling, InAnyModeCeilingOrRelease)
{
    constexpr int kFrames = 19200; // 0.4 s
    const auto left = GetParam().make (kFrames, 0);
    const auto right = GetParam().make (kFrames, 1);

    struct Setting
    {
        float ceilingDb, releaseMs;
    };
    constexpr Setting kSettings[] = { { -0.3f, 40.0f }, { -6.0f, 10.0f }, { -12.0f, 300.0f } };

    for (const auto& config : kConfigs)
    {
        for (const auto& s : kSettings)
        {
            SCOPED_TRACE (testing::Message() << config.name << ", ceiling " << s.ceilingDb << " dB, release " << s.releaseMs << " ms");
            const auto params = paramsFor (s.ceilingDb, s.releaseMs);
            auto engine = makeEngine (config);
            const auto out = run (engine, left, right, params, engine.latency());

            float peak = 0.0f;
            for (size_t i = 0; i < out.left.size(); ++i)
            {
                peak = std::max ({ peak, std::abs (out.left[i]), std::abs (out.right[i]) });
                ASSERT_TRUE (std::isfinite (out.gr[i]) && out.gr[i] >= 0.0f) << out.gr[i] << " at " << i;
            }

            EXPECT_LE (peak, params.ceiling);
            EXPECT_GT (*std::max_element (out.gr.begin(), out.gr.end()), 0.0f); // it did have to limit
        }
    }
}

INSTANTIATE_TEST_SUITE_P (HardSignals, NeverAboveCeiling, testing::ValuesIn (kHardSignals), [] (const auto& paramInfo) {
    std::string name;
    for (const char* c = paramInfo.param.name; *c != 0; ++c)
        if (std::isalnum (static_cast<unsigned char> (*c)))
            name += *c;
    return name;
});

/** Largest inter-sample value of x[from, to), by 16x band-limited
    interpolation (Kaiser-windowed sinc, 64 taps either side, in double). */
double interSamplePeak (const Signal& x, size_t from, size_t to)
{
    constexpr int kHalf = 64;
    constexpr int kOver = 16;

    // kernel[f][k + kHalf]: weight of sample t + k for the position t + f / kOver.
    std::vector<std::vector<double>> kernel (kOver, std::vector<double> (2 * kHalf + 1));
    const double norm = std::cyl_bessel_i (0.0, 10.0);
    for (int f = 0; f < kOver; ++f)
    {
        for (int k = -kHalf; k <= kHalf; ++k)
        {
            const double d = static_cast<double> (f) / kOver - k;
            const double sinc = std::abs (d) < 1.0e-12 ? 1.0 : std::sin (std::numbers::pi * d) / (std::numbers::pi * d);
            const double r = d / (kHalf + 1);
            kernel[size_t (f)][size_t (k + kHalf)] = sinc * std::cyl_bessel_i (0.0, 10.0 * std::sqrt (std::max (0.0, 1.0 - r * r))) / norm;
        }
    }

    double peak = 0.0;
    for (size_t t = std::max (from, size_t (kHalf)); t < std::min (to, x.size() - kHalf); ++t)
    {
        for (const auto& weights : kernel)
        {
            double y = 0.0;
            for (size_t j = 0; j < weights.size(); ++j)
                y += x[t + j - kHalf] * weights[j];
            peak = std::max (peak, std::abs (y));
        }
    }

    return peak;
}

TEST (Engine, TruePeakDetectionKeepsInterSamplePeaksDown)
{
    // Samples of this sine sit at 0.7071 of its crest; sample-peak limiting lets
    // the crest through 3 dB over the ceiling, true-peak detection does not.
    constexpr int kFrames = 24000;
    const auto x = qx::test::sine (kFrames, kRate / 4, kRate, 2.0f, std::numbers::pi / 4);
    const auto params = paramsFor (-6.0f, 40.0f);

    struct Case
    {
        Config config;
        double minRatio, maxRatio; // inter-sample peak of the output over the ceiling
    };
    const Case kCases[] = {
        { kConfigs[1], 1.40, 1.42 }, // sqrt(2)
        { kConfigs[2], 0.98, 1.01 },
        { kConfigs[3], 1.40, 1.42 },
        { kConfigs[4], 0.98, 1.01 },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.config.name);
        auto engine = makeEngine (c.config);
        const auto out = run (engine, x, x, params);

        // Well after the start-up transient, away from the ends.
        const double ratio = interSamplePeak (out.left, kFrames / 2, kFrames / 2 + 2000) / params.ceiling;
        EXPECT_GE (ratio, c.minRatio);
        EXPECT_LE (ratio, c.maxRatio);
    }
}

//==============================================================================
TEST (Engine, BypassOnlyDelays)
{
    const auto left = qx::test::whiteNoise (20000, 2.0f, 1);
    const auto right = qx::test::musicLike (20000, kRate, 3.0f, 2);
    const auto params = paramsFor (0.0f, 40.0f, true);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto out = run (engine, left, right, params);
        const auto latency = static_cast<size_t> (engine.latency());
        // The multiband split adds its bands back within float rounding.
        const float tolerance = config.mode == 2 ? 4.0e-6f : 0.0f;

        for (size_t i = 0; i < out.left.size(); ++i)
        {
            ASSERT_EQ (out.gr[i], 0.0f) << "at " << i;
            ASSERT_NEAR (out.left[i], i >= latency ? left[i - latency] : 0.0f, tolerance) << "at " << i;
            ASSERT_NEAR (out.right[i], i >= latency ? right[i - latency] : 0.0f, tolerance) << "at " << i;
        }
    }
}

TEST (Engine, BypassAfterLimitingReleasesToTransparent)
{
    // After limiting, bypass lets the followers release at their own pace
    // (the slow average decays through the 85 % floor, several seconds from
    // heavy reduction) without starting new reduction. Then the engine is a
    // plain delay with a reduction of exactly 0.
    constexpr int kLimited = 24000, kBypassed = 6 * 48000;
    const auto x = qx::test::musicLike (kLimited + kBypassed, kRate, 3.0f, 3);
    const auto limiting = paramsFor (-3.0f, 10.0f);
    const auto bypassed = paramsFor (-3.0f, 10.0f, true);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto latency = static_cast<size_t> (engine.latency());
        const float tolerance = config.mode == 2 ? 4.0e-6f : 0.0f;
        float grAtSwitch = 0.0f;
        float previousGr = 0.0f;

        for (size_t i = 0; i < x.size(); ++i)
        {
            float frame[1] = { x[i] };
            const float gr = engine.process (frame, 1, i < kLimited ? limiting : bypassed);

            if (i == kLimited)
                grAtSwitch = gr;

            if (i > kLimited + latency + 1000)
            {
                ASSERT_LE (gr, previousGr) << "new reduction started at " << i;
            }

            if (i >= x.size() - 24000) // the last half second
            {
                ASSERT_EQ (gr, 0.0f) << "at " << i;
                ASSERT_NEAR (frame[0], x[i - latency], tolerance) << "at " << i;
            }

            previousGr = gr;
        }

        EXPECT_GT (grAtSwitch, 1.0f); // there was reduction to release
    }
}

TEST (Engine, SilenceStaysSilent)
{
    const auto params = paramsFor (-1.0f);
    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto out = run (engine, Signal (48000, 0.0f), Signal (48000, 0.0f), params);
        for (size_t i = 0; i < out.left.size(); ++i)
        {
            ASSERT_EQ (out.left[i], 0.0f);
            ASSERT_EQ (out.right[i], 0.0f);
            ASSERT_EQ (out.gr[i], 0.0f);
        }
    }
}

TEST (Engine, QuietSpellClearsLeftOverReduction)
{
    // With the slowest release, reduction would linger for seconds; once the
    // peak stays below 3 % of the ceiling for 50 ms every follower decays with a
    // 5 ms time constant instead. Runs without denormal flushing, and checks
    // that nothing subnormal comes out.
    constexpr int kLoud = 24000, kQuiet = 14400;
    const auto loud = qx::test::musicLike (kLoud, kRate, 4.0f, 4);
    const auto params = paramsFor (-1.0f, 300.0f);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto out = run (engine, loud, loud, params, kQuiet);

        // The output goes quiet `latency` frames after the input.
        const auto quietFrom = static_cast<size_t> (kLoud + engine.latency());
        const auto limit = static_cast<size_t> (engine.getQuietLimit());

        EXPECT_GT (out.gr[quietFrom + limit / 2], 1.0f);                   // still held before the quiet limit
        EXPECT_LT (out.gr[quietFrom + limit + 3000], 0.01f);               // 60 ms = 12 time constants later
        EXPECT_EQ (out.gr.back(), 0.0f);

        for (size_t i = 0; i < out.left.size(); ++i)
        {
            ASSERT_NE (std::fpclassify (out.left[i]), FP_SUBNORMAL) << "at " << i;
            ASSERT_NE (std::fpclassify (out.gr[i]), FP_SUBNORMAL) << "at " << i;
        }
    }
}

TEST (Engine, ComesToRestSecondsAfterTheLastReduction)
{
    // After limiting, music under the ceiling and above the quiet level (so the quiet
    // decay never starts): the followers release at their own pace, and once their
    // reductions are negligible (1e-7 dB) the engine is at rest and skips them. With a
    // 5 ms release (the slow follower releasing with about 270 ms once the fast one
    // rides on it) that is about 5 s after 7 dB of reduction; left to decay to the
    // smallest normal float it took about 24 s. The gains are unity for seconds
    // before the rest begins.
    constexpr int kLoud = 12000;
    const auto params = paramsFor (-1.0f, 5.0f);
    const auto loud = qx::test::musicLike (kLoud, kRate, 2.0f, 11);
    const auto under = qx::test::sine (static_cast<int> (kRate), 440.0, kRate, 0.4f);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        (void) run (engine, loud, loud, params);
        ASSERT_FALSE (engine.isAtRest());

        int seconds = 0;
        Output last;
        for (; seconds < 30 && ! engine.isAtRest(); ++seconds)
            last = run (engine, under, under, params);

        EXPECT_LE (seconds, 8) << "not at rest after " << seconds << " s under the ceiling";
        EXPECT_GE (seconds, 3) << "at rest after " << seconds << " s: reductions were cut short";
        EXPECT_EQ (*std::max_element (last.gr.begin(), last.gr.end()), 0.0f) << "the last second before the rest";
    }
}

TEST (Engine, MultibandIsTransparentBelowTheCeiling)
{
    const auto left = qx::test::whiteNoise (30000, 0.25f, 5);
    const auto right = qx::test::musicLike (30000, kRate, 0.3f, 6);
    const auto params = paramsFor (0.0f);

    for (const auto& config : { kConfigs[3], kConfigs[4] })
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto out = run (engine, left, right, params);
        const auto latency = static_cast<size_t> (engine.latency());

        for (size_t i = 0; i < out.left.size(); ++i)
        {
            ASSERT_EQ (out.gr[i], 0.0f) << "at " << i;
            ASSERT_NEAR (out.left[i], i >= latency ? left[i - latency] : 0.0f, 1.0e-6f) << "at " << i;
            ASSERT_NEAR (out.right[i], i >= latency ? right[i - latency] : 0.0f, 1.0e-6f) << "at " << i;
        }
    }
}

//==============================================================================
TEST (Engine, MonoFramesLeaveChannelOneAlone)
{
    const auto x = qx::test::musicLike (12000, kRate, 3.0f, 7);
    const auto params = paramsFor (-1.0f);
    constexpr float kPoison = 1.0e6f;

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto poisoned = makeEngine (config);
        auto clean = makeEngine (config);

        // Mono frames: the second slot is neither read nor written.
        for (size_t i = 0; i < x.size(); ++i)
        {
            float a[2] = { x[i], kPoison };
            float b[2] = { x[i], 0.0f };
            const float grA = poisoned.process (a, 1, params);
            const float grB = clean.process (b, 1, params);
            ASSERT_EQ (a[1], kPoison);
            ASSERT_EQ (a[0], b[0]) << "at " << i;
            ASSERT_EQ (grA, grB) << "at " << i;
        }

        // Channel 1's delays, filters and detector are still as configure left them:
        // with silence on it, nothing but silence can come out.
        for (size_t i = 0; i < x.size(); ++i)
        {
            float frame[2] = { x[i], 0.0f };
            poisoned.process (frame, 2, params);
            ASSERT_EQ (frame[1], 0.0f) << "at " << i;
        }
    }
}

TEST (Engine, BlocksMatchFrameByFrame)
{
    // processBlock against processGain one frame at a time, bit for bit: loud
    // music, a quiet spell long enough for the quiet decay, a NaN and an
    // infinity, a bypassed stretch and a zero ceiling, in blocks of 0 to 299
    // frames (across the engine's internal steps), mono and stereo.
    auto left = qx::test::musicLike (60000, kRate, 4.0f, 31);
    auto right = qx::test::musicLike (60000, kRate, 3.0f, 32);
    std::fill (left.begin() + 20000, left.begin() + 26000, 0.001f);
    std::fill (right.begin() + 20000, right.begin() + 26000, 0.0f);
    left[30000] = std::numeric_limits<float>::quiet_NaN();
    right[30001] = std::numeric_limits<float>::infinity();

    const auto paramsAt = [] (size_t i) {
        if (i >= 40000 && i < 45000)
            return paramsFor (-1.0f, 40.0f, true);
        return paramsFor (i >= 50000 && i < 52000 ? -120.0f : -1.0f, 40.0f);
    };

    for (const auto& config : kConfigs)
    {
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (testing::Message() << config.name << ", " << channels << " channel(s)");
            auto blockEngine = makeEngine (config);
            auto frameEngine = makeEngine (config);
            qx::test::Random rng (static_cast<std::uint64_t> (config.mode * 2 + channels));
            std::vector<float> gains, bandReductions;

            for (size_t start = 0; start < left.size();)
            {
                const auto n = std::min (static_cast<size_t> (rng.uniform() * 300.0), left.size() - start);
                const auto params = paramsAt (start);
                std::vector<float> a (left.begin() + static_cast<long> (start), left.begin() + static_cast<long> (start + n));
                std::vector<float> b (right.begin() + static_cast<long> (start), right.begin() + static_cast<long> (start + n));
                float* data[2] = { a.data(), b.data() };
                gains.assign (n, -1.0f);
                bandReductions.assign (n, -1.0f);
                blockEngine.processBlock (data, channels, static_cast<int> (n), params, gains.data(), bandReductions.data());

                for (size_t i = 0; i < n; ++i)
                {
                    float frame[2] = { left[start + i], right[start + i] };
                    const auto expected = frameEngine.processGain (frame, channels, params);
                    ASSERT_EQ (a[i], frame[0]) << "at " << start + i;
                    if (channels == 2)
                        ASSERT_EQ (b[i], frame[1]) << "at " << start + i;
                    else
                        ASSERT_EQ (b[i], right[start + i]) << "channel 1 touched at " << start + i;
                    ASSERT_EQ (gains[i], expected.gain) << "at " << start + i;
                    ASSERT_EQ (bandReductions[i], expected.bandReduction) << "at " << start + i;
                }

                start += n;
            }
        }
    }
}

TEST (Engine, RestingStretchesMatchFrameByFrame)
{
    // Where nothing needs reducing and every follower is at 0, processBlock skips
    // the followers and the windows. Bit for bit against processGain one frame at a
    // time: limiting, a quiet spell long enough for the followers to decay to 0,
    // digital silence, music under the ceiling (above the quiet level), a bypassed
    // stretch, and limiting again, in blocks of 0 to 299 frames.
    constexpr size_t kLoud = 9600, kQuiet = 48000, kSilent = 4800, kUnder = 24000, kBypassed = 4800;
    std::vector<float> left, right;
    const auto add = [&] (const Signal& l, const Signal& r) {
        left.insert (left.end(), l.begin(), l.end());
        right.insert (right.end(), r.begin(), r.end());
    };
    add (qx::test::musicLike (kLoud, kRate, 4.0f, 41), qx::test::musicLike (kLoud, kRate, 3.0f, 42));
    add (Signal (kQuiet, 0.001f), Signal (kQuiet, -0.0005f));
    add (Signal (kSilent, 0.0f), Signal (kSilent, 0.0f));
    const size_t underFrom = left.size();
    add (qx::test::musicLike (kUnder, kRate, 0.3f, 43), qx::test::musicLike (kUnder, kRate, 0.25f, 44));
    const size_t bypassFrom = left.size();
    add (qx::test::musicLike (kBypassed, kRate, 4.0f, 45), qx::test::musicLike (kBypassed, kRate, 4.0f, 46));
    add (qx::test::musicLike (kLoud, kRate, 4.0f, 47), qx::test::musicLike (kLoud, kRate, 3.0f, 48));

    for (const auto& config : kConfigs)
    {
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (testing::Message() << config.name << ", " << channels << " channel(s)");
            auto blockEngine = makeEngine (config);
            auto frameEngine = makeEngine (config);
            qx::test::Random rng (static_cast<std::uint64_t> (config.mode * 2 + channels + 50));
            std::vector<float> gains;
            bool restedUnderTheCeiling = false;

            for (size_t start = 0; start < left.size();)
            {
                const auto n = std::min (static_cast<size_t> (rng.uniform() * 300.0), left.size() - start);
                const bool bypass = start >= bypassFrom && start < bypassFrom + kBypassed;
                const auto params = paramsFor (-1.0f, 40.0f, bypass);
                std::vector<float> a (left.begin() + static_cast<long> (start), left.begin() + static_cast<long> (start + n));
                std::vector<float> b (right.begin() + static_cast<long> (start), right.begin() + static_cast<long> (start + n));
                float* data[2] = { a.data(), b.data() };
                gains.assign (n, -1.0f);
                blockEngine.processBlock (data, channels, static_cast<int> (n), params, gains.data(), nullptr);

                for (size_t i = 0; i < n; ++i)
                {
                    float frame[2] = { left[start + i], right[start + i] };
                    const auto expected = frameEngine.processGain (frame, channels, params);
                    ASSERT_EQ (a[i], frame[0]) << "at " << start + i;
                    if (channels == 2)
                    {
                        ASSERT_EQ (b[i], frame[1]) << "at " << start + i;
                    }
                    ASSERT_EQ (gains[i], expected.gain) << "at " << start + i;
                }

                ASSERT_EQ (blockEngine.isAtRest(), frameEngine.isAtRest()) << "at " << start + n;
                restedUnderTheCeiling |= start > underFrom && start + n < bypassFrom && blockEngine.isAtRest();
                start += n;
            }

            EXPECT_TRUE (restedUnderTheCeiling) << "the followers never came to rest: the case under test did not come up";
            EXPECT_FALSE (blockEngine.isAtRest()) << "limiting at the end";
        }
    }
}

TEST (Engine, DigitalSilenceThroughTheSplitMatchesFrameByFrame)
{
    // In multiband a step of exact zeros into a split that holds only zeros skips
    // the split. Bit for bit against processGain one frame at a time, in blocks of
    // 0 to 299 frames: limiting, a long silence (some of it -0); music under the
    // ceiling, where the followers stay at rest, and a short silence that must
    // bring the split's tail out; limiting again, then a silence on channel 0
    // alone, during which channel 1 keeps the tail of the music, and a short
    // stereo silence that must bring that out.
    struct Segment
    {
        int channels;
        Signal left, right;
    };
    Signal negativeZeros (30000, 0.0f);
    std::fill_n (negativeZeros.begin(), 5000, -0.0f);
    const std::vector<Segment> segments {
        { 2, qx::test::musicLike (9600, kRate, 4.0f, 61), qx::test::musicLike (9600, kRate, 3.0f, 62) },
        { 2, negativeZeros, Signal (30000, 0.0f) },
        { 2, qx::test::musicLike (9600, kRate, 0.3f, 68), qx::test::musicLike (9600, kRate, 0.25f, 69) },
        { 2, Signal (3000, 0.0f), Signal (3000, 0.0f) },
        { 2, qx::test::musicLike (9600, kRate, 4.0f, 63), qx::test::musicLike (9600, kRate, 3.0f, 64) },
        { 1, Signal (30000, 0.0f), qx::test::musicLike (30000, kRate, 4.0f, 65) },
        { 2, Signal (4000, 0.0f), Signal (4000, 0.0f) },
        { 2, qx::test::musicLike (9600, kRate, 4.0f, 66), qx::test::musicLike (9600, kRate, 3.0f, 67) },
    };
    const auto params = paramsFor (-1.0f, 40.0f);

    for (const auto& config : kConfigs)
    {
        if (config.mode != 2)
            continue;

        SCOPED_TRACE (config.name);
        auto blockEngine = makeEngine (config);
        auto frameEngine = makeEngine (config);
        qx::test::Random rng (71);
        std::vector<float> gains, bandReductions;
        bool skipped = false;
        bool splitTailCameOut = false;
        bool tailCameOut = false;

        for (size_t s = 0; s < segments.size(); ++s)
        {
            const auto& segment = segments[s];

            for (size_t start = 0; start < segment.left.size();)
            {
                const auto n = std::min (static_cast<size_t> (rng.uniform() * 300.0), segment.left.size() - start);
                const auto from = static_cast<long> (start), to = static_cast<long> (start + n);
                std::vector<float> a (segment.left.begin() + from, segment.left.begin() + to);
                std::vector<float> b (segment.right.begin() + from, segment.right.begin() + to);
                float* data[2] = { a.data(), b.data() };
                gains.assign (n, -1.0f);
                bandReductions.assign (n, -1.0f);
                const bool silentBefore = blockEngine.isSplitSilent() && blockEngine.isAtRest();
                blockEngine.processBlock (data, segment.channels, static_cast<int> (n), params, gains.data(), bandReductions.data());
                skipped |= silentBefore && s == 1 && n > 0;

                for (size_t i = 0; i < n; ++i)
                {
                    float frame[2] = { segment.left[start + i], segment.right[start + i] };
                    const auto expected = frameEngine.processGain (frame, segment.channels, params);
                    ASSERT_EQ (a[i], frame[0]) << "segment " << s << " at " << start + i;
                    ASSERT_EQ (b[i], segment.channels == 2 ? frame[1] : segment.right[start + i]) << "segment " << s << " at " << start + i;
                    ASSERT_EQ (gains[i], expected.gain) << "segment " << s << " at " << start + i;
                    ASSERT_EQ (bandReductions[i], expected.bandReduction) << "segment " << s << " at " << start + i;
                    splitTailCameOut |= s == 3 && a[i] != 0.0f && b[i] != 0.0f;
                    tailCameOut |= s == 6 && b[i] != 0.0f;
                }

                start += n;
            }
        }

        EXPECT_TRUE (skipped) << "the split was never skipped: the case under test did not come up";
        EXPECT_TRUE (splitTailCameOut) << "the split had no tail left to bring out";
        EXPECT_TRUE (tailCameOut) << "channel 1 had no tail left to bring out";
    }
}

TEST (Engine, StereoWithEqualChannelsMatchesMono)
{
    const auto x = qx::test::musicLike (12000, kRate, 3.0f, 8);
    const auto params = paramsFor (-1.0f);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto stereoEngine = makeEngine (config);
        auto monoEngine = makeEngine (config);
        const auto stereo = run (stereoEngine, x, x, params);
        const auto mono = run (monoEngine, x, {}, params);

        EXPECT_EQ (stereo.left, mono.left);
        EXPECT_EQ (stereo.right, mono.left);
        EXPECT_EQ (stereo.gr, mono.gr);
    }
}

TEST (Engine, LouderChannelDecidesTheSharedGain)
{
    // One gain for both channels: a quiet right channel is reduced by the loud
    // left's reduction, so the stereo image stays put. Where the final clamp
    // trimmed the left channel, the right one shows what the gain alone did.
    const auto left = qx::test::musicLike (12000, kRate, 4.0f, 9);
    const auto right = scaled (left, 0.125f);
    const auto params = paramsFor (-1.0f);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto out = run (engine, left, right, params);
        int clamped = 0;

        for (size_t i = 0; i < out.left.size(); ++i)
        {
            if (std::abs (out.left[i]) < params.ceiling)
            {
                ASSERT_NEAR (out.right[i], out.left[i] * 0.125f, 1.0e-6f) << "at " << i;
            }
            else
            {
                ASSERT_GE (std::abs (out.right[i]) * 8.0f, params.ceiling) << "at " << i;
                ++clamped;
            }
        }

        EXPECT_LT (clamped, 200); // the gain computer does the work, not the clamp
    }
}

TEST (Engine, DenseLimitingHoldsWhileSparseLimitingRecovers)
{
    // The wideband stage lets its fast state settle on the held reduction when
    // overs are dense (20 % of samples and more) so the gain does not pump
    // between them, and on 85 % of the slow average when they are sparse
    // (4 % and less) so a lone over costs nothing afterwards.
    const auto params = paramsFor (0.0f, 40.0f);

    for (const auto& config : { kConfigs[1], kConfigs[2] })
    {
        SCOPED_TRACE (config.name);

        // Dense: bursts 6 dB over the ceiling in 30 % of every 10 ms, the rest below it.
        {
            auto engine = makeEngine (config);
            float least = 1.0e9f, most = 0.0f;
            for (int i = 0; i < 48000; ++i)
            {
                const float level = i % 480 < 144 ? 2.0f : 0.9f;
                float frame[1] = { (i / 4) % 2 == 0 ? level : -level };
                const float gr = engine.process (frame, 1, params);
                if (i >= 24000)
                {
                    least = std::min (least, gr);
                    most = std::max (most, gr);
                }
            }
            EXPECT_GE (least, 5.75f); // the hold decays by about 2 % in a 7 ms gap
            EXPECT_LE (most - least, 0.25f);
        }

        // Sparse: a lone 6 dB over every 50 ms.
        {
            auto engine = makeEngine (config);
            const int latency = engine.latency();
            float atOver = 0.0f, between = 0.0f;
            for (int i = 0; i < 48000; ++i)
            {
                float frame[1] = { i % 2400 == 0 ? 2.0f : 0.0f };
                const float gr = engine.process (frame, 1, params);
                if (i == 45600 + latency)
                    atOver = gr;
                if (i == 45600 + latency + 1200)
                    between = gr;
            }
            EXPECT_GE (atOver, 6.0f);
            EXPECT_LT (between, 1.0f);
        }
    }
}

//==============================================================================
TEST (Engine, NonFiniteAndHugeSamplesAreContained)
{
    struct Hostile
    {
        const char* name;
        float value;
    };
    constexpr Hostile kHostile[] = { { "nan", std::numeric_limits<float>::quiet_NaN() },
                                     { "+inf", std::numeric_limits<float>::infinity() },
                                     { "-inf", -std::numeric_limits<float>::infinity() },
                                     { "huge", 1.0e30f } };

    const auto params = paramsFor (-1.0f);
    auto x = qx::test::musicLike (9600, kRate, 0.8f, 10);

    for (const auto& config : kConfigs)
    {
        for (const auto& h : kHostile)
        {
            SCOPED_TRACE (testing::Message() << config.name << ", " << h.name);
            auto input = x;
            input[4800] = h.value;
            auto engine = makeEngine (config);
            const auto out = run (engine, input, input, params, 14400); // then 0.3 s of silence

            for (size_t i = 0; i < out.left.size(); ++i)
            {
                ASSERT_TRUE (std::isfinite (out.left[i]) && std::isfinite (out.right[i]) && std::isfinite (out.gr[i])) << "at " << i;
                ASSERT_LE (std::abs (out.left[i]), params.ceiling) << "at " << i;
            }

            EXPECT_EQ (out.gr.back(), 0.0f); // recovered
        }
    }
}

TEST (Engine, ConfigureRestartsFromACleanState)
{
    const auto loud = qx::test::musicLike (20000, kRate, 4.0f, 11);
    const auto probe = qx::test::musicLike (20000, kRate, 2.0f, 12);
    const auto params = paramsFor (-1.0f);

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);

        // Used at another rate and mode first, then prepared and configured again.
        Engine used;
        used.prepare (44100.0);
        used.configure (2, true);
        run (used, loud, loud, paramsFor (-1.0f, 40.0f, false, 44100.0));
        used.prepare (kRate);
        used.configure (config.mode, config.truePeak);
        run (used, loud, loud, params);
        used.configure (config.mode, config.truePeak); // same arguments: still a restart

        auto fresh = makeEngine (config);
        const auto a = run (used, probe, probe, params);
        const auto b = run (fresh, probe, probe, params);
        EXPECT_EQ (a.left, b.left);
        EXPECT_EQ (a.gr, b.gr);
    }
}

TEST (Engine, ZeroCeilingGivesSilenceAndFullReduction)
{
    // A ceiling of -100 dB or less is a linear 0: nothing may pass and the
    // reported reduction sits at its 100 dB floor. The followers must stay
    // finite, so that with a usable ceiling again the limiter comes back.
    const auto zero = paramsFor (-100.0f);
    ASSERT_EQ (zero.ceiling, 0.0f);
    const auto usable = paramsFor (-1.0f);
    const auto loud = qx::test::musicLike (9600, kRate, 0.5f, 13);
    const auto quiet = qx::test::musicLike (24000, kRate, 0.25f, 14); // below -1 dB

    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        auto engine = makeEngine (config);
        const auto muted = run (engine, loud, loud, zero);
        for (size_t i = 0; i < muted.left.size(); ++i)
        {
            ASSERT_EQ (muted.left[i], 0.0f) << "at " << i;
            ASSERT_EQ (muted.right[i], 0.0f) << "at " << i;
            ASSERT_TRUE (std::isfinite (muted.gr[i])) << "at " << i;
        }
        EXPECT_EQ (muted.gr.back(), 100.0f);

        // Back to a usable ceiling: a quiet spell lets every follower decay, then
        // material under the ceiling passes untouched.
        run (engine, Signal (24000, 0.0f), Signal (24000, 0.0f), usable);
        const auto back = run (engine, quiet, quiet, usable);
        const auto latency = static_cast<size_t> (engine.latency());
        for (size_t i = latency; i < back.left.size(); ++i)
        {
            ASSERT_EQ (back.gr[i], 0.0f) << "at " << i;
            ASSERT_NEAR (back.left[i], quiet[i - latency], 1.0e-6f) << "at " << i;
        }
    }
}

//==============================================================================
TEST (EngineParams, CeilingIsLinearAndMinus100DbIsSilence)
{
    struct Case
    {
        float ceilingDb;
        float linear;
    };
    constexpr Case kCases[] = { { 0.0f, 1.0f }, { -20.0f, 0.1f }, { -100.0f, 0.0f }, { -150.0f, 0.0f } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.ceilingDb);
        EXPECT_EQ (Engine::makeParams (c.ceilingDb, 40.0f, false, kRate).ceiling, c.linear);
    }

    EXPECT_NEAR (Engine::makeParams (-0.3f, 40.0f, false, kRate).ceiling, 0.96605, 1.0e-5);
    EXPECT_NEAR (Engine::makeParams (-99.9f, 40.0f, false, kRate).ceiling, 1.0116e-5, 1.0e-8);
    EXPECT_TRUE (Engine::makeParams (-1.0f, 40.0f, true, kRate).bypass);
    EXPECT_FALSE (Engine::makeParams (-1.0f, 40.0f, false, kRate).bypass);
}

TEST (EngineParams, TimeConstantsFollowTheRelease)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const float releaseMs : { 10.0f, 40.0f, 300.0f })
        {
            const auto p = Engine::makeParams (-1.0f, releaseMs, false, rate);
            const double release = releaseMs / 1000.0;

            struct Field
            {
                const char* name;
                float coef;
                double seconds;
            };
            const Field fields[] = { { "release", p.releaseCoef, release },
                                     { "slow attack", p.slowAttackCoef, 0.150 },
                                     { "slow release", p.slowReleaseCoef, 8.0 * release },
                                     { "fast release", p.fastReleaseCoef, 0.025 * release },
                                     { "density", p.densityCoef, 0.030 },
                                     { "quiet", p.quietCoef, 0.005 } };

            for (const auto& f : fields)
            {
                SCOPED_TRACE (testing::Message() << f.name << ", release " << releaseMs << " ms at " << rate);
                // After one time constant a one-pole has 1/e left (within the
                // resolution of a float factor close to 1, see the Decibels test).
                const double samples = f.seconds * rate;
                EXPECT_NEAR (samples * std::log (static_cast<double> (f.coef)), -1.0, samples * 0x1p-24 + 1.0e-6);
            }
        }
    }
}

} // namespace

TEST (Engine, GainsStayWithinAFewThousandthsOfADecibelOfThePreviousBuild)
{
    // The block path's arithmetic was rearranged (float dB conversions, the followers'
    // steps reordered, the states settled every few frames): the gains may move by
    // rounding, at most 0.005 dB. tests/dsp/data holds what the build before gave on
    // dense and light limiting in every mode (the largest reduction of every 16
    // frames); the largest difference is reported.
    double largest = 0.0;

    for (const auto& c : qx::test::fixture::cases())
    {
        SCOPED_TRACE (c.name);
        std::ifstream in (std::string (QX_TEST_DATA_DIR) + "/" + qx::test::fixture::fileName (c), std::ios::binary);
        ASSERT_TRUE (in.good()) << "no fixture for " << c.name;
        const auto now = qx::test::fixture::groupReductions (c);
        std::vector<float> before (now.size());
        in.read (reinterpret_cast<char*> (before.data()), static_cast<std::streamsize> (before.size() * sizeof (float)));
        ASSERT_EQ (in.gcount(), static_cast<std::streamsize> (before.size() * sizeof (float)));

        double caseLargest = 0.0;
        float deepest = 0.0f;
        for (size_t g = 0; g < now.size(); ++g)
        {
            caseLargest = std::max (caseLargest, std::abs (static_cast<double> (now[g]) - before[g]));
            deepest = std::max (deepest, before[g]);
        }

        EXPECT_GT (deepest, 1.0f) << "the programme was not limited";
        EXPECT_LE (caseLargest, 0.005);
        std::printf ("%-16s largest gain difference from the previous build: %.6f dB (deepest reduction %.2f dB)\n", c.name,
                     caseLargest, static_cast<double> (deepest));
        largest = std::max (largest, caseLargest);
    }

    RecordProperty ("largest_difference_dB", std::to_string (largest));
}
