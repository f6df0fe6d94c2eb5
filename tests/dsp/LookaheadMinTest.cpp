#include "LookaheadMin.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace
{

/** Straightforward reference: the minimum of the inputs of the last `window`
    samples (those seen so far at the start), then the mean of the last
    `window` minima, with unity before the first input. */
class NaiveLook
{
public:
    explicit NaiveLook (int w) : window (w), minima (static_cast<size_t> (w), 1.0) {}

    double process (float x)
    {
        inputs.push_back (x);
        if (static_cast<int> (inputs.size()) > window)
            inputs.pop_front();

        minima.push_back (*std::min_element (inputs.begin(), inputs.end()));
        minima.pop_front();

        double total = 0.0;
        for (const double m : minima)
            total += m;
        return total / window;
    }

private:
    int window;
    std::deque<float> inputs;
    std::deque<double> minima;
};

TEST (LookaheadMin, WindowIsAtLeastTwo)
{
    struct Case
    {
        int requested, expected;
    };
    constexpr Case kCases[] = { { -5, 2 }, { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 72, 72 } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.requested);
        qx::LookaheadMin look;
        look.reset (c.requested);
        EXPECT_EQ (look.getWindow(), c.expected);
    }
}

TEST (LookaheadMin, SingleDipGivesATriangle)
{
    struct Case
    {
        int window;
        float depth;
    };

    // 0.5 and 0.25 are exact in every step; 0.2512 (-12 dB) and 0.0631 (-24 dB) are not.
    constexpr Case kCases[] = { { 2, 0.5f },     { 4, 0.25f },     { 72, 0.5f },      { 72, 0.2512f },
                                { 72, 0.0631f }, { 480, 0.25f },   { 480, 0.0631f },  { 144, 0.001f } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (testing::Message() << "window " << c.window << ", depth " << c.depth);
        qx::LookaheadMin look;
        look.reset (c.window);

        const int w = c.window;
        const int dipAt = 3 * w + 5; // not on a window boundary
        const double g = c.depth;

        for (int t = 0; t < dipAt + 4 * w; ++t)
        {
            const float y = look.process (t == dipAt ? c.depth : 1.0f);

            // Analytic triangle: the minima are g for w samples from the dip on.
            double expected = 1.0;
            const int j = t - dipAt;
            if (j >= 0 && j < w)
                expected = 1.0 - (j + 1) * (1.0 - g) / w;
            else if (j >= w && j < 2 * w)
                expected = 1.0 - (2 * w - 1 - j) * (1.0 - g) / w;

            ASSERT_NEAR (y, expected, 4.0e-7) << "at " << j << " samples from the dip";

            if (j < 0)
            {
                ASSERT_EQ (y, 1.0f);
            }
        }
    }
}

TEST (LookaheadMin, DeepestPointIsExactForExactSteps)
{
    for (const int w : { 2, 72, 480 })
    {
        SCOPED_TRACE (w);
        qx::LookaheadMin look;
        look.reset (w);
        std::vector<float> out;
        for (int t = 0; t < 3 * w; ++t)
            out.push_back (look.process (t == w ? 0.5f : 1.0f));

        EXPECT_EQ (out[static_cast<size_t> (w + w - 1)], 0.5f); // window - 1 samples after the dip
        EXPECT_LT (out[static_cast<size_t> (w)], 1.0f);           // starts falling with the dip
        EXPECT_EQ (out[static_cast<size_t> (w - 1)], 1.0f);
        EXPECT_EQ (out[static_cast<size_t> (3 * w - 1)], 1.0f);  // back at 1 a window later
    }
}

TEST (LookaheadMin, MatchesNaiveReferenceOnRandomGains)
{
    for (const int w : { 2, 3, 72, 480 })
    {
        SCOPED_TRACE (w);
        qx::LookaheadMin look;
        look.reset (w);
        NaiveLook naive (w);
        qx::test::Random rng (static_cast<std::uint64_t> (w));

        float x = 1.0f;
        for (int t = 0; t < 30000; ++t)
        {
            // Held values with occasional jumps, so both rising and falling runs occur.
            if (rng.uniform() < 0.05)
                x = static_cast<float> (0.05 + 0.95 * rng.uniform());

            const float y = look.process (x);
            ASSERT_NEAR (y, naive.process (x), 1.0e-6) << "at sample " << t;
        }
    }
}

TEST (LookaheadMin, BlocksMatchOneSampleAtATime)
{
    for (const int w : { 2, 72, 480, 1920, 5000 })
    {
        SCOPED_TRACE (w);
        qx::LookaheadMin block, single;
        block.reset (w);
        single.reset (w);
        qx::test::Random rng (static_cast<std::uint64_t> (w) + 7);
        float x = 1.0f;

        for (int round = 0; round < 300; ++round)
        {
            const int n = static_cast<int> (rng.uniform() * 150.0); // 0 ... 149, across the internal steps
            std::vector<float> gains (static_cast<size_t> (n));
            // Mostly gains the window can add up as exact integers, with stretches of
            // tiny ones (below 2^-16) where it must keep to the in-order double sums,
            // and the changes between the two.
            for (auto& g : gains)
            {
                if (rng.uniform() < 0.05)
                {
                    const double u = rng.uniform();
                    x = static_cast<float> (u < 0.03 ? 1.0e-9 * rng.uniform() : (u < 0.06 ? 0x1p-16 : 0.05 + 0.95 * rng.uniform()));
                }
                g = x;
            }

            std::vector<float> expected;
            for (const float g : gains)
                expected.push_back (single.process (g));

            block.processBlock (gains.data(), n);
            ASSERT_EQ (gains, expected) << "round " << round;
        }
    }
}

