#pragma once

#include "PartitionedConvolver.h"

#include <vector>

namespace qx
{

/** Linear-phase windowed-sinc (Blackman) low-pass, used to split the
    multiband path. Delay (n - 1) / 2 samples, unit gain at DC.

    Two ways to run it, both one sample in and one out with no latency beyond
    the filter's own:
      - direct: every input is stored twice (history of 2n) so that the last
        n samples are always contiguous and each output is a single vector
        dot product (simd::dot);
      - partitioned: FFT convolution in blocks with a direct head
        (PartitionedConvolver), far cheaper for long filters.
    Both differ from an in-order float sum by float rounding only. */
class Fir
{
public:
    enum class Method
    {
        automatic,  // partitioned from kPartitionedFromTaps taps on, else direct
        direct,
        partitioned
    };

    /** Filters at least this long run partitioned when the method is automatic
        (measured: 193 taps are cheaper direct, 769 partitioned). */
    static constexpr int kPartitionedFromTaps = 512;

    /** A 1-tap pass-through until design() is called. */
    Fir();

    /** Designs an odd-length (taps | 1, at least 1) low-pass at `cutoffHz` and
        clears the history. The partitioned form uses blocks of `blockSize`
        samples (a power of two; 0 picks partitionBlockSize()). May allocate. */
    void design (double sampleRate, double cutoffHz, int taps, Method method = Method::automatic, int blockSize = 0);

    /** Zeroes the history; the coefficients are kept. */
    void clear() noexcept;

    float process (float x) noexcept;

    /** Runs two filters side by side (the two channels of a stereo frame).
        Each result is bit-identical to its own process() call; filters of the
        same design share their coefficient loads. */
    static void processPair (Fir& a, Fir& b, float xa, float xb, float& ya, float& yb) noexcept;

    /** process (0) numSamples times, where the last getMemory() inputs were
        zeros: every output would be 0, and only positions move. */
    void skipSilence (int numSamples) noexcept;

    /** Inputs after which the filter's state depends on nothing older. */
    int getMemory() const noexcept { return partitioned ? convolver.getMemory() : n; }

    int getNumTaps() const noexcept { return n; }
    int getDelay() const noexcept { return (n - 1) / 2; }
    bool isPartitioned() const noexcept { return partitioned; }
    const std::vector<float>& getCoefficients() const noexcept { return coef; }

    /** Block size of the partitioned form for a filter of `taps` taps. */
    static int partitionBlockSize (int taps) noexcept;

private:
    /** What design() was given: equal keys mean equal coefficients. */
    struct DesignKey
    {
        double sampleRate = 0.0;
        double cutoffHz = 0.0;
        int taps = 1;
        int blockSize = 0; // 0: direct form

        bool operator== (const DesignKey&) const = default;
    };

    DesignKey key;
    std::vector<float> coef;
    std::vector<float> history;
    int n = 0;
    int pos = 0;
    bool partitioned = false;
    PartitionedConvolver convolver;
};

} // namespace qx
