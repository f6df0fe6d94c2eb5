#include "LimiterEngine.h"

#include "Decibels.h"
#include "FastDecibels.h"
#include "Silence.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qx
{
namespace
{

constexpr int kLowCrossoverHz = 150;
constexpr int kMidCrossoverHz = 4000;
constexpr float kQuietFraction = 0.03f;    // of the ceiling
constexpr float kMaxReductionDb = 1000.0f; // see the wideband gain computer

/** Reduction in dB needed for a gain: none above 0.9999 (-0.00087 dB). */
inline float reductionOf (float gain) noexcept
{
    return gain < 0.9999f ? -gainToDecibelsFast (gain) : 0.0f;
}

/** Gain of a reduction; anything up to 0.001 dB is exactly unity. */
inline float gainOf (float reductionDb) noexcept
{
    return reductionDb > 0.001f ? decibelsToGainFast (-reductionDb) : 1.0f;
}

/** Reduction as reported to the outside world, floored at -100 dB. */
inline float reportedReductionOf (float gain) noexcept
{
    if (gain == 1.0f) // the common case, and log10(1) is exactly 0
        return 0.0f;

    return gain > 0.0f ? -std::max (gainToDecibelsFast (gain), -100.0f) : 100.0f;
}

/** Follower states (>= 0) decay geometrically towards 0: once the fast follower
    rides on the slow one, a few dB take minutes to reach the smallest normal
    float, and without a flush would then stick on subnormal values, each step
    costing many times the normal price. A reduction below kNegligibleDb is taken
    as 0 instead. Every follower step is a min, a max or a weighted mean of states,
    so no later reduction moves by more than that: 1e-7 dB, a gain within 1.2e-8 of
    where it would be, a fifth of a float step. The engine comes to rest (where it
    skips the followers) about five times sooner: some 40 s after 7 dB of reduction
    at a 40 ms release, instead of over three minutes. */
constexpr float kNegligibleDb = 1.0e-7f;

/** The same for the density of limiting, a share of frames. It weighs the held
    reduction (6.25 per unit over 4 %), so 1e-9 of it moves a floor of up to
    20 dB by at most 1.25e-7 dB. */
constexpr float kNegligibleShare = 1.0e-9f;

inline float settle (float state, float negligible = kNegligibleDb) noexcept
{
    return state < negligible ? 0.0f : state;
}

/** The slow follower's step towards `target`: attack when rising, release
    otherwise. */
inline float slowStep (float state, float target, const Engine::Params& params) noexcept
{
    const float q = state < target ? params.slowAttackCoef : params.slowReleaseCoef;
    return settle (q * state + (1.0f - q) * target);
}

/** slowStep() with both candidates computed and one picked: the same values,
    with the choice off the path from the target to the result. For the block
    loops, whose speed is the length of that path; the frame-at-a-time path
    is better served by fewer operations. */
inline float slowStepPicked (float state, float target, const Engine::Params& params) noexcept
{
    const float attack = params.slowAttackCoef * state + (1.0f - params.slowAttackCoef) * target;
    const float release = params.slowReleaseCoef * state + (1.0f - params.slowReleaseCoef) * target;
    return settle (state < target ? attack : release);
}

/** Quiet decay of the band followers, counted on the full-band reference: after
    `quietLimit` quiet frames every follower decays. The count saturates at the
    limit: once past it only "still quiet" matters. */
template <typename Followers>
inline void bandQuietStep (Followers& followers, int& quietCount, float reference, int quietLimit,
                           const Engine::Params& params) noexcept
{
    if (reference >= kQuietFraction * params.ceiling)
    {
        quietCount = 0;
    }
    else if (quietCount >= quietLimit)
    {
        for (auto& f : followers)
        {
            f.fast *= params.quietCoef;
            f.slow *= params.quietCoef;
        }
    }
    else
    {
        ++quietCount;
    }
}

/** One frame of a band follower towards `reduction`; returns the new fast
    reduction before flushing (what the band's gain is made from). */
template <bool Picked, typename Follower>
inline float bandFollowerStep (Follower& f, float reduction, const Engine::Params& params) noexcept
{
    const float floor = std::min (0.85f * f.slow, f.fast);
    const float fast2 = f.fast < reduction ? reduction : (f.fast - floor) * params.releaseCoef + floor;
    f.slow = Picked ? slowStepPicked (f.slow, fast2, params) : slowStep (f.slow, fast2, params);
    f.fast = settle (fast2);
    return fast2;
}

inline size_t idx (int i) noexcept
{
    return static_cast<size_t> (i);
}

/** Reductions up to this many dB have a gain of exactly 1 (gainOf()). */
constexpr float kUnityReduction = 0.001f;

/** Whether every one of r[0] ... r[n - 1] is at most `limit`. Where limiting goes
    on, an early value answers; the whole stretch is read only where it holds. */
inline bool allAtMost (const float* r, int n, float limit) noexcept
{
    for (int i = 0; i < n; ++i)
        if (! (r[i] <= limit))
            return false;
    return true;
}

/** The quiet counter (see bandQuietStep() and Engine::followPeak()) after n frames
    with the given reference peaks, counted where every follower is at 0, so that
    the quiet decay has nothing to act on and only the count moves: it restarts at
    each frame at or above the quiet level and otherwise counts up to the limit. */
inline int quietCountAfter (int count, const float* reference, int n, float ceiling, int quietLimit) noexcept
{
    const float quietLevel = kQuietFraction * ceiling;
    int lastLoud = -1;

    for (int i = 0; i < n; ++i)
        lastLoud = reference[i] >= quietLevel ? i : lastLoud;

    if (lastLoud >= 0)
        return std::min (n - 1 - lastLoud, quietLimit);

    return count >= quietLimit ? count : std::min (count + n, quietLimit);
}

/** The gains of n reductions (gainOf() of each); returns whether all are exactly 1. */
inline bool gainsOfReductions (const float* reductions, float* gains, int n) noexcept
{
    if (allAtMost (reductions, n, kUnityReduction))
    {
        std::fill_n (gains, n, 1.0f);
        return true;
    }

    reductionsToGains (reductions, gains, n, kUnityReduction);
    return false;
}

/** A lookahead window over n gains in place; `allUnity` says they are all exactly 1.
    A window holding only unity passes ones through unchanged: then only its clock
    moves (LookaheadMin::skipUnity()), which gives the same values and state as
    running the ones through it. */
inline void lookahead (LookaheadMin& look, float* gains, int n, bool allUnity) noexcept
{
    if (allUnity && look.isAtUnity())
        look.skipUnity (n);
    else
        look.processBlock (gains, n);
}

} // namespace

Engine::Params Engine::makeParams (float ceilingDb, float releaseMs, bool bypass, double sampleRate) noexcept
{
    Params p;
    p.ceiling = ceilingDb <= -100.0f ? 0.0f : decibelsToGain (ceilingDb);
    p.releaseCoef = onePoleCoef (releaseMs / 1000.0f, sampleRate);
    p.slowAttackCoef = onePoleCoef (0.150f, sampleRate);
    p.slowReleaseCoef = onePoleCoef (8.0f * releaseMs / 1000.0f, sampleRate);
    p.bypass = bypass;
    p.fastReleaseCoef = onePoleCoef (0.025f * releaseMs / 1000.0f, sampleRate);
    p.densityCoef = onePoleCoef (0.030f, sampleRate);
    p.quietCoef = onePoleCoef (0.005f, sampleRate);
    return p;
}

Engine::Engine() = default;

void Engine::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    lookLong = std::max (nearestInt (sampleRate * 10.0 / 1000.0), 8);
    lookShort = std::max (nearestInt (sampleRate * 1.5 / 1000.0), 4);

    mainLook.reset (lookLong);
    for (auto& look : bandLook)
        look.reset (lookLong);

    for (int c = 0; c < 2; ++c)
    {
        lowFir[idx (c)].design (sampleRate, kLowCrossoverHz, nearestInt (0.05 * sampleRate));
        midFir[idx (c)].design (sampleRate, kMidCrossoverHz, nearestInt (0.004 * sampleRate));
    }
}

