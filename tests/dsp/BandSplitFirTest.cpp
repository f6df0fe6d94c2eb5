/*
 * Checks the low-pass FIR used for the band split by measuring it from outside. Designs are probed
 * with a unit impulse, and the captured taps then serve as the reference for the frequency
 * response, for a convolution summed in double precision, and for the state after a clear. Two
 * further tests run twin filters in lockstep and demand exactly equal floats, so the paired and
 * silence-skipping shortcuts may not even round differently. Every process call advances a
 * filter's history, so compared filters must receive the same number of samples.
 */
#include "BandSplitFir.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace
{

struct Design
{
    double sampleRate;
    double cutoffHz;
    // The requested count, which spans 50 ms at 150 Hz and 4 ms at 4 kHz: 0.05 * 48000 = 2400, and
    // 0.004 * 44100 = 176.4, cut to 176.
    int taps;
    int expectedTaps;
};

// The engine's crossovers at the common rates, and the degenerate sizes.
constexpr Design kEngineDesigns[] = {
    { 48000.0, 150.0, 2400, 2401 }, { 48000.0, 4000.0, 192, 193 }, { 44100.0, 150.0, 2205, 2205 },
    { 44100.0, 4000.0, 176, 177 },  { 96000.0, 150.0, 4800, 4801 }, { 96000.0, 4000.0, 384, 385 },
};

// The filter must have an empty history on entry, or old input would be added to the taps. One
// output is read per tap, and the impulse remains in the history afterwards.
std::vector<float> impulseResponse (qx::Fir& fir)
{
    std::vector<float> h;
    for (int i = 0; i < fir.getNumTaps(); ++i)
        h.push_back (fir.process (i == 0 ? 1.0f : 0.0f));
    return h;
}

// Evaluates the transform directly at one frequency, so the cutoff need not fall on an FFT bin.
double magnitudeAt (const std::vector<float>& h, double frequencyHz, double sampleRate)
{
    std::complex<double> sum;
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    for (size_t k = 0; k < h.size(); ++k)
        sum += static_cast<double> (h[k]) * std::polar (1.0, -w * static_cast<double> (k));
    return std::abs (sum);
}

TEST (Fir, TapCountIsOddAndAtLeastOne)
{
    struct Case
    {
        int taps, expected;
    };
    constexpr Case kCases[] = { { -4, 1 }, { 0, 1 }, { 1, 1 }, { 2, 3 }, { 3, 3 }, { 192, 193 }, { 2205, 2205 } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.taps);
        qx::Fir fir;
        fir.design (48000.0, 1000.0, c.taps);
        EXPECT_EQ (fir.getNumTaps(), c.expected);
        // An odd count puts the centre on a whole sample: 193 taps delay by 96.
        EXPECT_EQ (fir.getDelay(), (c.expected - 1) / 2);
    }

    // A single tap is a plain wire.
    qx::Fir wire;
    wire.design (48000.0, 150.0, 0);
    EXPECT_EQ (wire.process (0.75f), 0.75f);
    EXPECT_EQ (qx::Fir().process (-0.5f), -0.5f);
}

TEST (Fir, EngineDesignsAreLinearPhaseLowPasses)
{
    for (const auto& d : kEngineDesigns)
    {
        SCOPED_TRACE (testing::Message() << d.cutoffHz << " Hz at " << d.sampleRate);
        qx::Fir fir;
        fir.design (d.sampleRate, d.cutoffHz, d.taps);
        ASSERT_EQ (fir.getNumTaps(), d.expectedTaps);

        const auto h = impulseResponse (fir);
        const size_t n = h.size();
        const size_t centre = (n - 1) / 2;

        // Unit DC gain: the step response settles at 1.
        double dc = 0.0;
        for (const float v : h)
            dc += v;
        EXPECT_NEAR (dc, 1.0, 1.0e-6);

        // Symmetric about the centre tap, which is the largest: delay (n - 1) / 2.
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR (h[i], h[n - 1 - i], 1.0e-7) << "tap " << i;
        EXPECT_EQ (std::max_element (h.begin(), h.end()) - h.begin(), static_cast<std::ptrdiff_t> (centre));

        // A windowed-sinc low-pass: flat well below the cutoff, -6 dB at it,
        // Blackman stop band (better than -70 dB) well above it.
        EXPECT_NEAR (magnitudeAt (h, d.cutoffHz / 4, d.sampleRate), 1.0, 1.0e-4);
        EXPECT_NEAR (magnitudeAt (h, d.cutoffHz, d.sampleRate), 0.5, 0.01);
        EXPECT_LT (magnitudeAt (h, d.cutoffHz * 4, d.sampleRate), 3.0e-4);
        EXPECT_LT (magnitudeAt (h, d.sampleRate * 0.45, d.sampleRate), 3.0e-4);
    }
}

