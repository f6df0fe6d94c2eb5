// The limiter engine's band stage (multiband mode): the linear-phase split, the band
// gains a peak asks for, the band followers and windows, and the sum of the bands.

#include "LimiterEngine.h"

#include "EngineSteps.h"
#include "Silence.h"

#include <algorithm>
#include <cmath>

namespace qx
{
using namespace engine_steps;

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

    // The largest band reduction is that of the smallest gain (the reported
    // reduction falls with the gain): one logarithm instead of three, as the
    // block path's bandWindows() takes it.
    return std::max (reportedReductionOf (leastGain), 0.0f);
}

} // namespace qx