void Engine::configure (int newMode, bool truePeak)
{
    mode = std::clamp (newMode, 0, 2);
    truePeakOn = truePeak;
    wide = {};

    mainLook.reset (mode > 0 ? lookShort : lookLong);

    bandQuietCount = 0;
    quietLimit = nearestInt (0.05 * sampleRate);

    for (auto& band : bands)
        band = {};

    for (auto& look : bandLook)
        look.reset (look.getWindow());

    const bool multiband = mode == 2;

    for (size_t c = 0; c < 2; ++c)
    {
        mainDelay[c].reset (mode > 0 ? lookShort - 1 : 0);
        tpDelay[c].reset (truePeak && mode > 0 ? TruePeak::kDelay : 0);

        for (auto& delays : bandDelay)
            delays[c].reset (multiband ? lookLong - 1 : 0);

        detector[c].clear();
        lowFir[c].clear();
        midFir[c].clear();

        splitDelay[c].reset (multiband ? lowFir[c].getDelay() : 0);
        lowAlignDelay[c].reset (multiband ? midFir[c].getDelay() : 0);
        residualDelay[c].reset (multiband ? midFir[c].getDelay() : 0);
    }

    // No path through the split (the low-pass or its aligning delay, the mid low-pass
    // of the residual or the residual's delay, a band's delay) is longer than all of
    // its parts one after the other: after that many zeros nothing but zeros is left
    // anywhere in it. Cleared, it holds only zeros.
    splitMemory = lowFir[0].getMemory() + splitDelay[0].getLength() + midFir[0].getMemory()
                + std::max (lowAlignDelay[0].getLength(), residualDelay[0].getLength()) + bandDelay[0][0].getLength();
    splitSilence = splitMemory;
    splitChannels = -1; // every channel's part is clear
}

