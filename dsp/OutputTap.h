#pragma once

#include "Dither.h"
#include "KWeighting.h"

#include <array>

namespace qx
{

/** What happens to the limiter's output after the engine: TPDF dither when it
    is on, then the momentary loudness (the K-weighted power of both channels
    through a one-pole average with a 3 s time constant).

    The loudness works through groups of four samples (KWeightingGroups), and
    the average takes a group at a time: after a group of powers q[0] ... q[3]
    it is c^4 p + (1 - c) (c^3 q[0] + c^2 q[1] + c q[2] + q[3]), what four
    steps of p = c p + (1 - c) q give, within float steps. A block's last
    samples that make no whole group wait for the next block, so the groups,
    and the readings, do not depend on how a host cuts the blocks. */
class OutputTap
{
public:
    /** Designs the filters for `sampleRate` and starts from silence. */
    void design (double sampleRate) noexcept
    {
        for (auto& w : weighting)
            w.design (sampleRate);
        reset();
    }

    /** Silence: filters, the average and the samples waiting for a group. */
    void reset() noexcept
    {
        for (auto& w : weighting)
            w.clear();
        power = 0.0f;
        carried = 0;
    }

    /** Settings for the blocks from now on: the one-pole factor of the average,
        and the dither (step 2^-15 or 2^-23) when `ditherOn`. */
    void configure (float newAverageCoef, bool newDitherOn, float newDitherStep) noexcept
    {
        ditherOn = newDitherOn;
        ditherStep = newDitherStep;

        if (newAverageCoef != averageCoef)
        {
            averageCoef = newAverageCoef;
            float weight = 1.0f - averageCoef;
            for (int i = KWeightingGroups::kGroup - 1; i >= 0; --i)
            {
                groupWeights[static_cast<size_t> (i)] = weight;
                weight *= averageCoef;
            }
            groupDecay = averageCoef * averageCoef * averageCoef * averageCoef;
        }
    }

    /** Dithers n samples of `channels` channels in place (left, and right from
        two channels on) and takes them into the loudness. */
    void process (float* left, float* right, int channels, int n) noexcept;

    /** The smoothed K-weighted power (the mean square summed over the channels). */
    float getPower() const noexcept { return power; }

private:
    static constexpr int kGroup = KWeightingGroups::kGroup;

    void processBaseline (float* left, float* right, int channels, int n) noexcept;
    void processWide (float* left, float* right, int channels, int n) noexcept;
    void processSteps (float* left, float* right, int channels, int n) noexcept;

    using Filters = std::array<KWeightingGroups, 2>;

    [[gnu::always_inline]] void takeGroup (Filters& filters, float& average, const float* left, const float* right,
                                           int channels) const noexcept
    {
        KWeightingGroups::Lanes q {};

        if (channels >= 1)
        {
            const auto z = filters[0].process (left);
            q = z * z;
        }
        if (channels >= 2)
        {
            const auto z = filters[1].process (right);
            q += z * z;
        }

        const float added = (groupWeights[0] * q[0] + groupWeights[1] * q[1]) + (groupWeights[2] * q[2] + groupWeights[3] * q[3]);
        average = groupDecay * average + added;
    }

    Filters weighting {};
    std::array<Dither, 2> dither { Dither { 0x01234567u }, Dither { 0x089ABCDEu } };
    float power = 0.0f;

    float averageCoef = -1.0f; // none yet
    std::array<float, kGroup> groupWeights {};
    float groupDecay = 0.0f;
    float ditherStep = 0.0f;
    bool ditherOn = false;

    std::array<std::array<float, kGroup>, 2> carry {};
    int carried = 0;
};

} // namespace qx
