#pragma once

#include "TruePeakDetector.h"

#include <array>

namespace qx
{

/** The output's true-peak meter: the 4x oversampled peak of one or two channels,
    held and falling by kDecay per sample once the signal is lower.

    The hold after a stretch of n samples with peaks p[0] ... p[n - 1] is
    max (d^n hold, max over i of d^(n - 1 - i) p[i]): every peak decayed to the
    stretch's end. That is worked out a stretch at a time, with the powers of d
    from a table, instead of sample by sample: the products are independent,
    where the sample-by-sample form is a chain of dependent choices. A sample
    whose peak lies between the decayed and the undecayed hold raises the hold
    here, where a strict "lower than the hold" test would let it fall: the
    readings differ by less than one step of decay (0.0026 dB). */
class TruePeakMeter
{
public:
    static constexpr float kDecay = 0.9997f;

    TruePeakMeter() noexcept;

    /** Forgets the history and the hold. */
    void reset() noexcept;

    /** Measures numSamples samples of `channels` channels (0 to 2; channel c's
        samples at data[c]). */
    void process (const float* const* data, int channels, int numSamples) noexcept;

    /** The held true peak (linear, 0 or more). */
    float getHold() const noexcept { return hold; }

private:
    static constexpr int kStretch = TruePeak::kMeterBlock;

    std::array<TruePeak, 2> detectors {};
    std::array<float, kStretch + 1> decayPowers {}; // d^k for k = 0 ... kStretch
    std::array<float, kStretch> decayToEnd {};      // d^(kStretch - 1 - k): a stretch's sample k decayed to its end
    std::array<float, kStretch> peaks {};
    float hold = 0.0f;
};

} // namespace qx
