#include "PartitionedConvolver.h"

#include "SimdKernels.h"

#include <algorithm>

namespace qx
{
namespace
{

inline size_t at (int i) noexcept
{
    return static_cast<size_t> (i);
}

} // namespace

void PartitionedConvolver::prepare (const float* taps, int numTaps, int newBlockSize)
{
    fft.prepare (2 * std::max (newBlockSize, 4));
    blockSize = fft.getSize() / 2;
    numTaps = std::max (numTaps, 0);
    partitions = std::max (numTaps - blockSize, 0) / blockSize + ((std::max (numTaps - blockSize, 0) % blockSize) != 0 ? 1 : 0);

    const auto b = at (blockSize);
    const auto spectrumFloats = at (partitions) * b;

    headReversed.assign (b, 0.0f);
    for (int k = 0; k < std::min (numTaps, blockSize); ++k)
        headReversed[at (blockSize - 1 - k)] = taps[k];

    kernelRe.assign (spectrumFloats, 0.0f);
    kernelIm.assign (spectrumFloats, 0.0f);

    // The inverse transform scales by 2 blockSize; the kernels take that back.
    const float scale = 1.0f / static_cast<float> (2 * blockSize);
    std::vector<float> padded (2 * b);

    for (int p = 0; p < partitions; ++p)
    {
        std::fill (padded.begin(), padded.end(), 0.0f);
        const int first = (p + 1) * blockSize;

        for (int k = first; k < std::min (first + blockSize, numTaps); ++k)
            padded[at (k - first)] = taps[k] * scale;

        fft.forward (padded.data(), kernelRe.data() + at (p) * b, kernelIm.data() + at (p) * b);
    }

    input.assign (2 * b, 0.0f);
    spectraRe.assign (spectrumFloats, 0.0f);
    spectraIm.assign (spectrumFloats, 0.0f);
    accRe.assign (b, 0.0f);
    accIm.assign (b, 0.0f);
    tail.assign (b, 0.0f);
    scratch.assign (2 * b, 0.0f);
    fill = 0;
    newest = 0;
}

void PartitionedConvolver::clear() noexcept
{
    std::fill (input.begin(), input.end(), 0.0f);
    std::fill (spectraRe.begin(), spectraRe.end(), 0.0f);
    std::fill (spectraIm.begin(), spectraIm.end(), 0.0f);
    std::fill (tail.begin(), tail.end(), 0.0f);
    fill = 0;
    newest = 0;
}

float PartitionedConvolver::process (float x) noexcept
{
    input[at (blockSize + fill)] = x;

    // Head: taps 0 to blockSize - 1 over the newest blockSize inputs, the
    // newest taken from the register (a vector load over the value just
    // stored would have to wait for the store to complete).
    const float head = simd::dot (headReversed.data(), input.data() + fill + 1, blockSize - 1)
                       + headReversed[at (blockSize - 1)] * x;
    const float y = head + tail[at (fill)];

    if (++fill == blockSize)
        finishBlock();

    return y;
}

void PartitionedConvolver::processPair (PartitionedConvolver& a, PartitionedConvolver& b, float xa, float xb, float& ya,
                                        float& yb) noexcept
{
    // In step (a mono frame advances only the first) and of one size: share the head's loads.
    if (a.fill != b.fill || a.blockSize != b.blockSize)
    {
        ya = a.process (xa);
        yb = b.process (xb);
        return;
    }

    const int fill = a.fill;
    const int last = a.blockSize - 1;
    a.input[at (a.blockSize + fill)] = xa;
    b.input[at (b.blockSize + fill)] = xb;

    float headA = 0.0f;
    float headB = 0.0f;
    simd::dotPair (a.headReversed.data(), a.input.data() + fill + 1, b.input.data() + fill + 1, last, &headA, &headB);

    ya = (headA + a.headReversed[at (last)] * xa) + a.tail[at (fill)];
    yb = (headB + a.headReversed[at (last)] * xb) + b.tail[at (fill)];

    if (++a.fill == a.blockSize)
        a.finishBlock();
    if (++b.fill == b.blockSize)
        b.finishBlock();
}

void PartitionedConvolver::skipSilence (int n) noexcept
{
    if (n <= 0 || blockSize <= 0)
        return;

    // Each block completed on zeros would put the spectrum of zeros in the next
    // slot and leave the input and the tail at zeros, where they are already.
    const long long total = static_cast<long long> (fill) + n;
    const long long blocks = total / blockSize;
    fill = static_cast<int> (total % blockSize);

    if (partitions > 0)
        newest = static_cast<int> ((newest + blocks) % partitions);
}

void PartitionedConvolver::finishBlock() noexcept
{
    fill = 0;

    if (partitions == 0)
    {
        std::copy (input.begin() + blockSize, input.end(), input.begin());
        return;
    }

    const auto b = at (blockSize);

    // Spectrum of the last two blocks of input; overlap-save keeps the second half.
    newest = newest + 1 == partitions ? 0 : newest + 1;
    fft.forward (input.data(), spectraRe.data() + at (newest) * b, spectraIm.data() + at (newest) * b);
    std::copy (input.begin() + blockSize, input.end(), input.begin());

    // Partition p (taps (p + 1) blockSize onwards) meets the input spectrum of p blocks before the newest.
    std::fill (accRe.begin(), accRe.end(), 0.0f);
    std::fill (accIm.begin(), accIm.end(), 0.0f);
    float dc = 0.0f;
    float nyquist = 0.0f;

    for (int p = 0, slot = newest; p < partitions; ++p, slot = (slot == 0 ? partitions - 1 : slot - 1))
    {
        const float* xRe = spectraRe.data() + at (slot) * b;
        const float* xIm = spectraIm.data() + at (slot) * b;
        const float* hRe = kernelRe.data() + at (p) * b;
        const float* hIm = kernelIm.data() + at (p) * b;

        simd::complexMultiplyAccumulate (accRe.data(), accIm.data(), xRe, xIm, hRe, hIm, blockSize);

        // Bin 0 holds two real bins (DC and Nyquist), which multiply separately.
        dc += xRe[0] * hRe[0];
        nyquist += xIm[0] * hIm[0];
    }

    accRe[0] = dc;
    accIm[0] = nyquist;

    fft.inverse (accRe.data(), accIm.data(), scratch.data());
    std::copy (scratch.begin() + blockSize, scratch.end(), tail.begin());
}

} // namespace qx
