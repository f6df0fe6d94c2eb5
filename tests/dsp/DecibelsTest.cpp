#include "Decibels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

TEST (Decibels, NearestIntRoundsHalvesToEven)
{
    struct Case
    {
        double x;
        int expected;
    };

    // Includes the lengths the limiter derives from common sample rates.
    constexpr Case kCases[] = {
        { 0.5, 0 },  { 1.5, 2 },  { 2.5, 2 },  { -0.5, 0 }, { -1.5, -2 }, { -2.5, -2 },
        { 0.49999999999999994, 0 }, { 2.5000000000000004, 3 }, { 4800.5, 4800 }, { 4801.5, 4802 },
        { 44100 * 1.5 / 1000, 66 }, { 0.004 * 44100, 176 }, { 0.05 * 44100, 2205 }, { 48000 / 120.0, 400 },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.x);
        EXPECT_EQ (qx::nearestInt (c.x), c.expected);
    }
}

TEST (Decibels, ConversionsHitExactRatios)
{
    struct Case
    {
        double decibels;
        float gain;
    };

    constexpr Case kCases[] = {
        { 0.0, 1.0f }, { 20.0, 10.0f }, { -20.0, 0.1f }, { -40.0, 0.01f }, { 40.0, 100.0f },
        { 6.020599913279624, 2.0f }, { -6.020599913279624, 0.5f },
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (c.decibels);
        EXPECT_EQ (qx::decibelsToGain (c.decibels), c.gain);
        EXPECT_NEAR (qx::gainToDecibels (c.gain), c.decibels, 1.0e-5);
    }

    EXPECT_EQ (qx::gainToDecibels (1.0), 0.0f);
    EXPECT_EQ (qx::gainToDecibels (0.0), -std::numeric_limits<float>::infinity());

    // A 2.0 peak measured in dB (narrowed to float) and turned back into a
    // gain must give exactly 0.5: this is what lets a 2x overshoot leave the
    // limiter at exactly the ceiling.
    EXPECT_EQ (qx::decibelsToGain (-qx::gainToDecibels (2.0)), 0.5f);
    EXPECT_EQ (qx::decibelsToGain (-qx::gainToDecibels (4.0)), 0.25f);
}

TEST (Decibels, OnePoleCoefHasTheRequestedTimeConstant)
{
    struct Case
    {
        double seconds;
        double sampleRate;
    };

    constexpr Case kCases[] = { { 0.040, 48000.0 }, { 0.150, 44100.0 }, { 0.005, 96000.0 },
                                { 0.001, 48000.0 }, { 0.320, 48000.0 }, { 2.4, 44100.0 } };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE (testing::Message() << c.seconds << " s at " << c.sampleRate << " Hz");
        const float coef = qx::onePoleCoef (c.seconds, c.sampleRate);
        ASSERT_GT (coef, 0.0f);
        ASSERT_LT (coef, 1.0f);

        // After one time constant a one-pole step response has 1/e left to go.
        // A float factor this close to 1 is good to half a step of 2^-24, an
        // error that grows with the number of samples it is raised to.
        const double samples = c.seconds * c.sampleRate;
        EXPECT_NEAR (samples * std::log (static_cast<double> (coef)), -1.0, samples * 0x1p-24 + 1.0e-6);
    }

    EXPECT_EQ (qx::onePoleCoef (0.0, 48000.0), 0.0f); // no smoothing at all
}

} // namespace
