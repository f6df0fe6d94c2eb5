#pragma once

#include <vector>

namespace qx
{

/** Linear-phase windowed-sinc (Blackman) low-pass, used to split the
    multiband path. Delay (n - 1) / 2 samples, unit gain at DC.

    Every input is stored twice (history of 2n) so that the last n samples are
    always contiguous and each output is a single dot product. The dot product
    is summed in float in tap order; that order is part of the result. */
class Fir
{
public:
    /** A 1-tap pass-through until design() is called. */
    Fir();

    /** Designs an odd-length (taps | 1, at least 1) low-pass at `cutoffHz` and clears the history. May allocate. */
    void design (double sampleRate, double cutoffHz, int taps);

    /** Zeroes the history; the coefficients are kept. */
    void clear() noexcept;

    float process (float x) noexcept;

    /** Runs two filters of equal length side by side (the two channels of a
        stereo frame). Each result is bit-identical to its own process() call;
        interleaving the two in-order sums only lets them overlap in the CPU. */
    static void processPair (Fir& a, Fir& b, float xa, float xb, float& ya, float& yb) noexcept;

    int getNumTaps() const noexcept { return n; }
    int getDelay() const noexcept { return (n - 1) / 2; }
    const std::vector<float>& getCoefficients() const noexcept { return coef; }

private:
    float* push (float x) noexcept;

    std::vector<float> coef;
    std::vector<float> history;
    int n = 0;
    int pos = 0;
};

} // namespace qx
