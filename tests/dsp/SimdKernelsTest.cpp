#include "FastDecibels.h"
#include "LimiterEngine.h"
#include "SimdKernels.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
using qx::simd::Level;

/** Every kernel level this CPU can run: the portable one, and AVX2 and AVX-512
    where supported. */
std::vector<Level> levels()
{
    std::vector<Level> all { Level::generic };
    for (const Level level : { Level::avx2, Level::avx512 })
        if (qx::simd::bestLevel() >= level)
            all.push_back (level);
    return all;
}

const char* nameOf (Level level)
{
    switch (level)
    {
        case Level::avx512:
            return "avx512";
        case Level::avx2:
            return "avx2";
        case Level::generic:
            break;
    }
    return "generic";
}

/** Forces a level for one scope and restores the level found on entry (which
    a whole-run override, see SimdLevelFromEnvironment.cpp, may have set). */
struct ScopedLevel
{
    Level saved = qx::simd::activeLevel();
    explicit ScopedLevel (Level level) { qx::simd::forceLevel (level); }
    ~ScopedLevel() { qx::simd::forceLevel (saved); }
};

TEST (SimdKernels, DispatchCanBeForcedAndReset)
{
    const Level entry = qx::simd::activeLevel();
    {
        ScopedLevel generic (Level::generic);
        EXPECT_EQ (qx::simd::activeLevel(), Level::generic);

        // A level the CPU lacks cannot be forced: asking for the highest gets the best.
        qx::simd::forceLevel (Level::avx512);
        EXPECT_EQ (qx::simd::activeLevel(), qx::simd::bestLevel());

        for (const Level level : levels())
        {
            qx::simd::forceLevel (level);
            EXPECT_EQ (qx::simd::activeLevel(), level) << nameOf (level);
        }

        qx::simd::resetLevel();
        EXPECT_EQ (qx::simd::activeLevel(), qx::simd::bestLevel());
    }
    EXPECT_EQ (qx::simd::activeLevel(), entry);

#if defined(__x86_64__) || defined(_M_X64)
    std::cout << "[ info     ] best kernel level on this CPU: " << nameOf (qx::simd::bestLevel()) << ", running on: " << nameOf (entry) << "\n";
#endif
}

TEST (SimdKernels, DotProductsAgreeWithADoubleSumOnEveryLevel)
{
    // Odd and even lengths, the vector tails, and the engine's filter lengths.
    constexpr int kLengths[] = { 0, 1, 2, 7, 8, 9, 31, 32, 33, 63, 127, 193, 255, 2400, 2401, 9601 };
    const auto a = qx::test::whiteNoise (9700, 1.0f, 21);
    const auto b = qx::test::whiteNoise (9700, 1.0f, 22);

    for (const Level level : levels())
    {
        ScopedLevel scoped (level);

        for (const int n : kLengths)
        {
            // Misaligned starts as the FIR windows have them.
            for (const int offset : { 0, 3 })
            {
                SCOPED_TRACE (testing::Message() << nameOf (level) << ", " << n << " taps, offset " << offset);
                const float* pa = a.data() + offset;
                const float* pb = b.data() + 2 * offset + 1;

                double exact = 0.0;
                double magnitude = 0.0;
                for (int k = 0; k < n; ++k)
                {
                    exact += static_cast<double> (pa[k]) * pb[k];
                    magnitude += std::abs (static_cast<double> (pa[k]) * pb[k]);
                }

                // Every level sums in at least eight lanes: a lane's rounding
                // error is at most its term count times 2^-24 of the magnitude.
                const double bound = (n / 8.0 + 16.0) * 0x1p-24 * magnitude;
                const float y = qx::simd::dot (pa, pb, n);
                EXPECT_NEAR (y, exact, bound);

                // Two windows against shared coefficients: each exactly its own dot.
                float y0 = 0.0f, y1 = 0.0f;
                qx::simd::dotPair (pa, pb, pb + 5, n, &y0, &y1);
                EXPECT_EQ (y0, y);
                EXPECT_EQ (y1, qx::simd::dot (pa, pb + 5, n));
            }
        }
    }
}

