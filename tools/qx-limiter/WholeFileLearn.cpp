/*
 * Finds the input gain that brings a whole file to a target loudness by running the limiter over
 * it offline. The simulation turns a programme and a gain into 100 ms mean squares, and the
 * pooling step turns one or more such lists into a single gated loudness. The gain search knows
 * nothing of audio: it picks gains, gets their loudness through the caller's `measure` and narrows
 * a bracket around the target. The two-thread runner shares out independent jobs by index. These
 * parts do not call one another; the caller joins them.
 */
#include "WholeFileLearn.h"

#include "Decibels.h"
#include "FloatState.h"
#include "KWeighting.h"
#include "LimiterEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

namespace qx::cli
{

// Each call builds its own engine and filters and only reads `programme`, but it writes to
// `truePeak`, so calls running at the same time need a meter each.
std::vector<double> simulateSubBlocks (const Programme& programme, const LearnSettings& settings, float gainDb, FineTruePeak* truePeak)
{
    // As on the audio thread: flush-to-zero, also for the K-weighting's decays.
    const ScopedFlushToZero flushToZero;

    // A gain of -100 dB or less counts as silence, not as a very small factor.
    const float gain = gainDb > -100.0f ? decibelsToGain (gainDb) : 0.0f;
    const auto params = Engine::makeParams (settings.ceilingDb, settings.releaseMs, false, settings.sampleRate);

    Engine engine;
    engine.prepare (settings.sampleRate);
    engine.configure (settings.engineMode, settings.truePeak);
    const std::int64_t latency = engine.latency();

    std::array<KWeighting, 2> weighting;
    for (auto& w : weighting)
        w.design (settings.sampleRate);

    const int channels = std::clamp (programme.numChannels(), 1, 2);
    const std::int64_t length = programme.frames();
    // 4800 frames at 48 kHz, 4410 at 44.1 kHz; never below 1.
    const int blockLength = std::max (nearestInt (0.1 * settings.sampleRate), 1);

    std::vector<double> subBlocks;
    subBlocks.reserve (static_cast<size_t> (length / blockLength) + 1);
    if (programme.numChannels() == 0)
        return subBlocks;

    // For mono both pointers name channel 0. The return above keeps an empty programme from being
    // indexed.
    const float* in[2] = { programme.channels[0].data(), programme.channels[static_cast<size_t> (channels - 1)].data() };

    double acc = 0.0;
    int inBlock = 0;

    constexpr int kStep = Engine::kBlockStep;
    std::array<std::array<float, kStep>, 2> step {};
    // The run goes on for `latency` frames past the end, fed with zeros, so that the file's last
    // frames come out of the delay line.
    const std::int64_t total = length + latency;

    for (std::int64_t start = 0; start < total; start += kStep)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (kStep, total - start));
        // How many of these `n` frames still come from the file: `n` in the middle, fewer in the
        // step that crosses the end, 0 after it.
        const int fromFile = static_cast<int> (std::clamp<std::int64_t> (length - start, 0, n));

        for (int c = 0; c < channels; ++c)
        {
            auto& s = step[static_cast<size_t> (c)];
            const float* x = in[c] + (fromFile > 0 ? start : 0);
            for (int i = 0; i < fromFile; ++i)
                s[static_cast<size_t> (i)] = x[i] * gain;
            std::fill (s.begin() + fromFile, s.begin() + n, 0.0f);
        }

        float* data[2] = { step[0].data(), step[1].data() };
        // Works in place: from here on `step` holds the limiter's output.
        engine.processBlock (data, channels, n, params, nullptr, nullptr);

        // The first `latency` outputs belong to the delay line.
        const int first = static_cast<int> (std::clamp<std::int64_t> (latency - start, 0, n));
        if (truePeak != nullptr && first < n)
        {
            const float* out[2] = { step[0].data() + first, step[1].data() + first };
            truePeak->add (out, n - first);
        }
        // The filters run on a copy that is stored back after the step; without that, their state
        // would not carry over to the next one.
        auto filters = weighting;
        for (int i = first; i < n; ++i)
        {
            const double zl = filters[0].process (step[0][static_cast<size_t> (i)]);
            double power = zl * zl;
            if (channels == 2)
            {
                const double zr = filters[1].process (step[1][static_cast<size_t> (i)]);
                power += zr * zr;
            }
            acc += power;

            // Blocks are counted in output frames and may span several steps. A last incomplete
            // block is never pushed: 10000 frames at 48 kHz give two values, and the remaining 400
            // frames are left out.
            if (++inBlock == blockLength)
            {
                subBlocks.push_back (acc / inBlock);
                acc = 0.0;
                inBlock = 0;
            }
        }
        weighting = filters;
    }

    return subBlocks;
}

