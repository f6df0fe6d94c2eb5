/*
 * Checks three layers of filtering code, each against a slower or simpler reference. The real FFT
 * is compared with a direct sum of sines and cosines, the partitioned convolver with a time-domain
 * convolution in double, and the FIR's partitioned form with its direct form. Inputs come from
 * seeded generators, so a failure repeats from run to run. Where two runs should do the same
 * arithmetic the tests demand exact equality, and elsewhere they allow a small rounding error.
 */
#include "BandSplitFir.h"
#include "PartitionedConvolver.h"
#include "RealFft.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{

TEST (RealFft, MatchesADirectTransformAndInvertsScaledBySize)
{
    for (const int size : { 4, 8, 64, 256, 512 })
    {
        SCOPED_TRACE (size);
        qx::RealFft fft;
        fft.prepare (size);
        ASSERT_EQ (fft.getSize(), size);

        const auto x = qx::test::whiteNoise (size, 1.0f, static_cast<std::uint64_t> (size));
        // The size / 2 slots carry size / 2 + 1 bins, because the two purely real bins share slot
        // 0: for size 8, four slots hold bins 0 to 4.
        std::vector<float> re (size_t (size / 2)), im (size_t (size / 2));
        fft.forward (x.data(), re.data(), im.data());

        // The allowance grows with the number of terms summed: 4e-6 for size 4, about 5.1e-4 for
        // size 512.
        const double tolerance = 1.0e-6 * size;
        for (int k = 0; k <= size / 2; ++k)
        {
            double sumRe = 0.0, sumIm = 0.0;
            for (int t = 0; t < size; ++t)
            {
                const double angle = -2.0 * std::numbers::pi * k * t / size;
                sumRe += x[size_t (t)] * std::cos (angle);
                sumIm += x[size_t (t)] * std::sin (angle);
            }

            // Bins 0 and N/2 are real; N/2 is kept in bin 0's imaginary slot.
            if (k == 0)
            {
                EXPECT_NEAR (re[0], sumRe, tolerance);
            }
            else if (k == size / 2)
            {
                EXPECT_NEAR (im[0], sumRe, tolerance);
            }
            else
            {
                EXPECT_NEAR (re[size_t (k)], sumRe, tolerance) << "bin " << k;
                EXPECT_NEAR (im[size_t (k)], sumIm, tolerance) << "bin " << k;
            }
        }

        std::vector<float> back (size_t (size), 0.0f);
        // The inverse is unscaled, so back holds size times the input until the check divides it
        // out.
        fft.inverse (re.data(), im.data(), back.data());
        for (size_t t = 0; t < x.size(); ++t)
            ASSERT_NEAR (back[t] / static_cast<float> (size), x[t], 1.0e-6) << "at " << t;
    }
}

//==============================================================================
/** The filter run in double, one output per input, for reference. */
std::vector<double> convolve (const std::vector<float>& h, const std::vector<float>& x)
{
    // Inputs before the first count as zero (k stops at t), and the tail after the last input is
    // dropped, which matches a convolver started from cleared state.
    std::vector<double> y (x.size(), 0.0);
    for (size_t t = 0; t < x.size(); ++t)
        for (size_t k = 0; k < h.size() && k <= t; ++k)
            y[t] += static_cast<double> (h[k]) * x[t - k];
    return y;
}

TEST (PartitionedConvolver, MatchesTheDirectSumWithoutAddedLatency)
{
    struct Case
    {
        int taps, blockSize;
    };
    // Shorter than a block, exactly whole blocks, one tap over, the engine's sizes.
    constexpr Case kCases[] = { { 5, 16 }, { 64, 16 }, { 65, 16 }, { 193, 32 }, { 2401, 64 }, { 2401, 128 }, { 769, 64 } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (testing::Message() << c.taps << " taps in blocks of " << c.blockSize);
        const auto h = qx::test::whiteNoise (c.taps, 0.1f, static_cast<std::uint64_t> (c.taps));
        qx::PartitionedConvolver conv;
        conv.prepare (h.data(), c.taps, c.blockSize);
        EXPECT_EQ (conv.getBlockSize(), c.blockSize);
        // The first blockSize taps are not counted as a partition; the rest are divided into
        // blocks, rounded up. With 65 taps in blocks of 16, 49 remain and give 3 + 1 = 4
        // partitions; 64 taps give exactly 3, and 5 taps give none.
        EXPECT_EQ (conv.getNumPartitions(), std::max (c.taps - c.blockSize, 0) / c.blockSize
                                                + ((std::max (c.taps - c.blockSize, 0) % c.blockSize) != 0 ? 1 : 0));

        // Zero added latency: the impulse response is the filter itself from the first output on.
        for (int t = 0; t < c.taps + 2 * c.blockSize; ++t)
        {
            const float y = conv.process (t == 0 ? 1.0f : 0.0f);
            // The two blocks after the last tap must be silent, which catches spectra that linger
            // in the ring or wrap round into later output.
            const float expected = t < c.taps ? h[size_t (t)] : 0.0f;
            ASSERT_NEAR (y, expected, 1.0e-7) << "at " << t;
        }

        // Any signal, over several wraps of the spectrum ring; then clear() starts afresh.
        const auto x = qx::test::whiteNoise (3 * c.taps + 5 * c.blockSize + 3, 1.0f, 7);
        const auto expected = convolve (h, x);
        for (int pass = 0; pass < 2; ++pass)
        {
            // The first clear() removes what the impulse run left behind, the second the noise of
            // pass 0. Any leftover history would show as an error against the reference, which
            // assumes silence before the first input.
            conv.clear();
            double worst = 0.0;
            for (size_t t = 0; t < x.size(); ++t)
                worst = std::max (worst, std::abs (conv.process (x[t]) - expected[t]));

            // Float accuracy: the outputs reach a few units.
            EXPECT_LT (worst, 5.0e-6) << "pass " << pass;
        }
    }
}