TEST (Fir, StreamingMatchesDirectConvolution)
{
    for (const auto& d : kEngineDesigns)
    {
        SCOPED_TRACE (testing::Message() << d.cutoffHz << " Hz at " << d.sampleRate);
        qx::Fir fir;
        fir.design (d.sampleRate, d.cutoffHz, d.taps);
        const auto h = impulseResponse (fir);
        // The expected sum takes everything before the first sample as zero, so the filter has to
        // start empty too.
        fir.clear();

        // Long enough to wrap the history several times.
        const int n = fir.getNumTaps();
        const auto x = qx::test::whiteNoise (3 * n + 17, 1.0f, static_cast<std::uint64_t> (n));

        for (size_t t = 0; t < x.size(); ++t)
        {
            double expected = 0.0;
            // The k <= t bound keeps the sum inside x while the history is still filling.
            for (size_t k = 0; k < h.size() && k <= t; ++k)
                expected += static_cast<double> (h[k]) * x[t - k];

            const float y = fir.process (x[t]);
            // Each output is checked through the filling of the history, then every seventh. As 7
            // is odd, the later checks drift through the positions of any power-of-two block.
            if (t % 7 == 0 || t < h.size() + 3)
            {
                ASSERT_NEAR (y, expected, 2.0e-5) << "at " << t;
            }
        }
    }
}

TEST (Fir, PairedChannelsMatchSingleChannelsExactly)
{
    qx::Fir a, b, singleA, singleB;
    for (auto* f : { &a, &b, &singleA, &singleB })
        f->design (48000.0, 150.0, 2400);

    // Different signals and levels, so swapped or mixed channels would show.
    const auto left = qx::test::whiteNoise (6000, 1.0f, 3);
    const auto right = qx::test::whiteNoise (6000, 0.5f, 4);

    for (size_t t = 0; t < left.size(); ++t)
    {
        float ya = 0.0f, yb = 0.0f;
        qx::Fir::processPair (a, b, left[t], right[t], ya, yb);
        ASSERT_EQ (ya, singleA.process (left[t])) << "at " << t;
        ASSERT_EQ (yb, singleB.process (right[t])) << "at " << t;
    }
}

TEST (Fir, SkippingSilenceIsRunningZeros)
{
    // Once the last getMemory() inputs were zeros, skipSilence (k) must leave the
    // filter where k zeros would: the music that follows comes out bit for bit the
    // same. Both forms, and skips inside a block, across blocks and around the ring
    // of spectra many times over.
    struct Row
    {
        int taps;
        qx::Fir::Method method;
    };

    for (const Row row : { Row { 193, qx::Fir::Method::direct }, Row { 2401, qx::Fir::Method::partitioned } })
    {
        for (const int skip : { 1, 63, 128, 1000, 2401 + 77, 1000003 })
        {
            SCOPED_TRACE (testing::Message() << row.taps << " taps, skipping " << skip);
            qx::Fir skipping, running;
            for (auto* f : { &skipping, &running })
                f->design (48000.0, 150.0, row.taps, row.method);

            // An odd length, so the silence starts off any even block boundary.
            const auto before = qx::test::whiteNoise (3001, 1.0f, 7);
            const auto after = qx::test::whiteNoise (6000, 1.0f, 8);

            for (const float x : before)
                ASSERT_EQ (skipping.process (x), running.process (x));
            // This meets skipSilence's precondition: the noise has to leave the memory before any
            // zeros may be skipped.
            for (int t = 0; t < skipping.getMemory(); ++t)
                ASSERT_EQ (skipping.process (0.0f), running.process (0.0f));

            skipping.skipSilence (skip);
            // The reference really runs the zeros, which keeps both filters at the same position
            // for the comparison below.
            for (int t = 0; t < skip; ++t)
                ASSERT_EQ (running.process (0.0f), 0.0f) << "a zero in gave something out at " << t;

            for (size_t t = 0; t < after.size(); ++t)
                ASSERT_EQ (skipping.process (after[t]), running.process (after[t])) << "at " << t;
        }
    }
}

TEST (Fir, ClearZeroesTheHistoryAndKeepsTheDesign)
{
    qx::Fir fir;
    fir.design (48000.0, 4000.0, 192);
    const auto before = impulseResponse (fir);

    // 500 ones overfill the 193 taps, so any left behind by clear would raise the second response.
    for (int t = 0; t < 500; ++t)
        fir.process (1.0f);

    fir.clear();
    EXPECT_EQ (impulseResponse (fir), before);
}

} // namespace
