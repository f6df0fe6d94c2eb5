#pragma once

#include "Decibels.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qx
{

/** The engine's per-sample dB conversions, bit-identical to decibelsToGain()
    and gainToDecibels() but several times as fast.

    Both references compute in double and narrow to float once. The fast
    forms compute the same double through inline polynomials of 2^x and
    log2(x) (fastdb::exp2Poly, fastdb::log2Poly), which agree with the
    references to far better than 2^-44 relative. Narrowing can then only
    differ when the double lies that close to a point halfway between two
    floats; such values (about one in 30,000) and anything outside the normal
    float range are handed to the reference itself. */
namespace fastdb
{

/** True when `v` narrows to the same float as every double within 2^-40 of it
    (relative): a normal float magnitude, and more than 2^13 of v's own ulps
    from the nearest halfway point between two floats. */
inline bool narrowsUnambiguously (double v) noexcept
{
    const auto bits = std::bit_cast<std::uint64_t> (v);
    const auto exponent = (bits >> 52) & 0x7ffu;

    // Normal floats: 2^-126 <= |v| < 2^128 (biased double exponents 897 to 1150).
    if (exponent < 897u || exponent > 1150u)
        return false;

    constexpr std::uint64_t kDropped = (std::uint64_t { 1 } << 29) - 1; // mantissa bits narrowing drops
    constexpr std::uint64_t kHalfway = std::uint64_t { 1 } << 28;
    constexpr std::uint64_t kMargin = std::uint64_t { 1 } << 13;
    const auto below = bits & kDropped;
    const auto distance = below > kHalfway ? below - kHalfway : kHalfway - below;
    return distance > kMargin;
}

/** 2^t for |t| <= 256, relative error below 2^-50: an integer power of two
    times a degree-13 Taylor polynomial of 2^f on |f| <= 1/2 (truncation
    about 2^-58). Inline arithmetic in place of a library call. */
inline double exp2Poly (double t) noexcept
{
    constexpr double kLn2 = 0.69314718055994530942;
    constexpr auto kCoefs = [] {
        std::array<double, 14> c {};
        double term = 1.0;
        for (size_t j = 0; j < c.size(); ++j)
        {
            c[j] = term; // ln2^j / j!
            term = term * kLn2 / static_cast<double> (j + 1);
        }
        return c;
    }();

    constexpr double kRound = 0x1.8p52; // adding and removing it rounds to an integer
    const double n = (t + kRound) - kRound;
    const double f = t - n; // exact
    double p = kCoefs.back();
    for (size_t j = kCoefs.size() - 1; j-- > 0;)
        p = p * f + kCoefs[j];

    const auto scale = std::bit_cast<double> (static_cast<std::uint64_t> (static_cast<std::int64_t> (n) + 1023) << 52);
    return p * scale;
}

/** log2(x) for a positive normal double, absolute error below 2^-51 and
    relative error below 2^-50: x = 2^e m with m in [sqrt(1/2), sqrt(2)],
    log2(m) = 2 atanh(s) / ln2 with s = (m - 1) / (m + 1), |s| <= 0.1716,
    as an odd series to s^21 (truncation about 2^-56). */
inline double log2Poly (double x) noexcept
{
    constexpr double kTwoOverLn2 = 2.88539008177792681472;
    constexpr std::uint64_t kMantissa = (std::uint64_t { 1 } << 52) - 1;
    constexpr std::uint64_t kOne = std::uint64_t { 1023 } << 52;
    constexpr std::uint64_t kSqrt2Mantissa = 0x6a09e667f3bcdull; // sqrt(2) = 1.6a09e667f3bcd * 2^0

    const auto bits = std::bit_cast<std::uint64_t> (x);
    auto e = static_cast<int> ((bits >> 52) & 0x7ffu) - 1023;
    auto mantissa = bits & kMantissa;
    if (mantissa > kSqrt2Mantissa)
    {
        ++e; // m / 2 in [sqrt(1/2), 1)
        mantissa |= std::uint64_t { 1022 } << 52;
    }
    else
    {
        mantissa |= kOne;
    }

    const double m = std::bit_cast<double> (mantissa);
    const double s = (m - 1.0) / (m + 1.0); // m - 1 is exact
    const double z = s * s;
    double p = 1.0 / 21.0;
    for (int k = 9; k >= 0; --k)
        p = p * z + 1.0 / static_cast<double> (2 * k + 1);

    return static_cast<double> (e) + kTwoOverLn2 * s * p;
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
        const double e = fastdb::exp2Poly (y * kLog2Of10);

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

    // Positive normal doubles (every positive float is one).
    if (gain >= std::numeric_limits<double>::min() && gain <= std::numeric_limits<double>::max())
    {
        const double d = fastdb::log2Poly (gain) * kDecibelsPerOctave;

        if (fastdb::narrowsUnambiguously (d))
            return static_cast<float> (d);
    }

    return gainToDecibels (gain);
}

} // namespace qx
