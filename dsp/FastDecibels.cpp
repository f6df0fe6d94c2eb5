#include "FastDecibels.h"

#include "SimdKernels.h"

#include <algorithm>

namespace qx
{

void reductionsToGains (const float* reductions, float* gains, int n, float threshold) noexcept
{
    constexpr int kStep = 64;

    // simd::reductionGains computes the powers either with libm's exp2 (what
    // decibelsToGainFast uses) or within 2^-48 of the true power, which is within
    // one ulp of libm's: the two differ by less than 2^6 ulps, so a value 2^7 ulps
    // further from a halfway point than the usual margin narrows to the float
    // decibelsToGainFast returns. The rest go through decibelsToGainFast itself.
    constexpr std::uint64_t kMargin = (std::uint64_t { 1 } << 13) + (std::uint64_t { 1 } << 7);
    unsigned char fallback[kStep];

    for (int start = 0; start < n; start += kStep)
    {
        const int m = std::min (kStep, n - start);
        const float* r = reductions + start;
        float* g = gains + start;

        if (simd::reductionGains (r, g, fallback, m, threshold, kMargin))
            for (int i = 0; i < m; ++i)
                if (fallback[i] != 0)
                    g[i] = decibelsToGainFast (-r[i]);
    }
}

} // namespace qx
