#include "Ebur128Oracle.h"
#include "KWeighting.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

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

TEST (KWeighting, PairIsTwoChannelsBitForBit)
{
    // The loudness meter runs both channels' filters side by side; each lane must
    // give what its own filter gives, at the rates the plug-in runs at, across a
    // clear(), and with one lane silent (a mono stretch) while the other plays.
    for (const double rate : { 44100.0, 48000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        qx::KWeighting left, right;
        qx::KWeightingPair pair;
        left.design (rate);
        right.design (rate);
        pair.design (rate);
        EXPECT_TRUE (pair.isClear());

        const auto l = qx::test::musicLike (6000, rate, 0.8f, 5);
        const auto r = qx::test::whiteNoise (6000, 0.5f, 6);

        for (size_t i = 0; i < l.size(); ++i)
        {
            if (i == 4000)
            {
                left.clear();
                right.clear();
                pair.clear();
                ASSERT_TRUE (pair.isClear());
            }

            const float rv = i >= 2000 && i < 3000 ? 0.0f : r[i];
            const auto z = pair.process (qx::KWeightingPair::Lanes { l[i], rv, 0.0f, 0.0f });
            ASSERT_EQ (z[0], left.process (l[i])) << "at " << i;
            ASSERT_EQ (z[1], right.process (rv)) << "at " << i;
        }

        EXPECT_FALSE (pair.isClear());
    }
}

} // namespace