// A 400 ms block is the mean of four neighbouring sub-blocks and moves on by one, so 10 sub-blocks
// give 7 blocks. No block spans two programmes. Null entries and lists shorter than four add
// nothing.
float pooledGatedLoudness (const std::vector<const std::vector<double>*>& subBlocks)
{
    std::vector<double> blocks;
    for (const auto* s : subBlocks)
        for (size_t k = 4; s != nullptr && k <= s->size(); ++k)
        {
            const double* sub = s->data() + (k - 4);
            blocks.push_back (0.25 * (sub[0] + sub[1] + sub[2] + sub[3]));
        }

    return gatedLoudnessOfBlocks (blocks);
}

// Both threads draw the next index from one atomic counter, so each index runs once and a slow job
// does not hold up the others. `work` must cope with two indices at the same time. Returns when
// all are done.
void runOnTwoThreads (int count, const std::function<void (int)>& work)
{
    std::atomic<int> next { 0 };
    const auto worker = [&]
    {
        for (int i = next.fetch_add (1); i < count; i = next.fetch_add (1))
            work (i);
    };

    std::thread helper;
    // `hardware_concurrency` may return 0 when the number is unknown; the calling thread then
    // works alone.
    if (count > 1 && std::thread::hardware_concurrency() > 1)
    {
        try
        {
            helper = std::thread (worker);
        }
        catch (const std::system_error&)
        {
            // One thread does it all.
        }
    }
    worker();
    if (helper.joinable())
        helper.join();
}

