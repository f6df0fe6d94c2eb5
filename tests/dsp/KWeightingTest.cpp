#include "Ebur128Oracle.h"
#include "KWeighting.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace
{

double kWeightedLufs (const std::vector<float>& x, double sampleRate, size_t skip)
{
    qx::KWeighting k;
    k.design (sampleRate);
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double z = k.process (x[i]);
        if (i >= skip)
            sum += z * z;
    }
    return -0.691 + 10.0 * std::log10 (sum / static_cast<double> (x.size() - skip));
}

TEST (KWeighting, DefaultBiquadPassesThrough)
{
    qx::Biquad b;
    for (const float x : { 1.0f, -0.25f, 0.0f, 3.0f })
        EXPECT_EQ (b.process (x), x);
}

TEST (KWeighting, CoefficientsAt48kMatchTheStandardsTable)
{
    // ITU-R BS.1770-4, tables 1 and 2 (48 kHz).
    qx::KWeighting k;
    k.design (48000.0);
    const auto& s = k.getShelf();
    const auto& h = k.getHighPass();

    EXPECT_NEAR (s.b0, 1.53512485958697, 2.0e-6);
    EXPECT_NEAR (s.b1, -2.69169618940638, 2.0e-6);
    EXPECT_NEAR (s.b2, 1.19839281085285, 2.0e-6);
    EXPECT_NEAR (s.a1, -1.69065929318241, 2.0e-6);
    EXPECT_NEAR (s.a2, 0.73248077421585, 2.0e-6);

    EXPECT_EQ (h.b0, 1.0f);
    EXPECT_EQ (h.b1, -2.0f);
    EXPECT_EQ (h.b2, 1.0f);
    EXPECT_NEAR (h.a1, -1.99004745483398, 2.0e-6);
    EXPECT_NEAR (h.a2, 0.99007225036621, 2.0e-6);
}

TEST (KWeighting, FullScale997HzSineReadsMinus3Point01Lufs)
{
    // The standard's calibration point holds at the rates its coefficients
    // were given for; at higher rates the recomputed filters drift slightly
    // (bilinear warping of the shelf), exactly as libebur128's do.
    struct Case
    {
        double rate;
        bool calibrated;
    };
    constexpr Case kCases[] = { { 44100.0, true }, { 48000.0, true }, { 88200.0, false }, { 96000.0, false } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.rate);
        const auto x = qx::test::sine (static_cast<int> (c.rate * 5), 997.0, c.rate, 1.0f);
        const double lufs = kWeightedLufs (x, c.rate, static_cast<size_t> (c.rate / 2));

        if (c.calibrated)
        {
            EXPECT_NEAR (lufs, -3.01, 0.01);
        }
        EXPECT_NEAR (lufs, qx::test::ebur128Integrated (x, nullptr, c.rate), 0.01);
    }
}

TEST (KWeighting, AgreesWithLibebur128OnProgramme)
{
    struct Case
    {
        const char* name;
        double rate;
        std::vector<float> (*make) (double rate);
    };

    const Case kCases[] = {
        { "white noise 48k", 48000.0, [] (double r) { return qx::test::whiteNoise (int (r * 6), 0.3f, 5); } },
        { "white noise 44.1k", 44100.0, [] (double r) { return qx::test::whiteNoise (int (r * 6), 0.3f, 6); } },
        { "music 48k", 48000.0, [] (double r) { return qx::test::musicLike (int (r * 6), r, 0.5f, 7); } },
        { "music 96k", 96000.0, [] (double r) { return qx::test::musicLike (int (r * 6), r, 0.5f, 8); } },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.name);
        const auto x = c.make (c.rate);
        // Stationary enough that gating keeps every block; the plain mean square must agree.
        EXPECT_NEAR (kWeightedLufs (x, c.rate, 0), qx::test::ebur128Integrated (x, nullptr, c.rate), 0.05);
    }
}

TEST (KWeighting, ClearRestartsFromSilence)
{
    qx::KWeighting a, b;
    a.design (48000.0);
    b.design (48000.0);

    for (int i = 0; i < 1000; ++i)
        a.process (0.9f);

    a.clear();
    const auto x = qx::test::whiteNoise (500, 1.0f, 2);
    for (const float v : x)
        ASSERT_EQ (a.process (v), b.process (v));
}

TEST (KWeighting, GroupsOfFourFollowTheFilter)
{
    // The loudness meter filters four samples at a time in state-space form, whose
    // float rounding differs from the sample-by-sample filter's (the 38 Hz high-pass
    // has poles close to 1, which the four-step matrices raise to the fourth power).
    // Against the plain filter, at the rates the plug-in runs at, through music,
    // noise, a silent stretch and a clear(): every output within 0.2 % of full
    // scale, and the power within 0.01 dB (the meter shows 0.1 LU); silence into a
    // clear filter stays exactly silent.
    for (const double rate : { 44100.0, 48000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        qx::KWeighting plain;
        qx::KWeightingGroups groups;
        plain.design (rate);
        groups.design (rate);
        EXPECT_TRUE (groups.isClear());

        auto x = qx::test::musicLike (8000, rate, 0.8f, 5);
        const auto noise = qx::test::whiteNoise (2000, 0.5f, 6);
        std::copy (noise.begin(), noise.end(), x.begin() + 4000);
        std::fill (x.begin() + 2000, x.begin() + 2400, 0.0f);
        double largest = 0.0, plainPower = 0.0, groupPower = 0.0;

        for (size_t i = 0; i + 4 <= x.size(); i += 4)
        {
            if (i == 6000)
            {
                plain.clear();
                groups.clear();
                ASSERT_TRUE (groups.isClear());
            }

            const auto z = groups.process (x.data() + i);
            for (size_t k = 0; k < 4; ++k)
            {
                const double expected = plain.process (x[i + k]);
                largest = std::max (largest, std::abs (static_cast<double> (z[k]) - expected));
                plainPower += expected * expected;
                groupPower += static_cast<double> (z[k]) * z[k];
            }
        }

        EXPECT_LT (largest, 2.0e-3);
        EXPECT_NEAR (10.0 * std::log10 (groupPower / plainPower), 0.0, 0.01);
        EXPECT_FALSE (groups.isClear());

        qx::KWeightingGroups silent;
        silent.design (rate);
        const std::array<float, 4> zeros {};
        for (int g = 0; g < 100; ++g)
        {
            const auto z = silent.process (zeros.data());
            ASSERT_TRUE (z[0] == 0.0f && z[1] == 0.0f && z[2] == 0.0f && z[3] == 0.0f);
        }
        EXPECT_TRUE (silent.isClear());
    }
}

} // namespace
