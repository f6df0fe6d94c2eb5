/*
 * Sends known samples through a delay line and compares the outputs exactly, one by one. The first
 * two tests feed counting numbers, so an output's value tells which input frame it came from.
 * reset sets the length and empties the line, so it precedes the first sample in each test.
 */
#include "Delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{

TEST (Delay, DelaysByItsLengthAndPassesThroughAtZero)
{
    constexpr int kLengths[] = { -3, 0, 1, 2, 7, 480, 1846 };
    constexpr int kFrames = 4000;

    for (const int length : kLengths)
    {
        SCOPED_TRACE (length);
        qx::Delay delay;
        delay.reset (length);
        EXPECT_EQ (delay.getLength(), std::max (length, 0));

        const int expectedDelay = std::max (length, 0);

        for (int i = 0; i < kFrames; ++i)
        {
            // The input at frame i is i + 1, so 0 can only mean the line has not filled yet. At
            // length 7, frame 6 gives 0 and frame 7 gives 1.
            const float y = delay.process (static_cast<float> (i + 1));
            const float expected = i >= expectedDelay ? static_cast<float> (i + 1 - expectedDelay) : 0.0f;
            ASSERT_EQ (y, expected) << "at frame " << i;
        }
    }
}

TEST (Delay, BlocksMatchOneSampleAtATime)
{
    // Blocks shorter and longer than the line, crossing its wrap, and empty ones.
    for (const int length : { 0, 1, 5, 64 })
    {
        SCOPED_TRACE (length);
        qx::Delay block, single;
        block.reset (length);
        single.reset (length);
        float next = 1.0f;

        for (const int n : { 3, 0, 1, 64, 7, 130, 5, 2 })
        {
            std::vector<float> x (static_cast<size_t> (n));
            for (auto& v : x)
                v = next++;

            // Must be worked out before processBlock overwrites x. Neither delay is reset between
            // blocks, so an error in carried-over state shows up later.
            std::vector<float> expected;
            for (const float v : x)
                expected.push_back (single.process (v));

            block.processBlock (x.data(), n);
            ASSERT_EQ (x, expected) << "block of " << n;
        }
    }
}

TEST (Delay, ResetClearsTheLine)
{
    qx::Delay delay;
    delay.reset (5);
    for (int i = 0; i < 12; ++i)
        delay.process (1.0f);

    // The twelve ones have filled the longer line; one that survived would come out as 1 where 0
    // is required.
    delay.reset (3);
    EXPECT_EQ (delay.process (2.0f), 0.0f);
    EXPECT_EQ (delay.process (3.0f), 0.0f);
    EXPECT_EQ (delay.process (4.0f), 0.0f);
    EXPECT_EQ (delay.process (5.0f), 2.0f);
}

} // namespace
