#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace qx
{

// The engine's dB conversions in float arithmetic: within a few float steps of
// the exact values, in forms a loop over many values vectorises.

/** log2 (x) for a positive normal float x, in float arithmetic without tables
    or branches, so that a loop over many values vectorises: x = 2^e m with m in
    [sqrt(1/2), sqrt(2)), and log2 (m) from the series of 2 atanh (t) / ln 2 in
    t = (m - 1) / (m + 1), |t| < 0.172, to t^9 (truncation below 2^-28). Within
    a few float steps of the exact value, which is all a level in dB needs
    (2.4e-7 of a value in dB, and 2.4e-7 dB at most under 1 dB). Zero, subnormal, infinite and NaN inputs give
    finite nonsense; callers pick such lanes away. */
inline float log2Float (float x) noexcept
{
    constexpr std::uint32_t kSqrtHalfBits = 0x3f3504f3u; // 0.70710677f
    const auto bits = std::bit_cast<std::uint32_t> (x);
    const auto exponent = static_cast<std::int32_t> (bits - kSqrtHalfBits) >> 23;
    const float m = std::bit_cast<float> (bits - (static_cast<std::uint32_t> (exponent) << 23));
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    constexpr float c1 = 2.8853900817779268f;  // 2 / ln 2
    constexpr float c3 = 0.96179669392597560f; // 2 / (3 ln 2)
    constexpr float c5 = 0.57707801635558536f; // 2 / (5 ln 2)
    constexpr float c7 = 0.41219858311113240f; // 2 / (7 ln 2)
    constexpr float c9 = 0.32059889797532520f; // 2 / (9 ln 2)
    const float series = t * (c1 + t2 * (c3 + t2 * (c5 + t2 * (c7 + t2 * c9))));
    return static_cast<float> (exponent) + series;
}

/** 2^t for |t| up to 2^22, in float arithmetic without tables or branches, so
    that a loop over many values vectorises: t = k + f with k the nearest
    integer (by the float rounding of t + 1.5 2^23) and |f| <= 1/2, and 2^f
    from its Taylor series to f^7 (truncation below 2^-27). Within a few float
    steps of the exact power for t in [-126, 127]; the power of two is kept to
    that range, so further out the result stays a normal float (2^-126 p or
    2^127 p) instead of the exact power. */
inline float exp2Float (float t) noexcept
{
    constexpr float kRound = 12582912.0f; // 1.5 * 2^23: adding and taking it away rounds to an integer
    const float k = (t + kRound) - kRound;
    const float f = t - k; // exact
    constexpr float c1 = 0.69314718055994531f, c2 = 0.24022650695910071f, c3 = 0.055504108664821580f,
                    c4 = 0.0096181291076284772f, c5 = 0.0013333558146428443f, c6 = 1.5403530393381610e-4f,
                    c7 = 1.5252733804059840e-5f;
    const float p = 1.0f + f * (c1 + f * (c2 + f * (c3 + f * (c4 + f * (c5 + f * (c6 + f * c7))))));
    const auto exponent = std::min (std::max (static_cast<std::int32_t> (k), -126), 127);
    return p * std::bit_cast<float> (static_cast<std::uint32_t> (exponent + 127) << 23);
}

/** log2 (10) / 20: octaves of gain per decibel. */
constexpr float kOctavesPerDecibelF = 0.16609640474436813f;

/** 20 log10 (2): decibels per octave of gain. */
constexpr float kDecibelsPerOctaveF = 6.0205999132796239f;

} // namespace qx
