#include "TruePeakDetector.h"
#include "TruePeakMeter.h"
#include "SimdKernels.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace
{

/** Reference 4x interpolator built independently: a 49-tap Kaiser (beta 5)
    windowed sinc using the library's Bessel function, split into phases,
    each normalised to unit DC gain, evaluated in double. */
struct ReferenceInterpolator
{
    std::array<std::array<double, 13>, 4> taps {};
    std::vector<float> input;

    ReferenceInterpolator()
    {
        for (int p = 0; p < 4; ++p)
        {
            double total = 0.0;
            for (int k = 0; k < 13; ++k)
            {
                const int d = 4 * k + p - 24; // quarter samples from the centre
                double v = 0.0;
                if (d <= 24)
                {
                    const double u = d / 4.0;
                    const double sinc = d == 0 ? 1.0 : std::sin (std::numbers::pi * u) / (std::numbers::pi * u);
                    const double r = d / 24.0;
                    v = sinc * std::cyl_bessel_i (0.0, 5.0 * std::sqrt (1.0 - r * r)) / std::cyl_bessel_i (0.0, 5.0);
                }
                taps[size_t (p)][size_t (k)] = v;
                total += v;
            }
            for (auto& v : taps[size_t (p)])
                v /= total;
        }
    }

    std::array<double, 4> process (float x)
    {
        input.push_back (x);
        std::array<double, 4> y {};
        for (size_t p = 0; p < 4; ++p)
            for (size_t k = 0; k < 13 && k < input.size(); ++k)
                y[p] += taps[p][k] * input[input.size() - 1 - k];
        return y;
    }
};

TEST (TruePeak, MatchesAnIndependentInterpolator)
{
    const auto x = qx::test::whiteNoise (5000, 1.0f, 7);
    qx::TruePeak detector;
    qx::TruePeak peakOnly;
    ReferenceInterpolator reference;

    for (size_t t = 0; t < x.size(); ++t)
    {
        const auto y = detector.processPhases (x[t]);
        const auto r = reference.process (x[t]);
        double referencePeak = 0.0;

        for (size_t p = 0; p < 4; ++p)
        {
            ASSERT_NEAR (y[p], r[p], 2.0e-6) << "phase " << p << " at " << t;
            referencePeak = std::max (referencePeak, std::abs (r[p]));
        }

        ASSERT_NEAR (peakOnly.process (x[t]), referencePeak, 2.0e-6) << "at " << t;
    }
}

TEST (TruePeak, PhaseZeroIsTheInputSixSamplesBack)
{
    const auto x = qx::test::whiteNoise (2000, 1.0f, 11);
    qx::TruePeak detector;

    for (size_t t = 0; t < x.size(); ++t)
    {
        const float expected = t >= 6 ? x[t - 6] : 0.0f;
        ASSERT_NEAR (detector.processPhases (x[t])[0], expected, 1.0e-12) << "at " << t;
    }

    // An isolated sample is met exactly, six frames later.
    qx::TruePeak impulse;
    for (int t = 0; t < 13; ++t)
    {
        const float v = impulse.process (t == 0 ? -2.0f : 0.0f);
        if (t == qx::TruePeak::kDelay)
            EXPECT_EQ (v, 2.0f);
        else
            EXPECT_LT (v, 2.0f * 0.95f);
    }
}

TEST (TruePeak, FindsInterSamplePeaksOfSines)
{
    struct Case
    {
        const char* name;
        double cyclesPerSample;
        double phase;
        double minimum; // analytic: a quarter-sample grid misses the crest by at most this much
    };

    constexpr double kPi = std::numbers::pi;
    const Case kCases[] = {
        { "fs/4 at 45 degrees, crest half-way between samples", 0.25, kPi / 4, 0.99 },
        { "fs/8 at 22.5 degrees", 0.125, kPi / 8, 0.99 * std::cos (kPi * 0.125 / 4) },
        { "fs/6 at 30 degrees", 1.0 / 6, kPi / 6, 0.99 * std::cos (kPi / 6 / 4) },
        { "1 kHz at 48 kHz", 1000.0 / 48000, 0.3, 0.995 },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.name);
        const auto x = qx::test::sine (4000, c.cyclesPerSample, 1.0, 1.0f, c.phase);
        qx::TruePeak detector;
        float samplePeak = 0.0f, truePeak = 0.0f;

        for (size_t t = 0; t < x.size(); ++t)
        {
            const float v = detector.process (x[t]);
            if (t >= 100)
            {
                truePeak = std::max (truePeak, v);
                samplePeak = std::max (samplePeak, std::abs (x[t]));
            }
        }

        EXPECT_GE (truePeak, c.minimum);
        EXPECT_LE (truePeak, 1.01f);
        EXPECT_GE (truePeak, samplePeak);
    }
}