TEST (LookaheadMin, RunningSumIsExactlyTheSpecifiedArithmetic)
{
    // The window's arithmetic written out plainly: the running sum in double,
    // moved by the float difference of the minimum coming in and the one going
    // out, and replaced every `window` samples by the in-order double sum of
    // the window's minima. The window must reproduce it bit for bit, with gains
    // both far from zero (where the rebuild may add in any order) and tiny
    // (where it may not), including the change between the two.
    for (const int w : { 2, 3, 72, 480, 1920 })
    {
        SCOPED_TRACE (w);
        qx::LookaheadMin look;
        look.reset (w);
        qx::test::Random rng (static_cast<std::uint64_t> (w) + 3);

        std::deque<float> inputs;
        std::vector<float> minima (static_cast<size_t> (w), 1.0f);
        size_t oldest = 0;
        double sum = w;
        float x = 1.0f;

        for (int t = 0; t < 40 * w + 5000; ++t)
        {
            if (rng.uniform() < 0.05)
            {
                const double u = rng.uniform();
                x = static_cast<float> (u < 0.1 ? 1.0e-12 * rng.uniform() : (u < 0.2 ? 1.0e-5 * rng.uniform() : (u < 0.3 ? 0x1p-16 : 0.05 + 0.95 * rng.uniform())));
            }

            inputs.push_back (x);
            if (static_cast<int> (inputs.size()) > w)
                inputs.pop_front();
            const float m = *std::min_element (inputs.begin(), inputs.end());

            sum += m - minima[oldest];
            minima[oldest] = m;
            if (++oldest == minima.size())
            {
                oldest = 0;
                sum = 0.0;
                for (const float v : minima)
                    sum += v;
            }

            ASSERT_EQ (look.process (x), static_cast<float> (sum / w)) << "at sample " << t;
        }
    }
}

TEST (LookaheadMin, SkippingUnityIsRunningOnes)
{
    // The engine skips a window that holds only unity while its gains stay 1.
    // Against a window that runs every one of those ones: the same outputs, before,
    // during and after, with dips between runs of ones of every length, including
    // runs that end just before the window is at unity again.
    for (const int w : { 2, 72, 480 })
    {
        SCOPED_TRACE (w);
        qx::LookaheadMin skipping, running;
        skipping.reset (w);
        running.reset (w);
        qx::test::Random rng (static_cast<std::uint64_t> (w) + 11);
        int skipped = 0;

        for (int round = 0; round < 400; ++round)
        {
            const int n = static_cast<int> (rng.uniform() * 150.0);
            const bool dips = rng.uniform() < 0.3;
            std::vector<float> gains (static_cast<size_t> (n), 1.0f);
            if (dips)
                for (auto& g : gains)
                    g = rng.uniform() < 0.2 ? static_cast<float> (0.05 + 0.95 * rng.uniform()) : 1.0f;

            std::vector<float> expected = gains;
            running.processBlock (expected.data(), n);

            if (! dips && skipping.isAtUnity())
            {
                skipping.skipUnity (n);
                ASSERT_TRUE (std::all_of (expected.begin(), expected.end(), [] (float g) { return g == 1.0f; })) << "round " << round;
                skipped += n;
            }
            else
            {
                skipping.processBlock (gains.data(), n);
                ASSERT_EQ (gains, expected) << "round " << round;
            }

            ASSERT_EQ (skipping.isAtUnity(), running.isAtUnity()) << "round " << round;
        }

        EXPECT_GT (skipped, 1000); // the case under test did come up

        // Whatever follows a skip comes out as if every one had been run.
        for (int t = 0; t < 4 * w; ++t)
        {
            const float x = t % 7 == 0 ? 0.3f : 1.0f;
            ASSERT_EQ (skipping.process (x), running.process (x)) << "at " << t;
        }
    }

    // Just after a dip, and until 2 windows of ones have gone through, it is not.
    qx::LookaheadMin look;
    look.reset (8);
    EXPECT_TRUE (look.isAtUnity());
    look.process (0.5f);
    for (int t = 0; t < 15; ++t)
    {
        EXPECT_FALSE (look.isAtUnity()) << t;
        look.process (1.0f);
    }
    EXPECT_TRUE (look.isAtUnity());
}

TEST (LookaheadMin, LongSkipsThenDips)
{
    // Skips of hours of unity, ending anywhere within a stretch of the window;
    // the dips that follow must come and go on time (the naive reference has no
    // positions to get wrong).
    constexpr int kWindow = 64;
    for (const int lead : { 1, 63, 64, 65, 200 })
    {
        SCOPED_TRACE (lead);
        qx::LookaheadMin look;
        look.reset (kWindow);
        look.process (0.5f);
        for (int t = 0; t < 2 * kWindow; ++t)
            look.process (1.0f);
        ASSERT_TRUE (look.isAtUnity());

        look.skipUnity ((1 << 29) - lead);
        for (int i = 0; i < 5; ++i)
            look.skipUnity (64);

        NaiveLook naive (kWindow);
        qx::test::Random rng (31);
        for (int t = 0; t < 8 * kWindow; ++t)
        {
            const float x = rng.uniform() < 0.1 ? static_cast<float> (0.1 + 0.8 * rng.uniform()) : 1.0f;
            ASSERT_NEAR (look.process (x), naive.process (x), 1.0e-6) << "at " << t;
        }
    }
}

TEST (LookaheadMin, ResetForgetsEverything)
{
    qx::LookaheadMin look;
    look.reset (16);
    for (int t = 0; t < 100; ++t)
        look.process (0.1f);

    look.reset (16);
    for (int t = 0; t < 40; ++t)
        ASSERT_EQ (look.process (1.0f), 1.0f);
}

} // namespace