TEST (PartitionedConvolver, PairsMatchSingleRunsExactlyInAndOutOfStep)
{
    const auto h = qx::test::whiteNoise (300, 0.1f, 3);
    qx::PartitionedConvolver a, b, singleA, singleB;
    // One filter serves all four, so a and b differ from their single twins only in how they are
    // called: 300 taps in blocks of 32 leave 268 after the first block, hence 9 partitions.
    for (auto* conv : { &a, &b, &singleA, &singleB })
        conv->prepare (h.data(), 300, 32);

    const auto left = qx::test::whiteNoise (2000, 1.0f, 4);
    const auto right = qx::test::whiteNoise (2000, 0.5f, 5);

    for (size_t t = 0; t < left.size(); ++t)
    {
        // A stretch where only the first advances (mono frames) puts the pair out of step.
        if (t >= 500 && t < 517)
        {
            // Both a and singleA must take this sample, while b and singleB skip it. The 17
            // skipped steps are not a multiple of 32, so from t = 517 on a and b reach their block
            // boundaries at different calls.
            ASSERT_EQ (a.process (left[t]), singleA.process (left[t]));
            continue;
        }

        float ya = 0.0f, yb = 0.0f;
        // Equality is exact here, so the paired path has to round just as process() does, whether
        // or not the two block positions coincide.
        qx::PartitionedConvolver::processPair (a, b, left[t], right[t], ya, yb);
        ASSERT_EQ (ya, singleA.process (left[t])) << "at " << t;
        ASSERT_EQ (yb, singleB.process (right[t])) << "at " << t;
    }
}

TEST (Fir, PartitionedAndDirectFormsAgree)
{
    struct Case
    {
        double rate, cutoff;
        int taps;
    };
    // The tap counts follow the rate: 150 Hz gets 50 ms of taps (2400 at 48 kHz, 2205 at 44.1 kHz)
    // and 4 kHz gets 4 ms (768 at 192 kHz).
    constexpr Case kCases[] = { { 48000.0, 150.0, 2400 }, { 192000.0, 150.0, 9600 }, { 192000.0, 4000.0, 768 }, { 44100.0, 150.0, 2205 } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (testing::Message() << c.cutoff << " Hz at " << c.rate);
        qx::Fir automatic, direct, partitioned;
        automatic.design (c.rate, c.cutoff, c.taps);
        direct.design (c.rate, c.cutoff, c.taps, qx::Fir::Method::direct);
        partitioned.design (c.rate, c.cutoff, c.taps, qx::Fir::Method::partitioned);

        EXPECT_TRUE (automatic.isPartitioned()); // all of these are long enough
        EXPECT_FALSE (direct.isPartitioned());
        // With equal coefficients and equal delay, the outputs can be compared sample by sample,
        // and what difference remains comes from the way the sum is evaluated.
        EXPECT_EQ (direct.getCoefficients(), partitioned.getCoefficients());
        EXPECT_EQ (direct.getDelay(), partitioned.getDelay());

        const auto x = qx::test::musicLike (2 * automatic.getNumTaps() + 1000, c.rate, 1.0f, 9);
        float worst = 0.0f;
        for (const float v : x)
            worst = std::max (worst, std::abs (direct.process (v) - partitioned.process (v)));
        EXPECT_LT (worst, 2.0e-6f);
    }

    // The short split filter stays direct.
    qx::Fir mid;
    // The same 4 ms as the 768-tap case above, but at 48 kHz that is only 192 taps, and the
    // automatic choice goes the other way.
    mid.design (48000.0, 4000.0, 192);
    EXPECT_FALSE (mid.isPartitioned());
}

} // namespace