TEST (TruePeak, ClearForgetsTheHistory)
{
    qx::TruePeak detector;
    for (int t = 0; t < 20; ++t)
        detector.process (t % 2 == 0 ? 1.0f : -1.0f);

    detector.clear();
    for (int t = 0; t < 13; ++t)
        ASSERT_EQ (detector.process (0.0f), 0.0f);
}

TEST (TruePeak, EachPhaseIsAnInOrderFloatSum)
{
    // The detector's taps are its impulse response: a lone 1.0 shows tap k of
    // every phase k samples later.
    qx::TruePeak probe;
    std::array<std::array<float, 13>, 4> taps {};
    for (size_t k = 0; k < 13; ++k)
    {
        const auto y = probe.processPhases (k == 0 ? 1.0f : 0.0f);
        for (size_t p = 0; p < 4; ++p)
            taps[p][k] = y[p];
    }

    // Vectorised across the phases, each phase is still summed over the taps in
    // order in float: the same value, bit for bit, as the plain loop.
    const auto x = qx::test::whiteNoise (3000, 1.0f, 11);
    qx::TruePeak detector;
    for (size_t t = 0; t < x.size(); ++t)
    {
        const auto y = detector.processPhases (x[t]);
        for (size_t p = 0; p < 4; ++p)
        {
            float acc = 0.0f;
            for (size_t k = 0; k < 13; ++k)
            {
                const float term = taps[p][k] * (k <= t ? x[t - k] : 0.0f); // kept apart: no fused multiply-add
                acc += term;
            }
            ASSERT_EQ (y[p], acc) << "phase " << p << " at " << t;
        }
    }
}

} // namespace

TEST (TruePeak, APairGivesEachChannelItsOwnPeakBitForBit)
{
    const auto left = qx::test::whiteNoise (3000, 1.5f, 21);
    const auto right = qx::test::whiteNoise (3000, 0.7f, 22);
    qx::TruePeak pairL, pairR, aloneL, aloneR;

    for (size_t t = 0; t < left.size(); ++t)
    {
        float l = -1.0f, r = -1.0f;
        qx::TruePeak::processPair (pairL, pairR, left[t], right[t], l, r);
        ASSERT_EQ (l, aloneL.process (left[t])) << "at " << t;
        ASSERT_EQ (r, aloneR.process (right[t])) << "at " << t;
    }
}

namespace
{
/** Runs the kernels on one level for a scope, then goes back to the level found. */
struct LevelGuard
{
    qx::simd::Level saved = qx::simd::activeLevel();
    explicit LevelGuard (qx::simd::Level level) { qx::simd::forceLevel (level); }
    ~LevelGuard() { qx::simd::forceLevel (saved); }
};
} // namespace

TEST (TruePeak, RaisingABlockEqualsOneSampleAtATime)
{
    // Block sizes around the vector steps and the internal block, mixed with
    // single samples, so the history handed between blocks and calls is exercised;
    // with the inputs themselves in the peaks (the meter) and without (the engine).
    // On every kernel level this CPU runs (eight and sixteen samples at a time).
    const auto input = qx::test::whiteNoise (4000, 1.3f, 23);
    std::vector<qx::simd::Level> levels { qx::simd::Level::generic };
    for (const auto level : { qx::simd::Level::avx2, qx::simd::Level::avx512 })
        if (qx::simd::bestLevel() >= level)
            levels.push_back (level);

    for (const auto level : levels)
    {
        for (const bool withInput : { true, false })
        {
            const LevelGuard guard (level);
            SCOPED_TRACE (testing::Message() << (withInput ? "raisePeaks" : "raiseEstimates") << ", level " << static_cast<int> (level));
            qx::TruePeak block, single;
            size_t t = 0;

            for (const int n : { 1, 0, 7, 8, 9, 13, 63, 64, 65, 128, 200, 257, 3, 1000 })
            {
                // peaks[] starts at values both under and over the block's own peaks.
                std::vector<float> peaks (static_cast<size_t> (n));
                for (size_t i = 0; i < peaks.size(); ++i)
                    peaks[i] = (i % 3 == 0) ? 2.5f : 0.0f;

                if (withInput)
                    block.raisePeaks (input.data() + t, n, peaks.data());
                else
                    block.raiseEstimates (input.data() + t, n, peaks.data());

                for (size_t i = 0; i < peaks.size(); ++i, ++t)
                {
                    const float start = (i % 3 == 0) ? 2.5f : 0.0f;
                    const float own = withInput ? std::abs (input[t]) : 0.0f;
                    const float expected = std::max ({ start, own, single.process (input[t]) });
                    ASSERT_EQ (peaks[i], expected) << "block of " << n << ", sample " << i;
                }

                // A single sample through both keeps them in step.
                ASSERT_EQ (block.process (input[t]), single.process (input[t])) << "after a block of " << n;
                ++t;
            }
        }
    }
}

