#include "LimiterEngine.h"

#include "EngineSteps.h"

#include "Decibels.h"
#include "FastDecibels.h"
#include "Silence.h"
#include "SimdKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qx
{
using namespace engine_steps;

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
                           float* bandReductions) noexcept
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
                processStep<2, true> (step, numChannels, n, params, stepGains);
            else
                processStep<2, false> (step, numChannels, n, params, stepGains);
        }
        else if (mode == 0)
        {
            processStep<0, false> (step, numChannels, n, params, stepGains);
        }
        else if (truePeakOn)
        {
            processStep<1, true> (step, numChannels, n, params, stepGains);
        }
        else
        {
            processStep<1, false> (step, numChannels, n, params, stepGains);
        }

        if (mode != 2)
            std::fill_n (stepBandReductions, n, 0.0f);
    }
}


[[gnu::always_inline]] inline float Engine::overshootOf (float peak, const Params& params) noexcept
{
    // A peak equal to the ceiling needs no reduction. A zero ceiling (-100 dB or
    // less) makes the ratio infinite; the cap keeps the followers finite (inf - inf
    // would leave them NaN for good) and lies far above anything a finite peak over
    // a ceiling of -100 dB can need.
    const float ceiling = params.ceiling;
    return (! params.bypass && peak > ceiling) ? overshootDb (peak, ceiling) : 0.0f;
}

void Engine::quietStep (Wideband& state, float peak, const Params& params, int quietLimit) noexcept
{
    if (peak >= kQuietFraction * params.ceiling)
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
}

void Engine::overshootsOf (const float* peaks, float* overshoots, int n, const Params& params) noexcept
{
    if (params.bypass)
    {
        std::fill_n (overshoots, n, 0.0f);
        return;
    }

    const float ceiling = params.ceiling;
    if (allAtMost (peaks, n, ceiling))
    {
        std::fill_n (overshoots, n, 0.0f);
        return;
    }

    simd::overshoots (peaks, overshoots, n, ceiling, kMaxReductionDb); // overshootOf() of each
}

// followRun() comes in three builds. The baseline one multiplies and adds; the
// AVX2 and AVX-512 ones fuse each multiply-add on the followers' chain into one
// step (one rounding instead of two, so their values differ from the baseline's by
// a float step or so, and agree with each other), and AVX-512's 32 vector registers
// hold every state and coefficient (with 16, some go to the stack and back on every
// frame).
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
    #define QX_FOLLOWERS_FUSED 1
#else
    #define QX_FOLLOWERS_FUSED 0
#endif

