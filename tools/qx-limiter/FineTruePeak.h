#pragma once

#include <cstdint>
#include <vector>

namespace qx::cli
{

/** A true-peak meter of its own, independent of the limiter's 4x detector: 8x
    oversampling through a long Kaiser-windowed sinc interpolator, designed for the
    sample rate so that the passband is flat to within 0.01 dB up to 21 kHz (or 0.458 of
    the rate, whichever is lower: 20.2 kHz at 44.1 kHz) and images are at least 90 dB down. It reports the
    largest interpolated magnitude and counts the interpolated points above a threshold.
    Samples pass through unchanged phases: the original samples are points of their own. */
class FineTruePeak
{
public:
    static constexpr int kFactor = 8;

    /** How the sums are formed: with the machine's widest vectors and fused
        multiply-adds, with 8-float vectors (AVX2 and FMA, where the machine has them),
        or plainly (the reference the others are checked against). */
    enum class Arithmetic
    {
        fastest,
        eightWide,
        plain
    };

    /** `thresholdDb`: points above this level (dBTP) are counted as overs. */
    FineTruePeak (double sampleRate, int channels, float thresholdDb, Arithmetic arithmetic = Arithmetic::fastest);

    /** Adds `numFrames` frames of `channels` planar channels. */
    void add (const float* const* channelData, int numFrames);

    /** Flushes the interpolator's tail (the last samples' neighbourhood); call once at the end. */
    void finish();

    /** Largest interpolated magnitude, linear, over all channels. */
    float getPeak() const noexcept { return peak; }
    float getPeakDb() const noexcept;

    /** Interpolated points (8 per frame and channel) above the threshold. */
    std::int64_t getOvers() const noexcept { return overs; }

    int getTapsPerPhase() const noexcept { return tapsPerPhase; }

    /** The interpolator's gain (dB) for a sine at `frequency`, from its coefficients:
        the sum over each phase's taps of h * e^(-jwn), worst of the phases. */
    double responseDb (double frequency) const;

private:
    double sampleRate;
    int channels;
    int tapsPerPhase = 0;
    float threshold = 1.0f;
    float l1 = 0.0f;                 // the largest sum of |weights| of a phase
    std::vector<float> coefficients; // [tap][phase], oldest tap first
    std::vector<float> table;        // the coefficients as the kernel reads them
    void (*kernel) (const float*, const float*, int, float*) = nullptr;
    std::vector<std::vector<float>> history; // per channel: the last tapsPerPhase - 1 samples, then the block
    float peak = 0.0f;
    std::int64_t overs = 0;
    bool finished = false;

    void run (int channel, const float* x, int n);
    static std::vector<float> design (int taps);
};

} // namespace qx::cli