int Engine::latency() const noexcept
{
    const int truePeakDelay = truePeakOn ? TruePeak::kDelay : 0;

    switch (mode)
    {
        case 1:
            return (lookShort - 1) + truePeakDelay;
        case 2:
            return lowFir[0].getDelay() + midFir[0].getDelay() + (lookLong - 1) + (lookShort - 1) + truePeakDelay;
        default:
            return 0;
    }
}

int Engine::latencyFor (int newMode, bool truePeak, double rate) noexcept
{
    // The lengths prepare() and Fir::design() derive from the rate.
    const int longWindow = std::max (nearestInt (rate * 10.0 / 1000.0), 8);
    const int shortWindow = std::max (nearestInt (rate * 1.5 / 1000.0), 4);
    const auto firDelay = [] (int taps) { return ((std::max (taps, 1) | 1) - 1) / 2; };
    const int truePeakDelay = truePeak ? TruePeak::kDelay : 0;

    switch (std::clamp (newMode, 0, 2))
    {
        case 1:
            return (shortWindow - 1) + truePeakDelay;
        case 2:
            return firDelay (nearestInt (0.05 * rate)) + firDelay (nearestInt (0.004 * rate)) + (longWindow - 1) + (shortWindow - 1)
                 + truePeakDelay;
        default:
            return 0;
    }
}

bool Engine::isAtRest() const noexcept
{
    return atRest (wide) && atRest (bands);
}

float Engine::reductionOfGain (float gain) noexcept
{
    return reportedReductionOf (gain);
}

float Engine::process (float* frame, int channels, const Params& params) noexcept
{
    const auto result = processGain (frame, channels, params);
    return result.bandReduction + reportedReductionOf (result.gain);
}

