#pragma once

#include "Decibels.h"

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
