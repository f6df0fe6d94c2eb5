#include "OutputTap.h"

#include "SimdKernels.h"

#include <algorithm>

namespace qx
{

[[gnu::always_inline]] inline void OutputTap::processSteps (float* left, float* right, int channels, int n) noexcept
{
    float* const data[2] = { left, right };

    if (ditherOn)
        for (int c = 0; c < std::min (channels, 2); ++c)
            for (int i = 0; i < n; ++i)
                data[c][i] = dither[static_cast<size_t> (c)].process (data[c][i], ditherStep);

    const auto sampleOf = [&] (int c, int i) { return c < channels ? data[c][i] : 0.0f; };
    int i = 0;

    // Samples held over from the block before come first.
    for (; carried > 0 && carried < kGroup && i < n; ++i, ++carried)
        for (int c = 0; c < 2; ++c)
            carry[static_cast<size_t> (c)][static_cast<size_t> (carried)] = sampleOf (c, i);

    // The filters and the average in locals, which the compiler keeps in registers.
    auto filters = weighting;
    float average = power;

    if (carried == kGroup)
    {
        takeGroup (filters, average, carry[0].data(), carry[1].data(), 2);
        carried = 0;
    }

    for (; i + kGroup <= n; i += kGroup)
        takeGroup (filters, average, left + i, channels > 1 ? right + i : nullptr, channels);

    weighting = filters;
    power = average;

    for (; i < n; ++i, ++carried)
        for (int c = 0; c < 2; ++c)
            carry[static_cast<size_t> (c)][static_cast<size_t> (carried)] = sampleOf (c, i);
}

void OutputTap::processBaseline (float* left, float* right, int channels, int n) noexcept
{
    processSteps (left, right, channels, n);
}

// Also compiled for AVX-512, whose 32 vector registers hold both channels' filter
// matrices and states at once; the same operations, so the same values.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
__attribute__ ((target ("avx512f,avx512vl,avx2"))) void OutputTap::processWide (float* left, float* right, int channels, int n) noexcept
{
    processSteps (left, right, channels, n);
}

void OutputTap::process (float* left, float* right, int channels, int n) noexcept
{
    if (simd::activeLevel() == simd::Level::avx512)
        processWide (left, right, channels, n);
    else
        processBaseline (left, right, channels, n);
}
#else
void OutputTap::processWide (float* left, float* right, int channels, int n) noexcept
{
    processSteps (left, right, channels, n);
}

void OutputTap::process (float* left, float* right, int channels, int n) noexcept
{
    processBaseline (left, right, channels, n);
}
#endif

} // namespace qx
