#pragma once

#include "Decibels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace qx
{

/** The engine's per-sample dB conversions, bit-identical to decibelsToGain()
    and gainToDecibels() but about twice as fast.

    Both references compute in double and narrow to float once. The fast
    forms compute the same double through cheaper functions of the same
    accuracy class (exp2 for pow(10, x), log2 for log10), which agree with
    the references to far better than 2^-44 relative. Narrowing can then only
    differ when the double lies that close to a point halfway between two
    floats; such values (about one in 30,000) and anything outside the normal
    float range are handed to the reference itself. */
namespace fastdb
{

/** True when `v` narrows to the same float as every double within 2^-40 of it
    (relative): a normal float magnitude, and more than `margin` (2^13) of v's
    own ulps from the nearest halfway point between two floats. */
inline bool narrowsUnambiguously (double v, std::uint64_t margin = std::uint64_t { 1 } << 13) noexcept
{
    const auto bits = std::bit_cast<std::uint64_t> (v);
    const auto exponent = (bits >> 52) & 0x7ffu;

    // Normal floats: 2^-126 <= |v| < 2^128 (biased double exponents 897 to 1150).
    if (exponent < 897u || exponent > 1150u)
        return false;

    constexpr std::uint64_t kDropped = (std::uint64_t { 1 } << 29) - 1; // mantissa bits narrowing drops
    constexpr std::uint64_t kHalfway = std::uint64_t { 1 } << 28;
    const auto below = bits & kDropped;
    const auto distance = below > kHalfway ? below - kHalfway : kHalfway - below;
    return distance > margin;
}

} // namespace fastdb

/** log2 (x) for a positive normal float x, in float arithmetic without tables
    or branches, so that a loop over many values vectorises: x = 2^e m with m in
    [sqrt(1/2), sqrt(2)), and log2 (m) from the series of 2 atanh (t) / ln 2 in
    t = (m - 1) / (m + 1), |t| < 0.172, to t^9 (truncation below 2^-28). Within
    a few float steps of the exact value, which is all a level in dB needs:
    6e-7 dB near unity gain. Zero, subnormal, infinite and NaN inputs give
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

/** Same result as decibelsToGain (decibels). */
inline float decibelsToGainFast (double decibels) noexcept
{
    constexpr double kLog2Of10 = 3.32192809488736234787;
    const double y = decibels / 20.0; // the reference's own argument

    // Beyond |y| = 64 the argument error could grow past the margin (and such
    // gains are far outside the float range anyway).
    if (std::abs (y) <= 64.0)
    {
        const double e = std::exp2 (y * kLog2Of10);

        if (fastdb::narrowsUnambiguously (e))
            return static_cast<float> (e);
    }

    return decibelsToGain (decibels);
}

/** Same result as gainToDecibels (gain). */
inline float gainToDecibelsFast (double gain) noexcept
{
    constexpr double kDecibelsPerOctave = 6.02059991327962390427; // 20 log10(2)

    if (gain == 1.0)
        return 0.0f;

    if (gain > 0.0)
    {
        const double d = std::log2 (gain) * kDecibelsPerOctave;

        if (fastdb::narrowsUnambiguously (d))
            return static_cast<float> (d);
    }

    return gainToDecibels (gain);
}

/** gains[i] = reductions[i] > threshold ? decibelsToGainFast (-reductions[i]) : 1,
    bit for bit, for n values: the gains of a block of reductions in dB. The
    powers are computed several at a time (simd::reductionGains); a power that
    lands near a rounding boundary goes through decibelsToGainFast itself. */
void reductionsToGains (const float* reductions, float* gains, int n, float threshold) noexcept;

} // namespace qx