Engine::FrameGain Engine::processGain (float* frame, int channels, const Params& params) noexcept
{
    const int numChannels = std::clamp (channels, 1, 2);

    for (int c = 0; c < numChannels; ++c)
        if (! std::isfinite (frame[c]))
            frame[c] = 0.0f;

    switch (mode)
    {
        case 1:
            return truePeakOn ? processFrame<1, true> (frame, numChannels, params)
                              : processFrame<1, false> (frame, numChannels, params);
        case 2:
            return truePeakOn ? processFrame<2, true> (frame, numChannels, params)
                              : processFrame<2, false> (frame, numChannels, params);
        default:
            return processFrame<0, false> (frame, numChannels, params);
    }
}

void Engine::processBlock (float* const* data, int channels, int numFrames, const Params& params, float* gains,
                           float* bandReductions, OutputTap* tap) noexcept
{
    const int numChannels = std::clamp (channels, 1, 2);
    float spareGains[kBlockStep];
    float spareBandReductions[kBlockStep];

    for (int start = 0; start < numFrames; start += kBlockStep)
    {
        const int n = std::min (kBlockStep, numFrames - start);
        float* step[2] = { data[0] + start, numChannels > 1 ? data[1] + start : nullptr };
        float* stepGains = gains != nullptr ? gains + start : spareGains;
        float* stepBandReductions = bandReductions != nullptr ? bandReductions + start : spareBandReductions;

        // Non-finite samples become silence (|x| <= FLT_MAX is isfinite (x), in a form
        // the compiler vectorises).
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < n; ++i)
                step[c][i] = std::abs (step[c][i]) <= std::numeric_limits<float>::max() ? step[c][i] : 0.0f;

        if (mode == 2)
        {
            bandStep (step, numChannels, n, params, stepBandReductions);

            if (truePeakOn)
                processStep<2, true> (step, numChannels, n, params, stepGains, tap);
            else
                processStep<2, false> (step, numChannels, n, params, stepGains, tap);
        }
        else if (mode == 0)
        {
            processStep<0, false> (step, numChannels, n, params, stepGains, tap);
        }
        else if (truePeakOn)
        {
            processStep<1, true> (step, numChannels, n, params, stepGains, tap);
        }
        else
        {
            processStep<1, false> (step, numChannels, n, params, stepGains, tap);
        }

        if (mode != 2)
            std::fill_n (stepBandReductions, n, 0.0f);
    }
}

