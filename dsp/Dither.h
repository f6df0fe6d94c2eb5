#pragma once

#include <cmath>
#include <cstdint>

namespace qx
{

/** TPDF dither without noise shaping, one instance per channel.

    The noise comes from a 32-bit linear congruential generator; each draw
    advances the state first and yields its top 24 bits as a uniform number
    in [0, 1). Two draws per sample give triangular noise two steps wide. */
struct Dither
{
    std::uint32_t state = 0;

    float nextUniform() noexcept
    {
        state = 1664525u * state + 1013904223u; // wraps mod 2^32
        return static_cast<float> (state >> 8) * 0x1p-24f;
    }

    /** Quantises y to a multiple of `step` (2^-15 for 16 bit, 2^-23 for 24 bit),
        rounding halves away from zero after adding the noise. */
    float process (float y, float step) noexcept
    {
        const float u1 = nextUniform();
        const float u2 = nextUniform();
        const float v = y / step + (u1 - u2);
        return step * std::round (v);
    }
};

} // namespace qx
