#include "TruePeakMeter.h"

#include <algorithm>

namespace qx
{

TruePeakMeter::TruePeakMeter() noexcept
{
    // The powers in double, rounded once: a stretch's decay is then within a float
    // step of the exact power, and the hold's rounding grows by that per stretch.
    double power = 1.0;
    for (auto& p : decayPowers)
    {
        p = static_cast<float> (power);
        power *= static_cast<double> (kDecay);
    }

    for (size_t k = 0; k < decayToEnd.size(); ++k)
        decayToEnd[k] = decayPowers[decayToEnd.size() - 1 - k];
}

void TruePeakMeter::reset() noexcept
{
    for (auto& d : detectors)
        d.clear();
    hold = 0.0f;
}

void TruePeakMeter::process (const float* const* data, int channels, int numSamples) noexcept
{
    for (int start = 0; start < numSamples; start += kStretch)
    {
        const int n = std::min (kStretch, numSamples - start);
        std::fill_n (peaks.begin(), n, 0.0f);

        for (int c = 0; c < std::clamp (channels, 0, 2); ++c)
            detectors[static_cast<size_t> (c)].raisePeaks (data[c] + start, n, peaks.data());

        // Eight independent lanes of the largest decayed peak, which the compiler
        // vectorises; the largest of non-NaN floats does not depend on the order.
        // Sample i of a stretch of n is n - 1 - i samples from its end. Eight
        // independent lanes of the largest decayed peak, which the compiler
        // vectorises; the largest of non-NaN floats does not depend on the order.
        const float* weights = decayToEnd.data() + (kStretch - n);
        std::array<float, 8> lanes {};
        lanes.fill (hold * decayPowers[static_cast<size_t> (n)]);
        int i = 0;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j)
                lanes[static_cast<size_t> (j)] = std::max (lanes[static_cast<size_t> (j)], peaks[static_cast<size_t> (i + j)] * weights[i + j]);
        for (; i < n; ++i)
            lanes[0] = std::max (lanes[0], peaks[static_cast<size_t> (i)] * weights[i]);

        hold = *std::max_element (lanes.begin(), lanes.end());
    }
}

} // namespace qx