void Engine::bandStep (float* const* data, int channels, int n, const Params& hostParams, float* bandMax) noexcept
{
    const Params params = hostParams;

    // Digital silence into a split that holds nothing but zeros: see silentBandStep().
    // A channel that joins brings its own state, which the count has not followed.
    bool zeros = true;
    for (int c = 0; c < channels && zeros; ++c)
        zeros = allZeros (data[c], n);

    if (channels != splitChannels)
    {
        if (splitChannels >= 0)
            splitSilence = 0;
        splitChannels = channels;
    }

    const bool silentSplit = zeros && isSplitSilent() && atRest (bands);
    splitSilence = zeros ? std::min (splitSilence + n, splitMemory) : 0;

    if (silentSplit)
    {
        silentBandStep (data, channels, n, params, bandMax);
        return;
    }

    // The split, frame by frame (the filters keep their own histories): the bands of
    // each channel, and for each frame the full-band reference channel k and the
    // band gains its peak asks for. None of this depends on the followers.
    float bandSamples[3][2][kBlockStep];
    float reductions[3][kBlockStep];
    float reference[kBlockStep];

    for (int i = 0; i < n; ++i)
    {
        float frame[2] = { data[0][i], channels > 1 ? data[1][i] : 0.0f };
        std::array<float, 2> low {}, mid {}, high {}, full {};
        splitFrame (frame, channels, low, mid, high, full);

        for (size_t c = 0; c < 2; ++c)
        {
            bandSamples[0][c][i] = low[c];
            bandSamples[1][c][i] = mid[c];
            bandSamples[2][c][i] = high[c];
        }

        const size_t k = (channels >= 2 && std::abs (full[1]) > std::abs (full[0])) ? 1 : 0;
        reference[i] = std::abs (full[k]);
        const auto bandGain = bandGainsFor (full[k], low[k], mid[k], high[k], params);

        for (size_t b = 0; b < 3; ++b)
            reductions[b][i] = reductionOf (bandGain[b]);
    }

    // The followers, frame by frame; their states in locals for the loop.
    std::array<BandFollower, 3> follower = bands;
    int quiet = bandQuietCount;
    float fastOut[3][kBlockStep];
    float bandGains[3][kBlockStep];
    std::array<bool, 3> unity {};

    if (atRest (follower) && allAtMost (reductions[0], n, 0.0f) && allAtMost (reductions[1], n, 0.0f) && allAtMost (reductions[2], n, 0.0f))
    {
        // Nothing to reduce and every follower at 0: each step would take a follower
        // from 0 towards 0 and leave it exactly there, and every gain is exactly 1.
        quiet = quietCountAfter (quiet, reference, n, params.ceiling, quietLimit);

        for (size_t b = 0; b < 3; ++b)
        {
            std::fill_n (bandGains[b], n, 1.0f);
            unity[b] = true;
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            bandQuietStep (follower, quiet, reference[i], quietLimit, params);

            for (size_t b = 0; b < 3; ++b)
                fastOut[b][i] = bandFollowerStep<true> (follower[b], reductions[b][i], params);
        }

        for (size_t b = 0; b < 3; ++b)
            unity[b] = gainsOfReductions (fastOut[b], bandGains[b], n);
    }

    bands = follower;
    bandQuietCount = quiet;

    // Windows, delays and the sum of the bands.
    bandWindows (bandGains, unity, n, bandMax);

    for (int c = 0; c < channels; ++c)
    {
        const auto ci = idx (c);
        float* x = data[c];
        std::fill_n (x, n, 0.0f);

        for (size_t b = 0; b < 3; ++b)
        {
            bandDelay[b][ci].processBlock (bandSamples[b][ci], n);

            for (int i = 0; i < n; ++i)
                x[i] += bandSamples[b][ci][i] * bandGains[b][i];
        }
    }
}

void Engine::bandWindows (float (&bandGains)[3][kBlockStep], const std::array<bool, 3>& unity, int n, float* bandMax) noexcept
{
    float least[kBlockStep];
    std::fill_n (least, n, 1.0f);

    for (size_t b = 0; b < 3; ++b)
    {
        lookahead (bandLook[b], bandGains[b], n, unity[b]);

        for (int i = 0; i < n; ++i)
            least[i] = std::min (least[i], bandGains[b][i]);
    }

    for (int i = 0; i < n; ++i)
        bandMax[i] = std::max (reportedReductionOf (least[i]), 0.0f);
}

void Engine::silentBandStep (float* const* data, int channels, int n, const Params& params, float* bandMax) noexcept
{
    // Zeros into filters and delays that hold only zeros give zeros: every band
    // sample is 0 (of either sign), so the peaks ask for no reduction, the followers
    // stay at 0 and every band gain is exactly 1, and the sum of the bands, which
    // starts from +0, is +0 whatever the windows make of those gains. Only the
    // positions of the filters and delays, the quiet count and the windows move.
    float reference[kBlockStep];
    std::fill_n (reference, n, 0.0f);
    bandQuietCount = quietCountAfter (bandQuietCount, reference, n, params.ceiling, quietLimit);

    float bandGains[3][kBlockStep];
    for (auto& gains : bandGains)
        std::fill_n (gains, n, 1.0f);
    bandWindows (bandGains, { true, true, true }, n, bandMax);

    for (int c = 0; c < channels; ++c)
    {
        const auto ci = idx (c);
        lowFir[ci].skipSilence (n);
        midFir[ci].skipSilence (n);
        splitDelay[ci].skipSilence (n);
        lowAlignDelay[ci].skipSilence (n);
        residualDelay[ci].skipSilence (n);

        for (auto& delays : bandDelay)
            delays[ci].skipSilence (n);

        std::fill_n (data[c], n, 0.0f);
    }
}

