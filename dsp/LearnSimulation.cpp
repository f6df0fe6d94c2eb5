#include "LearnSimulation.h"

#include "Decibels.h"
#include "FloatState.h"
#include "KWeighting.h"
#include "LimiterEngine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

    return gatedLoudnessOfBlocks (blocks);
}

float gatedLoudnessOfBlocks (const std::vector<double>& blocks)
{
    double sum = 0.0;
    std::int64_t count = 0;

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

    const float relativeGate = loudnessOf (sum / static_cast<double> (count)) - kRelativeGateLu;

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

    return count == 0 ? kSilentLufs : loudnessOf (sum / static_cast<double> (count));
}

float simulateLufs (const LearnCapture& capture, const LearnSettings& settings, float gainDb, LoudnessStats* stats)
{
    if (stats != nullptr)
        *stats = {};

    // The audio thread runs the engine with flush-to-zero; so does its offline
    // copy, which also keeps the K-weighting filters out of subnormal decays.
    const ScopedFlushToZero flushToZero;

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

    // The engine runs over steps of frames (its block path gives the same samples as
    // one frame at a time, faster).
    constexpr int kStep = Engine::kBlockStep;
    std::array<std::array<float, kStep>, 2> step {};
    const int total = length + latency;

    for (int start = 0; start < total; start += kStep)
    {
        const int n = std::min (kStep, total - start);

        // After the capture, silence flushes the engine's delay.
        for (int i = 0; i < n; ++i)
        {
            const int j = start + i;
            step[0][static_cast<size_t> (i)] = j < length ? capture.left[j] * gain : 0.0f;
            step[1][static_cast<size_t> (i)] = (j < length && channels == 2) ? capture.right[j] * gain : 0.0f;
        }

        float* data[2] = { step[0].data(), step[1].data() };
        engine.processBlock (data, channels, n, params, nullptr, nullptr);

        // The first `latency` outputs belong to the delay line.
        for (int i = std::max (latency - start, 0); i < n; ++i)
        {
            for (size_t c = 0; c < static_cast<size_t> (channels); ++c)
            {
                const double z = weighting[c].process (step[c][static_cast<size_t> (i)]);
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
    }

    LoudnessStats local;
    const float lufs = gatedLoudness (subBlocks, &local);
    local.measuredFrames = measured;

    if (stats != nullptr)
        *stats = local;

    return lufs;
}

namespace
{

/** Loudness at `gainDb` as the measured probes suggest: a line through the two
    measured gains nearest to it (slope 1 dB/dB with only one, a loud enough
    value with none). Only used to guess which probe comes next. */
float guessLoudness (const std::vector<std::pair<float, float>>& measured, float gainDb)
{
    if (measured.empty())
        return 0.0f;

    auto byDistance = measured;
    std::sort (byDistance.begin(), byDistance.end(), [gainDb] (const auto& a, const auto& b) {
        return std::abs (a.first - gainDb) < std::abs (b.first - gainDb);
    });

    const auto [g0, l0] = byDistance[0];

    for (size_t i = 1; i < byDistance.size(); ++i)
    {
        const auto [g1, l1] = byDistance[i];

        if (g1 != g0)
            return l0 + (l1 - l0) / (g1 - g0) * (gainDb - g0);
    }

    return l0 + (gainDb - g0);
}

/** Joins a helper thread on every way out of a scope. */
struct Joiner
{
    std::thread& thread;
    ~Joiner()
    {
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

LearnResult findLearnGainParallel (float targetLufs, const std::function<float (float)>& simulateLufsAt)
{
    if (std::thread::hardware_concurrency() < 2)
        return findLearnGain (targetLufs, simulateLufsAt);

    LearnSearch search (targetLufs);
    std::vector<std::pair<float, float>> measured; // (gain dB, LUFS), every simulation run

    const auto lookUp = [&measured] (float gainDb) -> std::optional<float> {
        for (const auto& [g, lufs] : measured)
            if (g == gainDb)
                return lufs;
        return std::nullopt;
    };

    while (! search.isDone())
    {
        const float gainDb = search.nextGainDb();

        if (const auto known = lookUp (gainDb))
        {
            search.supply (*known);
            continue;
        }

        // The probe after this one, should the loudness come out as guessed.
        LearnSearch ahead = search;
        ahead.supply (guessLoudness (measured, gainDb));
        const bool speculate = ! ahead.isDone() && ! lookUp (ahead.nextGainDb()).has_value();
        const float aheadGainDb = ahead.nextGainDb();

        float lufs = 0.0f;
        float aheadLufs = 0.0f;
        bool aheadRan = false;

        if (speculate)
        {
            std::thread helper;

            try
            {
                helper = std::thread ([&] { aheadLufs = simulateLufsAt (aheadGainDb); });
            }
            catch (const std::system_error&)
            {
                // No second thread: carry on one probe at a time.
            }

            const Joiner joiner { helper };
            lufs = simulateLufsAt (gainDb);
            aheadRan = helper.joinable();
        }
        else
        {
            lufs = simulateLufsAt (gainDb);
        }

        measured.emplace_back (gainDb, lufs);
        if (aheadRan)
            measured.emplace_back (aheadGainDb, aheadLufs);

        search.supply (lufs);
    }

    return search.result();
}

} // namespace qx