TEST (TruePeak, SilenceAfterSilenceGivesTheSameEstimates)
{
    // Stretches of digital silence, longer and shorter than the detector's history
    // and its internal block, between bursts: blocks that find silence after
    // silence skip the interpolation, and must leave the same values and history
    // as one sample at a time (including the ringing of a burst into silence).
    std::vector<float> input;
    for (const auto& [noise, zeros] : { std::pair { 300, 1000 }, { 1, 12 }, { 5, 13 }, { 200, 64 }, { 1, 300 }, { 100, 0 } })
    {
        const auto burst = qx::test::whiteNoise (noise, 1.3f, static_cast<std::uint64_t> (zeros) + 5);
        input.insert (input.end(), burst.begin(), burst.end());
        input.insert (input.end(), static_cast<size_t> (zeros), 0.0f);
    }

    for (const bool withInput : { true, false })
    {
        SCOPED_TRACE (withInput ? "raisePeaks" : "raiseEstimates");
        for (const int n : { 1, 13, 64, 100 })
        {
            SCOPED_TRACE (n);
            qx::TruePeak block, single;
            for (size_t t = 0; t < input.size();)
            {
                const auto m = std::min (static_cast<size_t> (n), input.size() - t);
                std::vector<float> peaks (m);
                for (size_t i = 0; i < m; ++i)
                    peaks[i] = (i % 4 == 0) ? 0.5f : 0.0f;

                if (withInput)
                    block.raisePeaks (input.data() + t, static_cast<int> (m), peaks.data());
                else
                    block.raiseEstimates (input.data() + t, static_cast<int> (m), peaks.data());

                for (size_t i = 0; i < m; ++i, ++t)
                {
                    const float start = (i % 4 == 0) ? 0.5f : 0.0f;
                    const float own = withInput ? std::abs (input[t]) : 0.0f;
                    ASSERT_EQ (peaks[i], std::max ({ start, own, single.process (input[t]) })) << "sample " << t;
                }
            }
        }
    }
}

TEST (TruePeakMeter, HoldsTheDecayedLargestPeakWhateverTheBlocks)
{
    // The meter's hold against the plain recursion hold = max (peak, 0.9997 hold)
    // over each sample's 4x estimate (TruePeak::process, which also sees the sample
    // itself), stereo, through loud noise, silence and a lone inter-sample peak, in
    // blocks of 0 to 299 samples: the same within 1e-4 (0.001 dB; the hold takes a
    // float step of rounding per stretch of up to 64 samples).
    auto left = qx::test::whiteNoise (30000, 0.8f, 21);
    auto right = qx::test::whiteNoise (30000, 0.5f, 22);
    std::fill (left.begin() + 10000, left.end(), 0.0f);
    std::fill (right.begin() + 10000, right.end(), 0.0f);
    for (size_t i = 20000; i < 20016; ++i)
        left[i] = (i % 4 < 2 ? 0.7f : -0.7f); // a quarter-rate burst sampled off its crests: peaks near 0.99 between samples

    qx::TruePeakMeter meter;
    std::array<qx::TruePeak, 2> plain {};
    double hold = 0.0;
    float afterBurst = 0.0f;
    qx::test::Random rng (23);

    for (size_t start = 0; start < left.size();)
    {
        const auto n = std::min (static_cast<size_t> (rng.uniform() * 300.0), left.size() - start);
        const float* data[2] = { left.data() + start, right.data() + start };
        meter.process (data, 2, static_cast<int> (n));

        for (size_t i = start; i < start + n; ++i)
        {
            const double peak = std::max ({ plain[0].process (left[i]), plain[1].process (right[i]), std::abs (left[i]), std::abs (right[i]) });
            hold = std::max (peak, static_cast<double> (qx::TruePeakMeter::kDecay) * hold);
        }

        start += n;
        ASSERT_NEAR (meter.getHold(), hold, 1.0e-4 * hold + 1.0e-30) << "after " << start;
        if (start > 20016)
            afterBurst = std::max (afterBurst, meter.getHold());
    }

    EXPECT_GT (afterBurst, 0.85f) << "the burst's inter-sample peaks were not caught";
}