template <int Mode, bool Picked>
[[gnu::always_inline]] inline void Engine::followPeak (Wideband& state, float peak, const Params& params, int quietLimit) noexcept
{
    // A peak equal to the ceiling needs no reduction. A zero ceiling (-100 dB or
    // less) makes the ratio infinite; the cap keeps the followers finite (inf - inf
    // would leave them NaN for good) and lies far above anything a finite peak over
    // a ceiling of -100 dB can need.
    const float ceiling = params.ceiling;
    const float h = (! params.bypass && peak > ceiling) ? std::min (gainToDecibelsFast (peak / ceiling), kMaxReductionDb) : 0.0f;

    if (peak >= kQuietFraction * ceiling)
    {
        state.quietCount = 0;
    }
    else if (state.quietCount >= quietLimit)
    {
        // The count saturates here: once past the limit only "still quiet" matters.
        state.fast *= params.quietCoef;
        state.slow *= params.quietCoef;
        state.density *= params.quietCoef;
        state.hold *= params.quietCoef;
    }
    else
    {
        ++state.quietCount;
    }

    const auto slowTowards = [&params] (float slow, float target) noexcept {
        return Picked ? slowStepPicked (slow, target, params) : slowStep (slow, target, params);
    };

    if constexpr (Mode == 0)
    {
        const float floor = std::min (0.85f * state.slow, state.fast);
        const float fast2 = state.fast < h ? h : (state.fast - floor) * params.releaseCoef + floor;
        state.slow = slowTowards (state.slow, fast2);
        state.fast = settle (fast2);
    }
    else
    {
        // density: share of recent samples that needed reduction (about 30 ms memory).
        state.density = params.densityCoef * state.density + (h > 0.0f ? 1.0f - params.densityCoef : 0.0f);
        const float hold2 = state.hold < h ? h : params.slowReleaseCoef * state.hold;

        // The fast state falls within milliseconds to a floor standing for the
        // sustained reduction: the held level when limiting is dense (20 % and
        // more), 85 % of the slow average when it is sparse (4 % and less).
        const float w = std::clamp ((state.density - 0.04f) * 6.25f, 0.0f, 1.0f);
        const float floor = std::min (std::max (w * hold2, 0.85f * state.slow), std::max (hold2, state.fast));
        const float fast2 = state.fast < h ? h : (state.fast - floor) * params.fastReleaseCoef + floor;
        state.density = settle (state.density, kNegligibleShare);
        state.slow = slowTowards (state.slow, fast2);
        state.hold = settle (hold2);
        state.fast = settle (fast2);
    }
}

template <int Mode, bool TruePeakDetection>
void Engine::processStep (float* const* data, int channels, int n, const Params& hostParams, float* gains, OutputTap* tap) noexcept
{
    const Params params = hostParams; // a local copy nothing the loops store to can alias

    // Stages B to D of processFrame() one after the other over n frames (the
    // input is finite already; in multiband it is the band stage's output).
    // Only the followers (C) carry state from frame to frame within the block.

    // B: peak detection, the estimates of the undelayed input against the delayed samples.
    float peaks[kBlockStep];
    std::fill_n (peaks, n, 0.0f);

    for (int c = 0; c < channels; ++c)
    {
        if constexpr (TruePeakDetection)
        {
            detector[idx (c)].raiseEstimates (data[c], n, peaks);
            tpDelay[idx (c)].processBlock (data[c], n);
        }

        for (int i = 0; i < n; ++i)
            peaks[i] = std::max (peaks[i], std::abs (data[c][i]));
    }

    // C: the wideband gain computer, as in processFrame(), leaving each frame's fast
    // reduction. The state lives in a local for the loop, where the compiler can keep
    // it in registers.
    float reductions[kBlockStep] {};
    Wideband state = wide;
    bool unity = false;

    if (atRest (state) && (params.bypass || allAtMost (peaks, n, params.ceiling)))
    {
        // Nothing to reduce and the followers at 0: every step would leave them
        // exactly at 0 (see atRest()), so only the quiet count moves and every
        // gain is exactly 1. The tap's frames are worked off later (finish()).
        state.quietCount = quietCountAfter (state.quietCount, peaks, n, params.ceiling, quietLimit);
        std::fill_n (gains, n, 1.0f);
        unity = true;
    }
    else
    {
        OutputTap side;
        if (tap != nullptr)
            side = *tap;

        for (int i = 0; i < n; ++i)
        {
            followPeak<Mode, true> (state, peaks[i], params, quietLimit);
            reductions[i] = state.fast;

            if (tap != nullptr)
                side.next();
        }

        if (tap != nullptr)
            *tap = side;

        // The gains of those reductions (gainOf()).
        unity = gainsOfReductions (reductions, gains, n);
    }

    wide = state;

    if constexpr (Mode > 0)
        lookahead (mainLook, gains, n, unity);

    // D: output.
    const float ceiling = params.ceiling;

    for (int c = 0; c < channels; ++c)
    {
        float* x = data[c];
        mainDelay[idx (c)].processBlock (x, n);

        if (params.bypass)
        {
            for (int i = 0; i < n; ++i)
                x[i] *= gains[i];
        }
        else
        {
            for (int i = 0; i < n; ++i)
                x[i] = std::min (std::max (x[i] * gains[i], -ceiling), ceiling);
        }
    }
}