TEST (SimdKernels, LevelsDifferOnlyByRounding)
{
    if (levels().size() < 2)
        GTEST_SKIP() << "only the portable kernels run on this CPU";

    const auto a = qx::test::whiteNoise (2401, 1.0f, 23);
    const auto b = qx::test::whiteNoise (2401, 1.0f, 24);
    float generic = 0.0f, avx2 = 0.0f;
    {
        ScopedLevel scoped (Level::generic);
        generic = qx::simd::dot (a.data(), b.data(), 2401);
    }
    {
        ScopedLevel scoped (Level::avx2);
        avx2 = qx::simd::dot (a.data(), b.data(), 2401);
    }
    EXPECT_NEAR (generic, avx2, 1.0e-4); // the terms add up to about 1e3 in magnitude

    // AVX-512 keeps the AVX2 sums, so the band split and its figures stay as they are.
    if (qx::simd::bestLevel() >= Level::avx512)
    {
        ScopedLevel scoped (Level::avx512);
        EXPECT_EQ (qx::simd::dot (a.data(), b.data(), 2401), avx2);
    }
}

TEST (SimdKernels, ComplexMultiplyAccumulate)
{
    constexpr int kN = 37; // a vector body and a tail
    const auto xr = qx::test::whiteNoise (kN, 1.0f, 31), xi = qx::test::whiteNoise (kN, 1.0f, 32);
    const auto hr = qx::test::whiteNoise (kN, 1.0f, 33), hi = qx::test::whiteNoise (kN, 1.0f, 34);
    const auto startRe = qx::test::whiteNoise (kN, 1.0f, 35), startIm = qx::test::whiteNoise (kN, 1.0f, 36);

    for (const Level level : levels())
    {
        SCOPED_TRACE (nameOf (level));
        ScopedLevel scoped (level);
        auto re = startRe, im = startIm;
        qx::simd::complexMultiplyAccumulate (re.data(), im.data(), xr.data(), xi.data(), hr.data(), hi.data(), kN);

        for (size_t i = 0; i < kN; ++i)
        {
            const double expectRe = startRe[i] + double (xr[i]) * hr[i] - double (xi[i]) * hi[i];
            const double expectIm = startIm[i] + double (xr[i]) * hi[i] + double (xi[i]) * hr[i];
            ASSERT_NEAR (re[i], expectRe, 4.0e-7) << "bin " << i;
            ASSERT_NEAR (im[i], expectIm, 4.0e-7) << "bin " << i;
        }
    }
}

