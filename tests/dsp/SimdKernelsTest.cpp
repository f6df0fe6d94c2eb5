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
TEST (FastDecibels, FloatLogAndPowerStayWithinFloatSteps)
{
    // The engine's dB conversions: log2Float over gains from the deepest the engine
    // reports (-100 dB) to unity and over peaks up to 60 dB over a ceiling, and
    // exp2Float over reductions from 0.001 to 1000 dB, against double precision.
    // Errors in dB, relative to the value (at least 1 dB): within 1e-6, so a 20 dB
    // reduction is within 2e-5 dB, far inside the 0.005 dB the gains may move.
    qx::test::Random rng (41);
    double worstLog = 0.0, worstPower = 0.0;

    for (int i = 0; i < 1000000; ++i)
    {
        const auto gain = static_cast<float> (std::pow (10.0, -5.0 * rng.uniform()));
        const auto ratio = static_cast<float> (std::pow (10.0, 3.0 * rng.uniform()));
        for (const float x : { gain, ratio })
        {
            const double exact = 20.0 * std::log10 (static_cast<double> (x));
            const double error = std::abs (qx::kDecibelsPerOctaveF * qx::log2Float (x) - exact);
            worstLog = std::max (worstLog, error / std::max (1.0, std::abs (exact)));
        }

        const auto reduction = static_cast<float> (0.001 * std::pow (10.0, 6.0 * rng.uniform()));
        const double power = qx::exp2Float (-qx::kOctavesPerDecibelF * reduction);
        if (reduction < 700.0f) // powers a normal float holds
        {
            const double error = std::abs (20.0 * std::log10 (power) + reduction);
            worstPower = std::max (worstPower, error / std::max (1.0, static_cast<double> (reduction)));
        }
    }

    EXPECT_LT (worstLog, 1.0e-6);
    EXPECT_LT (worstPower, 1.0e-6);

    // Exact where it matters: unity has no reduction, powers of two are exact.
    EXPECT_EQ (qx::log2Float (1.0f), 0.0f);
    EXPECT_EQ (qx::log2Float (0.5f), -1.0f);
    EXPECT_EQ (qx::log2Float (1024.0f), 10.0f);
    EXPECT_EQ (qx::exp2Float (0.0f), 1.0f);
    EXPECT_EQ (qx::exp2Float (-1.0f), 0.5f);
    EXPECT_EQ (qx::exp2Float (-20.0f), 0x1p-20f);

    // Far outside the range of powers a float holds, the power stays a normal float.
    EXPECT_GE (qx::exp2Float (-500.0f), 0x1p-127f);
    EXPECT_LE (qx::exp2Float (-500.0f), 0x1p-125f);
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
