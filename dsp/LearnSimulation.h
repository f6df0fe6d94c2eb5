#pragma once

#include <vector>

namespace qx
{

/** Captured programme to replay: `length` frames of `channels` (1 or 2)
    channels; `right` is read only for two channels. */
struct LearnCapture
{
    const float* left = nullptr;
    const float* right = nullptr;
    int length = 0;
    int channels = 1;
};

/** The limiter settings a simulation runs with. */
struct LearnSettings
{
    double sampleRate = 48000.0;
    int engineMode = 1;
    bool truePeak = true;
    float ceilingDb = -0.3f;
    float releaseMs = 40.0f;
};

/** What a simulation measured, for diagnostics and tests. */
struct LoudnessStats
{
    long measuredFrames = 0;
    int subBlocks = 0;
    int gatingBlocks = 0;
};

struct LearnResult
{
    float gainDb = 0.0f; // meaningless when not valid
    bool valid = false;  // false for a capture that is silent at 0 dB gain
};

constexpr float kSilentLufs = -100.0f;      // result when nothing can be measured
constexpr float kAbsoluteGateLufs = -70.0f; // a gating block passes above this
constexpr float kRelativeGateLu = 10.0f;    // below the loudness of the absolutely gated blocks
constexpr float kSilentCaptureLufs = -99.0f; // at 0 dB gain a capture must measure above this

/** BS.1770 loudness of a mean square: -0.691 + 10 log10(p + 1e-12). The
    logarithm is taken in double; the scaling happens in float. */
float loudnessOf (double meanSquare) noexcept;

/** Gated integrated loudness (ITU-R BS.1770) from the mean squares of
    consecutive 100 ms sub-blocks: 400 ms gating blocks advancing by one
    sub-block, an absolute gate at -70 LUFS and a relative gate 10 LU under
    the loudness of the blocks that passed it. kSilentLufs when fewer than 4
    sub-blocks exist or no block passes. */
float gatedLoudness (const std::vector<double>& subBlockMeanSquares, LoudnessStats* stats = nullptr);

/** Replays the capture at an input gain of `gainDb` through an engine of its
    own and returns the integrated loudness of the limited output in LUFS.
    The engine's latency is flushed with silence and skipped, so exactly the
    captured span is measured; a last incomplete 100 ms sub-block is dropped.
    Allocates; meant for a worker thread. */
float simulateLufs (const LearnCapture& capture, const LearnSettings& settings, float gainDb,
                    LoudnessStats* stats = nullptr);

/** Searches the input gain in [-12, 24] dB at which the simulated loudness
    meets `targetLufs`: probes at 0 and +6 dB, then -3 or +15 dB, choose a
    9 dB bracket, then eight bisection steps (11 simulations in all). The
    loudness is taken to grow with the gain; a simulated loudness equal to the
    target moves the upper bound. A target out of reach ends 9/512 dB inside
    the outer limit (-11.982421875 or 23.982421875 dB).

    `simulateLufsAt` is any callable float(float gainDb); the plug-in's reads
    the limiter settings afresh for each call. */
template <typename Simulate>
LearnResult findLearnGain (float targetLufs, Simulate&& simulateLufsAt)
{
    const float atZero = simulateLufsAt (0.0f);

    if (! (atZero > kSilentCaptureLufs))
        return { 0.0f, false };

    const float atSix = simulateLufsAt (6.0f);
    const bool up = targetLufs > atSix;

    const float probe = up ? 15.0f : -3.0f;
    const float atProbe = simulateLufsAt (probe);

    float lo = 0.0f;
    float hi = 0.0f;

    if (targetLufs > atProbe)
    {
        lo = probe;
        hi = up ? 24.0f : 6.0f;
    }
    else
    {
        lo = up ? 6.0f : -12.0f;
        hi = probe;
    }

    for (int step = 0; step < 8; ++step)
    {
        const float mid = (lo + hi) * 0.5f;

        if (targetLufs > simulateLufsAt (mid))
            lo = mid;
        else
            hi = mid;
    }

    return { (lo + hi) * 0.5f, true };
}

} // namespace qx