void Engine::splitFrame (const float* frame, int channels, std::array<float, 2>& low, std::array<float, 2>& mid,
                         std::array<float, 2>& high, std::array<float, 2>& full) noexcept
{
    // Split: low = 150 Hz low-pass, mid = 4 kHz low-pass of the residual, high = what is left.
    // The three bands add back to the input delayed by both filters' delays.
    std::array<float, 2> t {}, r {}, o {};

    if (channels == 2)
        Fir::processPair (lowFir[0], lowFir[1], frame[0], frame[1], t[0], t[1]);
    else
        t[0] = lowFir[0].process (frame[0]);

    for (int c = 0; c < channels; ++c)
    {
        const auto ci = idx (c);
        r[ci] = splitDelay[ci].process (frame[c]) - t[ci];
    }

    if (channels == 2)
        Fir::processPair (midFir[0], midFir[1], r[0], r[1], o[0], o[1]);
    else
        o[0] = midFir[0].process (r[0]);

    for (int c = 0; c < channels; ++c)
    {
        const auto ci = idx (c);
        const float t2 = lowAlignDelay[ci].process (t[ci]);
        const float r2 = residualDelay[ci].process (r[ci]);
        low[ci] = t2;
        mid[ci] = o[ci];
        high[ci] = r2 - o[ci];
        full[ci] = t2 + o[ci] + (r2 - o[ci]);
    }
}

std::array<float, 3> Engine::bandGainsFor (float peak, float low, float mid, float high, const Params& params) noexcept
{
    // Take the part of the peak above the geometric mean of peak and ceiling
    // (half the overshoot in dB) from the bands, in proportion to how much each
    // pushes in the direction of the peak.
    std::array<float, 3> bandGain { 1.0f, 1.0f, 1.0f };
    const float peakAbs = std::abs (peak);
    const float ceiling = params.ceiling;

    if (peakAbs > ceiling && ! params.bypass)
    {
        const float sign = peak >= 0.0f ? 1.0f : -1.0f;
        const std::array<float, 3> d { std::max (sign * low, 0.0f), std::max (sign * mid, 0.0f), std::max (sign * high, 0.0f) };
        const float total = d[0] + d[1] + d[2];

        if (total > 1.0e-9f)
        {
            const float excess = peakAbs - std::sqrt (peakAbs / ceiling) * ceiling;
            const float weight = std::max (d[0] / total * d[0] + d[1] / total * d[1] + d[2] / total * d[2], 1.0e-9f);

            for (size_t b = 0; b < 3; ++b)
                bandGain[b] = std::clamp (1.0f - d[b] * (excess / weight) / total, 0.1f, 1.0f);
        }
    }

    return bandGain;
}

