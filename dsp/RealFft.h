#pragma once

#include <vector>

namespace qx
{

/** Unscaled FFT of a real sequence of a power-of-two length N (at least 4),
    computed through a complex FFT of N / 2 points.

    Spectra are held as N / 2 real and N / 2 imaginary parts; bins 0 and N / 2
    are both real, so the Nyquist bin's value is kept in the imaginary slot of
    bin 0. inverse (forward (x)) gives N x. Not thread-safe: the transforms use
    the object's scratch space. */
class RealFft
{
public:
    /** Sizes the tables for `size` points (rounded up to a power of two, at least 4). May allocate. */
    void prepare (int size);

    int getSize() const noexcept { return size; }

    /** time[0, N) to re[0, N/2), im[0, N/2). */
    void forward (const float* time, float* re, float* im) noexcept;

    /** re, im (as forward() writes them) to time[0, N), scaled by N. */
    void inverse (const float* re, const float* im, float* time) noexcept;

private:
    void complexTransform (float* re, float* im, const float* twiddleIm) const noexcept;

    int size = 0;
    int half = 0; // complex points
    std::vector<int> bitReversed;
    std::vector<float> stageCos, stageSin, stageSinInverse; // per stage, contiguous
    std::vector<float> splitCos, splitSin;                  // e^(-2 pi i k / N), k < N / 2
    std::vector<float> workRe, workIm;
};

} // namespace qx
