#pragma once

#include <bit>
#include <cstdint>

namespace qx
{

/** Whether x[0] ... x[n - 1] are all zeros (of either sign; a NaN is not).
    Sound answers within its first sixteen samples; silence is read sixteen
    samples at a time, in a form the compiler vectorises. */
inline bool allZeros (const float* x, int n) noexcept
{
    int i = 0;

    for (; i + 16 <= n; i += 16)
    {
        std::uint32_t any = 0;
        for (int k = 0; k < 16; ++k)
            any |= std::bit_cast<std::uint32_t> (x[i + k]) & 0x7fffffffu;

        if (any != 0)
            return false;
    }

    for (; i < n; ++i)
        if (x[i] != 0.0f)
            return false;

    return true;
}

} // namespace qx
