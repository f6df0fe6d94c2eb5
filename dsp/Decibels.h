#pragma once

#include <cmath>

namespace qx
{

/** Nearest integer, halves to even (the default IEEE rounding mode).
    Every length derived from the sample rate goes through this. */
inline int nearestInt (double x) noexcept
{
    return static_cast<int> (std::nearbyint (x));
}

/** 10^(dB / 20), computed in double and narrowed once.
    Doing the power in double keeps exact ratios exact (6.0206 dB of
    reduction on a 2.0 peak gives exactly 0.5), which float would miss. */
inline float decibelsToGain (double decibels) noexcept
{
    return static_cast<float> (std::pow (10.0, decibels / 20.0));
}

/** 20 log10(gain), computed in double and narrowed once. A gain of 0 gives -inf. */
inline float gainToDecibels (double gain) noexcept
{
    return static_cast<float> (20.0 * std::log10 (gain));
}

/** Per-sample factor of a one-pole smoother with time constant `seconds`:
    exp(-1 / (seconds * sampleRate)). Deliberately single precision: the
    limiter's time constants are defined as float arithmetic. */
inline float onePoleCoef (double seconds, double sampleRate) noexcept
{
    const auto secondsF = static_cast<float> (seconds);
    const auto rateF = static_cast<float> (sampleRate);
    return std::exp (-1.0f / (secondsF * rateF));
}

} // namespace qx
