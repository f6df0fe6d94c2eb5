#pragma once

#include "RealFft.h"

#include <vector>

namespace qx
{

/** Long FIR filter by uniformly partitioned FFT convolution, without added
    latency: each output is a direct dot product over the first `blockSize`
    taps (the head) plus the block's share of the remaining taps, which were
    computed in the frequency domain (overlap-save, one spectrum per past
    block) as soon as the previous block of input was complete.

    One sample in, one sample out, exactly like the direct form; the work of
    a whole block (two FFTs of 2 x blockSize points and one complex
    multiply-add per partition) happens on the sample that completes it. */
class PartitionedConvolver
{
public:
    /** Takes the impulse response and a block size (a power of two, at least
        4) and clears the state. May allocate. */
    void prepare (const float* taps, int numTaps, int newBlockSize);

    /** Zeroes the signal state; the filter is kept. */
    void clear() noexcept;

    float process (float x) noexcept;

    /** Runs two convolvers prepared with the same filter side by side (the
        two channels of a stereo frame); each result is bit-identical to its
        own process() call. */
    static void processPair (PartitionedConvolver& a, PartitionedConvolver& b, float xa, float xb, float& ya, float& yb) noexcept;

    /** process (0) n times, where the state holds nothing but zeros (the last
        getMemory() inputs were zeros): every output would be 0, so only the
        block position and the ring of spectra move. */
    void skipSilence (int n) noexcept;

    /** Inputs after which the state depends on nothing older: the two blocks
        of input, the partitions' spectra and the tail made from them. */
    int getMemory() const noexcept { return (partitions + 3) * blockSize; }

    int getBlockSize() const noexcept { return blockSize; }
    int getNumPartitions() const noexcept { return partitions; }

private:
    void finishBlock() noexcept;

    RealFft fft;
    int blockSize = 0;
    int partitions = 0; // frequency-domain partitions after the head
    int fill = 0;       // samples of the current block received
    int newest = 0;     // slot of the latest input spectrum

    std::vector<float> headReversed;         // taps blockSize - 1 down to 0
    std::vector<float> input;                // previous block, then the current one
    std::vector<float> kernelRe, kernelIm;   // one spectrum per partition, scaled by 1 / (2 blockSize)
    std::vector<float> spectraRe, spectraIm; // ring of the last `partitions` input spectra
    std::vector<float> accRe, accIm;
    std::vector<float> tail;                 // the partitions' part of the current block's outputs
    std::vector<float> scratch;
};

} // namespace qx
