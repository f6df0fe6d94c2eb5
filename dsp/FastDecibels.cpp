#include "FastDecibels.h"

#include "SimdKernels.h"

#include <algorithm>

namespace qx
{

void reductionsToGains (const float* reductions, float* gains, int n, float threshold) noexcept
{
    constexpr int kStep = 64;
    constexpr double kLog2Of10 = 3.32192809488736234787;

    // exp2Approx is within 2^-48 of the true power and libm's exp2 (what
    // decibelsToGainFast uses) within one ulp, so the two differ by less than
    // 2^6 ulps: a value 2^7 ulps further from a halfway point than the usual
    // margin narrows to the float decibelsToGainFast returns.
    constexpr std::uint64_t kMargin = (std::uint64_t { 1 } << 13) + (std::uint64_t { 1 } << 7);
    double powers[kStep];

    for (int start = 0; start < n; start += kStep)
    {
        const int m = std::min (kStep, n - start);
        const float* r = reductions + start;
        float* g = gains + start;

        bool inRange[kStep];

        for (int i = 0; i < m; ++i)
        {
            const double y = static_cast<double> (-r[i]) / 20.0; // decibelsToGainFast's own argument
            inRange[i] = std::abs (y) <= 64.0;
            powers[i] = inRange[i] ? y * kLog2Of10 : 0.0;
        }

        simd::exp2Approx (powers, powers, m);

        // Without branches, so that a run of reductions costs no mispredictions; the
        // rare values that need the reference are redone after.
        bool redo = false;
        bool fallback[kStep];

        for (int i = 0; i < m; ++i)
        {
            const bool reduced = r[i] > threshold;
            const bool direct = inRange[i] && fastdb::narrowsUnambiguously (powers[i], kMargin);
            g[i] = reduced ? static_cast<float> (powers[i]) : 1.0f;
            fallback[i] = reduced && ! direct;
            redo |= fallback[i];
        }

        if (redo)
            for (int i = 0; i < m; ++i)
                if (fallback[i])
                    g[i] = decibelsToGainFast (-r[i]);
    }
}

} // namespace qx
