#include "Dither.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace
{

TEST (Dither, GeneratorIsTheClassicLcg)
{
    // The published sequence of x' = 1664525 x + 1013904223 (mod 2^32) from 0.
    constexpr std::uint32_t kStates[] = { 0x3C6EF35Fu, 0x47502932u, 0xD1CCF6E9u, 0xAAF95334u, 0x6252E503u };

    qx::Dither d;
    for (const auto expected : kStates)
    {
        const float u = d.nextUniform();
        EXPECT_EQ (d.state, expected);
        EXPECT_EQ (u, static_cast<float> (expected >> 8) / 16777216.0f); // top 24 bits over 2^24
        EXPECT_GE (u, 0.0f);
        EXPECT_LT (u, 1.0f);
    }
}

struct Depth
{
    const char* name;
    float step;
};

constexpr Depth kDepths[] = { { "16 bit", 0x1p-15f }, { "24 bit", 0x1p-23f } };

TEST (Dither, OutputIsAlwaysAMultipleOfTheStep)
{
    for (const auto& depth : kDepths)
    {
        SCOPED_TRACE (depth.name);
        qx::Dither d { 0x01234567u };
        qx::test::Random rng (1);

        for (int i = 0; i < 100000; ++i)
        {
            const float y = rng.bipolar();
            const float q = d.process (y, depth.step);
            const float units = q / depth.step;
            ASSERT_EQ (units, std::trunc (units)) << "input " << y;
            ASSERT_LE (std::abs (q - y), 1.5f * depth.step) << "input " << y;
        }
    }
}

TEST (Dither, ErrorIsUnbiasedTriangularNoise)
{
    // Rounding after adding TPDF noise of two steps' width: the error has
    // mean 0 and variance step^2 / 12 + step^2 / 6 = step^2 / 4, whatever the signal.
    for (const auto& depth : kDepths)
    {
        SCOPED_TRACE (depth.name);
        qx::Dither d { 0x089ABCDEu };
        qx::test::Random rng (2);
        constexpr int kCount = 400000;
        double sum = 0.0, sumSquares = 0.0;

        for (int i = 0; i < kCount; ++i)
        {
            // Small signals, so y / step is exact in float at either depth.
            const float y = rng.bipolar() * 0x1p-9f;
            const double e = (static_cast<double> (d.process (y, depth.step)) - y) / depth.step;
            sum += e;
            sumSquares += e * e;
        }

        EXPECT_NEAR (sum / kCount, 0.0, 0.005);
        EXPECT_NEAR (sumSquares / kCount, 0.25, 0.005);
    }
}

TEST (Dither, SilenceBecomesAtMostOneStep)
{
    qx::Dither d { 0x01234567u };
    int nonZero = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const float q = d.process (0.0f, 0x1p-15f);
        ASSERT_TRUE (q == 0.0f || q == 0x1p-15f || q == -0x1p-15f) << q;
        nonZero += q != 0.0f;
    }
    // P(|u1 - u2| >= 1/2) = 1/4.
    EXPECT_NEAR (nonZero / 10000.0, 0.25, 0.02);
}

} // namespace
