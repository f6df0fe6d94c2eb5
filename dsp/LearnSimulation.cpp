#include "LearnSimulation.h"

#include "Decibels.h"
#include "KWeighting.h"
#include "LimiterEngine.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qx
{

float loudnessOf (double meanSquare) noexcept
{
    return 10.0f * static_cast<float> (std::log10 (meanSquare + 1.0e-12)) - 0.691f;
}

float gatedLoudness (const std::vector<double>& subBlockMeanSquares, LoudnessStats* stats)
{
    const size_t numSub = subBlockMeanSquares.size();

    if (stats != nullptr)
    {
        stats->subBlocks = static_cast<int> (numSub);
        stats->gatingBlocks = numSub >= 4 ? static_cast<int> (numSub - 3) : 0;
    }

    if (numSub < 4)
        return kSilentLufs;

    // 400 ms blocks with 75 % overlap.
    std::vector<double> blocks;
    blocks.reserve (numSub - 3);

    for (size_t k = 4; k <= numSub; ++k)
    {
        const auto* sub = subBlockMeanSquares.data() + (k - 4);
        blocks.push_back (0.25 * (sub[0] + sub[1] + sub[2] + sub[3]));
    }

    double sum = 0.0;
    int count = 0;

    for (const double b : blocks)
    {
        if (loudnessOf (b) > kAbsoluteGateLufs)
        {
            sum += b;
            ++count;
        }
    }

    if (count == 0)
        return kSilentLufs;

    const float relativeGate = loudnessOf (sum / count) - kRelativeGateLu;

    sum = 0.0;
    count = 0;

    for (const double b : blocks)
    {
        const float l = loudnessOf (b);

        if (l > relativeGate && l > kAbsoluteGateLufs)
        {
            sum += b;
            ++count;
        }
    }

    return count == 0 ? kSilentLufs : loudnessOf (sum / count);
}

float simulateLufs (const LearnCapture& capture, const LearnSettings& settings, float gainDb, LoudnessStats* stats)
{
    if (stats != nullptr)
        *stats = {};

    const float gain = gainDb > -100.0f ? decibelsToGain (gainDb) : 0.0f;
    const auto params = Engine::makeParams (settings.ceilingDb, settings.releaseMs, false, settings.sampleRate);

    Engine engine;
    engine.prepare (settings.sampleRate);
    engine.configure (settings.engineMode, settings.truePeak);
    const int latency = engine.latency();

    std::array<KWeighting, 2> weighting;
    for (auto& w : weighting)
        w.design (settings.sampleRate);

    const int length = std::max (capture.length, 0);
    const int channels = (capture.channels >= 2 && capture.right != nullptr) ? 2 : 1;

    if (length + latency <= 0 || capture.left == nullptr)
        return kSilentLufs;

    const int blockLength = std::max (nearestInt (0.1 * settings.sampleRate), 1);

    std::vector<double> subBlocks;
    subBlocks.reserve (static_cast<size_t> (length / blockLength) + 1);

    double acc = 0.0;
    int inBlock = 0;
    long measured = 0;

    for (int j = 0; j < length + latency; ++j)
    {
        // After the capture, silence flushes the engine's delay.
        std::array<float, 2> frame {};

        if (j < length)
        {
            frame[0] = capture.left[j] * gain;

            if (channels == 2)
                frame[1] = capture.right[j] * gain;
        }

        engine.process (frame.data(), channels, params);

        // The first `latency` outputs belong to the delay line.
        if (j < latency)
            continue;

        for (size_t c = 0; c < static_cast<size_t> (channels); ++c)
        {
            const double z = weighting[c].process (frame[c]);
            acc += z * z;
        }

        ++measured;

        if (++inBlock == blockLength)
        {
            subBlocks.push_back (acc / inBlock);
            acc = 0.0;
            inBlock = 0;
        }
    }

    LoudnessStats local;
    const float lufs = gatedLoudness (subBlocks, &local);
    local.measuredFrames = measured;

    if (stats != nullptr)
        *stats = local;

    return lufs;
}

} // namespace qx
