#pragma once

// The limiter engine's small steps and helpers, shared by the files that define
// its stages (LimiterEngine.cpp, LimiterBands.cpp). Not part of the engine's interface.

#include "FastDecibels.h"
#include "LimiterEngine.h"
#include "SimdKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qx
{
namespace engine_steps
{

constexpr int kLowCrossoverHz = 150;
constexpr int kMidCrossoverHz = 4000;
constexpr float kQuietFraction = 0.03f;    // of the ceiling
constexpr float kMaxReductionDb = 1000.0f; // see the wideband gain computer

// The dB conversions of gains and reductions are log2Float() and exp2Float(),
// within a few float steps of the exact values, in forms a loop over many of
// them vectorises.

/** Reduction in dB needed for a gain: none above 0.9999 (-0.00087 dB). */
inline float reductionOf (float gain) noexcept
{
    const float db = -kDecibelsPerOctaveF * log2Float (gain);
    return gain < 0.9999f ? db : 0.0f;
}

/** How far a peak lies over the ceiling in dB (meaningful where it does), capped
    at kMaxReductionDb. */
inline float overshootDb (float peak, float ceiling) noexcept
{
    return std::min (kDecibelsPerOctaveF * log2Float (peak / ceiling), kMaxReductionDb);
}

/** Gain of a reduction; anything up to 0.001 dB is exactly unity. */
inline float gainOf (float reductionDb) noexcept
{
    const float gain = exp2Float (-kOctavesPerDecibelF * reductionDb);
    return reductionDb > 0.001f ? gain : 1.0f;
}

/** Reduction as reported to the outside world, floored at -100 dB (a gain of
    1e-5 or less; 0 for unity). */
inline float reportedReductionOf (float gain) noexcept
{
    const float db = std::min (-kDecibelsPerOctaveF * log2Float (gain), 100.0f);
    return gain >= 1.0f ? 0.0f : (gain > 1.0e-5f ? db : 100.0f);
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

    simd::gainsOfReductions (reductions, gains, n, kUnityReduction); // gainOf() of each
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

} // namespace engine_steps

} // namespace qx