template <int Mode>
void Engine::followRunBaseline (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept
{
    followSteps<Mode, false> (state, overshoots, reductions, n, params);
}

#if QX_FOLLOWERS_FUSED
template <int Mode>
__attribute__ ((target ("avx2,fma"))) void Engine::followRunFused (Wideband& state, const float* overshoots, float* reductions,
                                                                   int n, const Params& params) noexcept
{
    followSteps<Mode, true> (state, overshoots, reductions, n, params);
}

template <int Mode>
__attribute__ ((target ("avx512f,avx512vl,avx2,fma"))) void Engine::followRunWide (Wideband& state, const float* overshoots,
                                                                                    float* reductions, int n,
                                                                                    const Params& params) noexcept
{
    followSteps<Mode, true> (state, overshoots, reductions, n, params);
}
#endif

template <int Mode>
void Engine::followRun (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept
{
#if QX_FOLLOWERS_FUSED
    switch (simd::activeLevel())
    {
        case simd::Level::avx512:
            followRunWide<Mode> (state, overshoots, reductions, n, params);
            return;
        case simd::Level::avx2:
            followRunFused<Mode> (state, overshoots, reductions, n, params);
            return;
        case simd::Level::generic:
            break;
    }
#endif
    followRunBaseline<Mode> (state, overshoots, reductions, n, params);
}

template <int Mode, bool Fused>
[[gnu::always_inline]] inline void Engine::followSteps (Wideband& state, const float* overshoots, float* reductions, int n,
                                                        const Params& params) noexcept
{
    // a b + c, fused where the build has the instruction.
    const auto mulAdd = [] (float a, float b, float c) noexcept { return Fused ? std::fma (a, b, c) : a * b + c; };

    float fast = state.fast, slow = state.slow, density = state.density, hold = state.hold;
    const float release = Mode == 0 ? params.releaseCoef : params.fastReleaseCoef;
    const float releaseRest = 1.0f - release;
    const float releaseRestOfSlow = releaseRest * 0.85f; // weight of the slow state's share of the floor
    const float attackSlow = params.slowAttackCoef, attackSlowRest = 1.0f - attackSlow;
    const float releaseSlow = params.slowReleaseCoef, releaseSlowRest = 1.0f - releaseSlow;
    const float densityCoef = params.densityCoef, densityRest = 1.0f - densityCoef;

    // The states settle (see settle()) every kSettlePeriod frames counted from the
    // engine's start, off the chain of dependent steps that runs through each frame,
    // and at the same frames however the frames come in.
    int sinceSettled = state.sinceSettled;

    for (int i = 0; i < n; ++i)
    {
        const float h = overshoots[i];
        const float kept = release * fast;
        const float towardsSlow = mulAdd (releaseRestOfSlow, slow, kept);
        float released;

        if constexpr (Mode == 0)
        {
            // floor = min (0.85 slow, fast)
            released = std::min (towardsSlow, mulAdd (releaseRest, fast, kept));
        }
        else
        {
            // floor = min (max (w hold, 0.85 slow), max (hold, fast)), with the new
            // density and hold
            density = mulAdd (densityCoef, density, h > 0.0f ? densityRest : 0.0f);
            hold = hold < h ? h : releaseSlow * hold;
            const float w = std::clamp ((density - 0.04f) * 6.25f, 0.0f, 1.0f);
            const float towardsHold = mulAdd (releaseRest, hold, kept);
            const float towardsDenseHold = mulAdd (releaseRest, w * hold, kept);
            released = std::min (std::max (towardsDenseHold, towardsSlow), std::max (towardsHold, mulAdd (releaseRest, fast, kept)));
        }

        const float fast2 = fast < h ? h : released;
        const float rising = mulAdd (attackSlowRest, fast2, attackSlow * slow);
        const float falling = mulAdd (releaseSlowRest, fast2, releaseSlow * slow);
        slow = slow < fast2 ? rising : falling;
        fast = fast2;
        reductions[i] = fast2;

        if (++sinceSettled == kSettlePeriod)
        {
            sinceSettled = 0;
            fast = settle (fast);
            slow = settle (slow);
            density = settle (density, kNegligibleShare);
            hold = settle (hold);
        }
    }

    state.sinceSettled = sinceSettled;
    state.fast = fast;
    state.slow = slow;
    state.density = density;
    state.hold = hold;
}

template <int Mode, bool TruePeakDetection>
void Engine::processStep (float* const* data, int channels, int n, const Params& hostParams, float* gains) noexcept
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
    float reductions[kBlockStep]; // filled by the followers before it is read
    Wideband state = wide;
    bool unity = false;

    if (atRest (state) && (params.bypass || allAtMost (peaks, n, params.ceiling)))
    {
        // Nothing to reduce and the followers at 0: every step would leave them
        // exactly at 0 (see atRest()), so only the quiet count moves and every
        // gain is exactly 1.
        state.quietCount = quietCountAfter (state.quietCount, peaks, n, params.ceiling, quietLimit);
        state.sinceSettled = (state.sinceSettled + n) % kSettlePeriod;
        std::fill_n (gains, n, 1.0f);
        unity = true;
    }
    else
    {
        // Each frame's overshoot first, off the followers' chain of dependent steps.
        float overshoots[kBlockStep];
        overshootsOf (peaks, overshoots, n, params);

        if (state.quietCount + n <= quietLimit)
        {
            // No frame of this step can reach the quiet decay: only the count moves,
            // and it is worked out afterwards.
            const int quietCount = quietCountAfter (state.quietCount, peaks, n, params.ceiling, quietLimit);
            followRun<Mode> (state, overshoots, reductions, n, params);
            state.quietCount = quietCount;
        }
        else
        {
            // Towards or in a quiet spell, a frame at a time.
            for (int i = 0; i < n; ++i)
            {
                quietStep (state, peaks[i], params, quietLimit);
                followRun<Mode> (state, overshoots + i, reductions + i, 1, params);
            }
        }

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
    const float h = overshootOf (peak, params);
    float reduction = 0.0f;
    quietStep (wide, peak, params, quietLimit);
    followRun<Mode> (wide, &h, &reduction, 1, params);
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