//==============================================================================
TEST (FastDecibels, BitIdenticalToTheReferenceConversions)
{
    qx::test::Random rng (41);
    long ambiguous = 0;

    for (int i = 0; i < 2000000; ++i)
    {
        // Reductions as the followers hold them (0.001 to 1000 dB, log-spread),
        // and gains from the deepest to unity.
        const auto reduction = static_cast<float> (0.001 * std::pow (10.0, 6.0 * rng.uniform()));
        const auto gain = static_cast<float> (std::pow (10.0, -6.0 * rng.uniform()));

        ASSERT_EQ (qx::decibelsToGainFast (-reduction), qx::decibelsToGain (-reduction)) << std::hexfloat << reduction;
        ASSERT_EQ (qx::gainToDecibelsFast (gain), qx::gainToDecibels (gain)) << std::hexfloat << gain;

        if (! qx::fastdb::narrowsUnambiguously (std::exp2 ((-reduction / 20.0) * 3.32192809488736234787)))
            ++ambiguous;
    }

    // The fallback did run (about one value in 30,000 needs it) and agreed.
    EXPECT_GT (ambiguous, 10);

    // Edges: unity, the float neighbours of 1, zero, out of range, not a number.
    for (const float g : { 1.0f, std::nextafter (1.0f, 0.0f), std::nextafter (1.0f, 2.0f), 1.0e-30f, 1.0e-40f, 3.0e38f })
    {
        EXPECT_EQ (qx::gainToDecibelsFast (g), qx::gainToDecibels (g)) << g;
    }
    EXPECT_EQ (qx::gainToDecibelsFast (0.0), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE (std::isnan (qx::gainToDecibelsFast (-1.0)));
    for (const double db : { 0.0, -0.001, -6.0205999, -760.0, -1000.0, -5000.0, 20.0 })
    {
        EXPECT_EQ (qx::decibelsToGainFast (db), qx::decibelsToGain (db)) << db;
    }
}

TEST (FastDecibels, BlockGainsMatchTheOneAtATimeConversionOnEveryLevel)
{
    // Reductions as the followers hold them, log-spread over 1e-4 ... 2000 dB (past
    // the range where the power is computed at all), runs of equal values, the
    // threshold and its float neighbours, zero, negatives and exact ratios, in
    // block lengths that leave partial vectors.
    qx::test::Random rng (43);
    std::vector<float> reductions;
    for (int i = 0; i < 400000; ++i)
        reductions.push_back (static_cast<float> (1.0e-4 * std::pow (10.0, 7.3 * rng.uniform())));
    for (const float r : { 0.0f, -1.0f, 0.001f, std::nextafter (0.001f, 0.0f), std::nextafter (0.001f, 1.0f), 6.0206f,
                           6.0206f, 6.0206f, 20.0f, 1000.0f, 1280.0f, std::nextafter (1280.0f, 2000.0f), 1500.0f })
        reductions.push_back (r);

    for (const Level level : levels())
    {
        SCOPED_TRACE (nameOf (level));
        ScopedLevel scoped (level);
        std::vector<float> gains (reductions.size(), -1.0f);

        for (size_t start = 0, n = 1; start < reductions.size(); start += n, n = n % 203 + 1)
            qx::reductionsToGains (reductions.data() + start, gains.data() + start,
                                   static_cast<int> (std::min (n, reductions.size() - start)), 0.001f);

        for (size_t i = 0; i < reductions.size(); ++i)
        {
            const float r = reductions[i];
            const float expected = r > 0.001f ? qx::decibelsToGainFast (-r) : 1.0f;
            ASSERT_EQ (gains[i], expected) << std::hexfloat << r;
        }
    }
}

TEST (FastDecibels, HalfwayPointsAreRecognised)
{
    // 1 + 2^-24 lies exactly halfway between two floats; so do its near neighbours
    // within the margin, while a float itself is as unambiguous as can be.
    EXPECT_FALSE (qx::fastdb::narrowsUnambiguously (1.0 + 0x1p-24));
    EXPECT_FALSE (qx::fastdb::narrowsUnambiguously (1.0 + 0x1p-24 + 0x1p-45));
    EXPECT_FALSE (qx::fastdb::narrowsUnambiguously (-(1.0 + 0x1p-24)));
    EXPECT_TRUE (qx::fastdb::narrowsUnambiguously (1.0));
    EXPECT_TRUE (qx::fastdb::narrowsUnambiguously (1.0 + 0x1p-26));
    EXPECT_FALSE (qx::fastdb::narrowsUnambiguously (1.0e-39)); // subnormal as a float
    EXPECT_FALSE (qx::fastdb::narrowsUnambiguously (0.0));
}

//==============================================================================
TEST (SimdKernels, EngineAgreesAcrossLevelsAndKeepsTheCeiling)
{
    if (levels().size() < 2)
        GTEST_SKIP() << "only the portable kernels run on this CPU";

    const auto left = qx::test::musicLike (24000, 48000.0, 4.0f, 51);
    const auto right = qx::test::musicLike (24000, 48000.0, 3.0f, 52);
    const auto params = qx::Engine::makeParams (-1.0f, 40.0f, false, 48000.0);

    const auto all = levels();

    for (const bool truePeak : { false, true })
    {
        SCOPED_TRACE (truePeak ? "multiband, true peak" : "multiband");
        std::vector<std::vector<float>> out (all.size());

        for (size_t l = 0; l < all.size(); ++l)
        {
            ScopedLevel scoped (all[l]);
            qx::Engine engine;
            engine.prepare (48000.0);
            engine.configure (2, truePeak);

            for (size_t i = 0; i < left.size(); ++i)
            {
                float frame[2] = { left[i], right[i] };
                engine.process (frame, 2, params);
                out[l].push_back (frame[0]);
                out[l].push_back (frame[1]);
            }
        }

        for (size_t l = 1; l < all.size(); ++l)
        {
            SCOPED_TRACE (nameOf (all[l]));
            float largest = 0.0f;
            for (size_t i = 0; i < out[0].size(); ++i)
            {
                ASSERT_LE (std::abs (out[0][i]), params.ceiling);
                ASSERT_LE (std::abs (out[l][i]), params.ceiling);
                largest = std::max (largest, std::abs (out[0][i] - out[l][i]));
            }

            // Rounding differences in the split move the limiter's gain by a hair.
            EXPECT_LT (largest, 1.0e-4f);
        }

        // Above AVX2 the results are the same to the bit (the same sums, the same
        // gains, the same true-peak estimates).
        for (size_t l = 2; l < all.size(); ++l)
            EXPECT_EQ (out[l], out[1]) << nameOf (all[l]);
    }
}

} // namespace
