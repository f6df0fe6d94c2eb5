#pragma once

#include "FineTruePeak.h"
#include "LearnSimulation.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qx::cli
{

/** A whole file decoded once, as float, with non-finite samples already replaced. */
struct Programme
{
    std::vector<std::vector<float>> channels; // 1 or 2
    double sampleRate = 48000.0;

    std::int64_t frames() const noexcept { return channels.empty() ? 0 : static_cast<std::int64_t> (channels[0].size()); }
    int numChannels() const noexcept { return static_cast<int> (channels.size()); }
};

/** K-weighted mean square (channels summed) of every complete 100 ms of the limiter's
    output for `programme` at an input gain of `gainDb`, simulated with the limiter's
    engine and `settings` as the plug-in's learn does, but over the whole file. The
    engine's latency is flushed and skipped, so the output lines up with the file.
    `truePeak`, if given, meters the simulated output (not flushed). */
std::vector<double> simulateSubBlocks (const Programme& programme, const LearnSettings& settings, float gainDb,
                                       FineTruePeak* truePeak = nullptr);

/** BS.1770 gated loudness of several programmes' 100 ms mean squares taken together:
    the 400 ms gating blocks of each are pooled before gating (album loudness). */
float pooledGatedLoudness (const std::vector<const std::vector<double>*>& subBlocks);

/** The search for the input gain (dB, within -12 to +24) at which a loudness that
    grows with the gain meets a target. `measure` returns the loudness at each of a
    few gains; they are independent, so it may work on them at the same time. Each
    round asks for two gains: first the guess and a second point, then the secant
    (or regula falsi) estimate and a point just beside it, so that the root stays
    bracketed tightly. */
struct GainSearch
{
    using Measure = std::function<std::vector<float> (const std::vector<float>& gainsDb)>;

    enum class Limit
    {
        none,        // the target was met
        lowestGain,  // even -12 dB leaves the output louder than the target
        highestGain, // even +24 dB leaves it quieter (the ceiling caps the loudness)
        silent       // nothing to measure
    };

    struct Result
    {
        float gainDb = 0.0f;
        float lufs = -100.0f; // the simulated loudness at gainDb
        Limit limit = Limit::none;
        int probes = 0;
        std::vector<std::pair<float, float>> trail; // every (gain dB, LUFS) simulated, in order
    };

    static constexpr float kLowestGainDb = -12.0f;
    static constexpr float kHighestGainDb = 24.0f;
    static constexpr float kToleranceLu = 0.01f;
    static constexpr float kTightBracketDb = 0.3f; // a bracket this narrow is interpolated

    /** `guessDb`: where to start (e.g. target minus the input's loudness); `stepDb`: the
        second probe's distance from the guess, signed. */
    static Result run (float targetLufs, float guessDb, float stepDb, const Measure& measure);
};

/** Runs `work (i)` for i in [0, count) on up to two threads (this one and a helper). */
void runOnTwoThreads (int count, const std::function<void (int)>& work);

} // namespace qx::cli
