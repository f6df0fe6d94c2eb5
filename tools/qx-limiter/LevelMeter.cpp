#include "LevelMeter.h"

#include "Decibels.h"
#include "LearnSimulation.h"

#include <algorithm>
#include <cmath>

namespace qx::cli
{

namespace
{
float decibelsFloored (float gain)
{
    return gain > 0.0f ? std::max (-100.0f, qx::gainToDecibels (gain)) : -100.0f;
}
} // namespace

LevelMeter::LevelMeter (double sampleRate, int numChannels)
    : channels (std::clamp (numChannels, 1, 2)),
      subBlockLength (std::max (1, qx::nearestInt (0.1 * sampleRate)))
{
    for (auto& k : weighting)
        k.design (sampleRate);
}

void LevelMeter::add (const float* const* channelData, int numFrames)
{
    // The peaks a stretch at a time: the detectors' block form gives each sample
    // the value process() would, several samples at once.
    constexpr int kStretch = 256;
    std::array<float, kStretch> estimates;

    for (int start = 0; start < numFrames; start += kStretch)
    {
        const int n = std::min (kStretch, numFrames - start);

        for (int c = 0; c < channels; ++c)
        {
            const float* x = channelData[c] + start;
            std::fill_n (estimates.begin(), n, 0.0f);
            truePeak[static_cast<size_t> (c)].raiseEstimates (x, n, estimates.data());

            for (int i = 0; i < n; ++i)
            {
                samplePeakMax = std::max (samplePeakMax, std::abs (x[i]));
                truePeakMax = std::max (truePeakMax, estimates[static_cast<size_t> (i)]);
            }
        }
    }

    // The loudness filters on local copies, which the compiler keeps in registers (as
    // members they went through memory on every sample: the audio might alias them).
    auto filters = weighting;
    double sum = accumulator;
    int count = accumulated;
    const float* left = channelData[0];
    const float* right = channels > 1 ? channelData[1] : nullptr;

    for (int i = 0; i < numFrames; ++i)
    {
        const double zl = filters[0].process (left[i]);
        double power = 0.0 + zl * zl;
        if (right != nullptr)
        {
            const double zr = filters[1].process (right[i]);
            power += zr * zr;
        }

        sum += power;
        if (++count == subBlockLength)
        {
            subBlocks.push_back (sum / subBlockLength);
            sum = 0.0;
            count = 0;
        }
    }

    weighting = filters;
    accumulator = sum;
    accumulated = count;
}

Levels LevelMeter::finish()
{
    // The detector looks a few samples back: push silence through to see the last ones.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < qx::TruePeak::kTaps; ++i)
            truePeakMax = std::max (truePeakMax, truePeak[static_cast<size_t> (c)].process (0.0f));

    Levels levels;
    levels.integratedLufs = std::max (-100.0f, qx::gatedLoudness (subBlocks));
    levels.truePeakDb = decibelsFloored (truePeakMax);
    levels.samplePeakDb = decibelsFloored (samplePeakMax);
    return levels;
}

int loudestWindow (const std::vector<double>& powers, int windowLength)
{
    const auto n = static_cast<int> (powers.size());
    if (windowLength <= 0 || n <= windowLength)
        return 0;

    double sum = 0.0;
    for (int i = 0; i < windowLength; ++i)
        sum += powers[static_cast<size_t> (i)];

    double best = sum;
    int bestStart = 0;
    for (int start = 1; start + windowLength <= n; ++start)
    {
        sum += powers[static_cast<size_t> (start + windowLength - 1)] - powers[static_cast<size_t> (start - 1)];
        if (sum > best * (1.0 + 1.0e-12))
        {
            best = sum;
            bestStart = start;
        }
    }
    return bestStart;
}

} // namespace qx::cli
