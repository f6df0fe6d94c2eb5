#pragma once

// libebur128, used by the tests only, as an independent loudness meter.

#include <ebur128.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qx::test
{

/** Integrated (gated) loudness in LUFS of one or two channels, by libebur128. */
inline double ebur128Integrated (const std::vector<float>& left, const std::vector<float>* right, double sampleRate)
{
    const unsigned channels = right != nullptr ? 2u : 1u;
    ebur128_state* state = ebur128_init (channels, static_cast<unsigned long> (sampleRate), EBUR128_MODE_I);
    EXPECT_NE (state, nullptr);
    if (state == nullptr)
        return 0.0;

    std::vector<float> interleaved;
    interleaved.reserve (left.size() * channels);
    for (size_t i = 0; i < left.size(); ++i)
    {
        interleaved.push_back (left[i]);
        if (right != nullptr)
            interleaved.push_back ((*right)[i]);
    }

    EXPECT_EQ (ebur128_add_frames_float (state, interleaved.data(), left.size()), EBUR128_SUCCESS);
    double lufs = 0.0;
    EXPECT_EQ (ebur128_loudness_global (state, &lufs), EBUR128_SUCCESS);
    ebur128_destroy (&state);
    return lufs;
}

} // namespace qx::test

namespace qx::test
{

/** Largest true peak (linear) over one or two channels, by libebur128's own oversampler. */
inline double ebur128TruePeak (const std::vector<float>& left, const std::vector<float>* right, double sampleRate)
{
    const unsigned channels = right != nullptr ? 2u : 1u;
    ebur128_state* state = ebur128_init (channels, static_cast<unsigned long> (sampleRate), EBUR128_MODE_TRUE_PEAK);
    EXPECT_NE (state, nullptr);
    if (state == nullptr)
        return 0.0;

    std::vector<float> interleaved;
    for (size_t i = 0; i < left.size(); ++i)
    {
        interleaved.push_back (left[i]);
        if (right != nullptr)
            interleaved.push_back ((*right)[i]);
    }

    EXPECT_EQ (ebur128_add_frames_float (state, interleaved.data(), left.size()), EBUR128_SUCCESS);
    double peak = 0.0;
    for (unsigned c = 0; c < channels; ++c)
    {
        double p = 0.0;
        EXPECT_EQ (ebur128_true_peak (state, c, &p), EBUR128_SUCCESS);
        peak = std::max (peak, p);
    }
    ebur128_destroy (&state);
    return peak;
}

} // namespace qx::test