float Engine::bandStage (float* frame, int channels, const Params& params) noexcept
{
    // Frame by frame the split always runs; the block path counts its silence afresh.
    splitSilence = 0;

    std::array<float, 2> low {}, mid {}, high {}, full {};
    splitFrame (frame, channels, low, mid, high, full);

    const size_t k = (channels >= 2 && std::abs (full[1]) > std::abs (full[0])) ? 1 : 0;
    const float peakAbs = std::abs (full[k]);

    bandQuietStep (bands, bandQuietCount, peakAbs, quietLimit, params);

    const auto bandGain = bandGainsFor (full[k], low[k], mid[k], high[k], params);

    for (int c = 0; c < channels; ++c)
        frame[c] = 0.0f;

    const std::array<const std::array<float, 2>*, 3> bandSamples { &low, &mid, &high };
    float leastGain = 1.0f;

    for (size_t b = 0; b < 3; ++b)
    {
        const float fast2 = bandFollowerStep<false> (bands[b], reductionOf (bandGain[b]), params);
        const float gain = bandLook[b].process (gainOf (fast2));

        for (int c = 0; c < channels; ++c)
        {
            const auto ci = idx (c);
            frame[c] += bandDelay[b][ci].process ((*bandSamples[b])[ci]) * gain;
        }

        leastGain = std::min (leastGain, gain);
    }

    // The largest band reduction is that of the smallest gain: the reported
    // reduction falls with the gain (distinct float gains are far enough apart
    // for the rounded logarithms to keep their order), so one logarithm
    // gives the same value as taking the largest of three.
    return std::max (reportedReductionOf (leastGain), 0.0f);
}

template <int Mode, bool TruePeakDetection>
Engine::FrameGain Engine::processFrame (float* frame, int channels, const Params& params) noexcept
{
    static_assert (Mode > 0 || ! TruePeakDetection, "the live mode has no true-peak path");

    // A: band stage.
    float bandMax = 0.0f;

    if constexpr (Mode == 2)
        bandMax = bandStage (frame, channels, params);

    // B: peak detection. The detector's phase 0 is the input six samples back,
    // so the audio is delayed by as much to line up with the estimate.
    float peak = 0.0f;

    if constexpr (TruePeakDetection)
    {
        if (channels == 2)
        {
            // Both channels' detectors at once; the same values as one at a time.
            float v0 = 0.0f, v1 = 0.0f;
            TruePeak::processPair (detector[0], detector[1], frame[0], frame[1], v0, v1);
            frame[0] = tpDelay[0].process (frame[0]);
            frame[1] = tpDelay[1].process (frame[1]);
            peak = std::max ({ peak, v0, std::abs (frame[0]) });
            peak = std::max ({ peak, v1, std::abs (frame[1]) });
        }
        else
        {
            for (int c = 0; c < channels; ++c)
            {
                const auto ci = idx (c);
                const float v = detector[ci].process (frame[c]);
                const float y = tpDelay[ci].process (frame[c]);
                frame[c] = y;
                peak = std::max ({ peak, v, std::abs (y) });
            }
        }
    }
    else
    {
        for (int c = 0; c < channels; ++c)
            peak = std::max (peak, std::abs (frame[c]));
    }

    // C: wideband gain computer.
    followPeak<Mode, false> (wide, peak, params, quietLimit);
    const float gain = Mode == 0 ? gainOf (wide.fast) : mainLook.process (gainOf (wide.fast));
    const float ceiling = params.ceiling;

    // D: output. The clamp catches what the gain computer could not (it acts
    // on sample values only; inter-sample overs are the detector's job).
    for (int c = 0; c < channels; ++c)
    {
        float y = mainDelay[idx (c)].process (frame[c]) * gain;

        if (! params.bypass)
            y = std::min (std::max (y, -ceiling), ceiling);

        frame[c] = y;
    }

    // E: the reduction is bandMax + reportedReductionOf (gain); see process().
    return { gain, bandMax };
}

} // namespace qx
