#pragma once

#include <array>

namespace qx
{

/** 4x oversampled peak estimate (ITU-R BS.1770 style true peak).

    A 49-tap Kaiser-windowed (beta 5) sinc interpolator split into four
    13-tap polyphase branches. Phase p estimates the signal p quarter samples
    after the input of 6 samples back; phase 0 is that input itself, so audio
    delayed by kDelay samples lines up with the estimate. Owns no heap memory. */
class TruePeak
{
public:
    static constexpr int kTaps = 13;
    static constexpr int kPhases = 4;
    static constexpr int kDelay = 6;
    static constexpr int kMeterBlock = 64; // raisePeaks() works through blocks in steps of this many samples

    /** Also makes sure the shared coefficient table exists, so that it is never
        built (under a static-initialisation guard) on the audio thread. */
    TruePeak() noexcept;

    /** Zeroes the history. */
    void clear() noexcept;

    /** Pushes one sample and returns the largest magnitude of the four
        interpolated values (0 or more). */
    float process (float x) noexcept;

    /** Pushes one sample and returns the four interpolated values themselves,
        phase 0 first. process() is the peak of these. */
    std::array<float, kPhases> processPhases (float x) noexcept;

    /** Two detectors side by side (the channels of a stereo frame). Each peak is
        bit-identical to its own process() call; running the two in-order sums
        together only lets them overlap in the CPU. */
    static void processPair (TruePeak& a, TruePeak& b, float xa, float xb, float& peakA, float& peakB) noexcept;

    /** Runs n samples through the detector and raises peaks[i] to the larger of
        process(x[i]) and |x[i]| where that is higher. The same values as n calls
        of process(), computed eight samples side by side (with AVX2 where the
        CPU has it); a stretch of silence after silence costs only the check. */
    void raisePeaks (const float* x, int n, float* peaks) noexcept;

    /** raisePeaks() without the inputs themselves: peaks[i] is raised to
        process(x[i]) only. */
    void raiseEstimates (const float* x, int n, float* peaks) noexcept;

private:
    template <bool WithInput>
    void raise (const float* x, int n, float* peaks) noexcept;

    /** Whether the history and x[0] ... x[n - 1] are all zeros. */
    bool isSilentFor (const float* x, int n) const noexcept;

    const float* push (float x) noexcept;

    std::array<float, 2 * kTaps> history {}; // every sample twice, so the last kTaps are contiguous
    int pos = 0;                             // index of the newest sample (and of its copy minus kTaps)
};

} // namespace qx