// Keeps every measured point sorted by gain, and in each round either finishes or measures up to
// two more. It relies on the loudness not falling as the gain rises.
GainSearch::Result GainSearch::run (float target, float guessDb, float stepDb, const Measure& measure)
{
    struct Point
    {
        float gain, lufs;
    };
    std::vector<Point> points;
    Result result;

    const auto clampGain = [] (float g) { return std::clamp (g, kLowestGainDb, kHighestGainDb); };
    // Exact equality is enough: it only spares a second simulation of the very same gain, as
    // happens when clamping lands on a limit again.
    const auto known = [&points] (float g)
    {
        return std::any_of (points.begin(), points.end(), [g] (const Point& p) { return p.gain == g; });
    };

    const auto probe = [&] (std::vector<float> gains)
    {
        std::vector<float> fresh;
        for (const float g : gains)
            if (! known (g) && std::find (fresh.begin(), fresh.end(), g) == fresh.end())
                fresh.push_back (g);
        if (fresh.empty())
            return;
        // `measure` must return one loudness per gain, in the order given, as they are paired by
        // index.
        const auto lufs = measure (fresh);
        for (size_t i = 0; i < fresh.size(); ++i)
        {
            points.push_back ({ fresh[i], lufs[i] });
            result.trail.emplace_back (fresh[i], lufs[i]);
        }
        result.probes += static_cast<int> (fresh.size());
        std::sort (points.begin(), points.end(), [] (const Point& a, const Point& b) { return a.gain < b.gain; });
    };

    const float g0 = clampGain (guessDb);
    float g1 = clampGain (guessDb + stepDb);
    // The slope further down needs two different gains. A guess of 30 with a step of 3 clamps to
    // 24 twice, so the second becomes 21.
    if (g1 == g0)
        g1 = clampGain (g0 - stepDb);
    probe ({ g0, g1 });

    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round)
    {
        // The best point so far, and the bracket around the target.
        const auto best = *std::min_element (points.begin(), points.end(), [target] (const Point& a, const Point& b) {
            return std::abs (a.lufs - target) < std::abs (b.lufs - target);
        });
        // Set before the exits below, so a return without a gain of its own reports the closest
        // point measured.
        result.gainDb = best.gain;
        result.lufs = best.lufs;

        // The points are sorted, so this is the highest gain tried; if even that is silent, there
        // is nothing to steer by.
        if (points.back().lufs <= kSilentCaptureLufs)
        {
            result.limit = Limit::silent;
            return result;
        }
        if (std::abs (best.lufs - target) <= kToleranceLu)
            return result;

        const Point* below = nullptr; // loudest point under the target
        const Point* above = nullptr; // quietest point at or over it
        for (const auto& p : points)
        {
            if (p.lufs < target)
                below = &p;
            else if (above == nullptr)
                above = &p;
        }

        // Gives up only once the limit itself has been measured, not merely approached.
        if (above == nullptr && points.back().gain >= kHighestGainDb)
        {
            result.limit = Limit::highestGain;
            result.gainDb = points.back().gain;
            result.lufs = points.back().lufs;
            return result;
        }
        if (below == nullptr && points.front().gain <= kLowestGainDb)
        {
            result.limit = Limit::lowestGain;
            result.gainDb = points.front().gain;
            result.lufs = points.front().lufs;
            return result;
        }

        float next = 0.0f, beside = 0.0f;
        if (below != nullptr && above != nullptr && above->gain - below->gain <= kTightBracketDb)
        {
            // So close that the loudness is a straight line between the two: the root
            // is read off it (to well under the tolerance) without another simulation.
            const float t = (target - below->lufs) / std::max (above->lufs - below->lufs, 1.0e-6f);
            // Target -14 between 4.0 dB at -14.06 and 4.2 dB at -13.91: t = 0.06 / 0.15 = 0.4, so
            // 4.08 dB. The loudness reported is the target, not a measured value, and the trail
            // gets no entry.
            result.gainDb = below->gain + t * (above->gain - below->gain);
            result.lufs = target;
            return result;
        }
        if (below != nullptr && above != nullptr)
        {
            // Within the bracket: the secant through its ends, and a point just beside it
            // on the side the curve's bend puts the root (the loudness bends down as the
            // limiter works harder, so the chord lies under it and overshoots the root).
            const float span = above->gain - below->gain;
            const float t = (target - below->lufs) / std::max (above->lufs - below->lufs, 1.0e-6f);
            // Kept off both ends, so that each round really shortens the bracket.
            next = below->gain + std::clamp (t, 0.02f, 0.98f) * span;
            const float error = std::min (std::abs (below->lufs - target), std::abs (above->lufs - target));
            // From 2 dB at -15 and 6 dB at -13 with target -14, `next` is 4 dB; the error of 1 LU
            // puts `beside` 0.5 lower, at 3.5. The span exceeds 0.3 dB here, so the clamp's upper
            // bound stays above its lower one.
            beside = next - std::clamp (0.5f * error, 0.002f, 0.25f * span);
            beside = std::clamp (beside, below->gain + 0.01f * span, above->gain - 0.01f * span);
        }
        else
        {
            // Outside: step on along the slope of the two nearest points (at least 0.1
            // dB/dB, so that a loudness held back by the ceiling still moves on).
            const bool up = above == nullptr;
            const auto& a = up ? points[points.size() - 2] : points[0];
            const auto& b = up ? points[points.size() - 1] : points[1];
            const float slope = std::max ((b.lufs - a.lufs) / std::max (b.gain - a.gain, 1.0e-3f), 0.1f);
            const auto& from = up ? b : a;
            const float step = std::clamp ((target - from.lufs) / slope, -12.0f, 12.0f);
            // Both overshoot on purpose, to get the target between two points. After 4 dB at -20
            // and 6 dB at -19 with target -14, the slope is 0.5 and the step 10 dB, giving 16.2
            // and 21 dB.
            next = clampGain (from.gain + step * 1.02f);
            beside = clampGain (from.gain + step * 1.5f);
            // Close to a limit the probe goes right onto it, since the limit checks above need
            // that gain measured: 23.7 becomes 24.
            if (up && next >= kHighestGainDb - 0.5f)
                next = kHighestGainDb;
            if (! up && next <= kLowestGainDb + 0.5f)
                next = kLowestGainDb;
        }

        // `below` and `above` point into `points`, which grows and is sorted again here, so they
        // must be found anew each round.
        probe ({ next, beside });
    }

    return result;
}

} // namespace qx::cli
