/*
 * Transforms real samples by packing them in pairs into a complex sequence of half the length,
 * running one radix-2 transform on it, and separating or merging the two interleaved spectra with
 * a second set of twiddles. The tables and work arrays are sized in prepare(), which has to run
 * before either direction. Both directions fill the work arrays in bit-reversed order and share
 * the same butterflies, differing in the sine table they pass. Neither direction normalises, so a
 * round trip multiplies by the full length.
 */
#include "RealFft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qx
{
namespace
{

inline size_t at (int i) noexcept
{
    return static_cast<size_t> (i);
}

} // namespace

void RealFft::prepare (int newSize)
{
    // Starting at 4 keeps `half` at 2 or more, which the first butterfly stage relies on as it
    // takes points in pairs. A request for 6 gives 8.
    size = 4;
    while (size < newSize)
        size *= 2;

    half = size / 2;

    int bits = 0;
    while ((1 << bits) < half)
        ++bits;

    // Mirrors the low `bits` bits of each index: with half = 8, k = 1 (001) maps to 4 (100).
    bitReversed.assign (at (half), 0);
    for (int k = 0; k < half; ++k)
    {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((k >> b) & 1) << (bits - 1 - b);
        bitReversed[at (k)] = r;
    }

    // Twiddles of the stage combining pairs of length h, e^(-i pi j / h) for
    // j < h, stored from offset h - 1.
    constexpr double kPi = std::numbers::pi;
    // The stage lengths 1, 2, 4 ... add up to half - 1: for half = 8 they fill offsets 0, 1 to 2
    // and 3 to 6.
    stageCos.assign (at (std::max (half - 1, 1)), 1.0f);
    stageSin.assign (stageCos.size(), 0.0f);
    stageSinInverse.assign (stageCos.size(), 0.0f);

    for (int h = 1; h < half; h *= 2)
    {
        for (int j = 0; j < h; ++j)
        {
            const double angle = kPi * j / h;
            stageCos[at (h - 1 + j)] = static_cast<float> (std::cos (angle));
            stageSin[at (h - 1 + j)] = static_cast<float> (-std::sin (angle));
            stageSinInverse[at (h - 1 + j)] = static_cast<float> (std::sin (angle));
        }
    }

    splitCos.assign (at (half), 1.0f);
    splitSin.assign (at (half), 0.0f);
    for (int k = 0; k < half; ++k)
    {
        const double angle = 2.0 * kPi * k / size;
        splitCos[at (k)] = static_cast<float> (std::cos (angle));
        splitSin[at (k)] = static_cast<float> (std::sin (angle));
    }

    workRe.assign (at (half), 0.0f);
    workIm.assign (at (half), 0.0f);
}

// Works in place and leaves the result in natural order; the sign of `twiddleIm` sets the
// direction.
void RealFft::complexTransform (float* re, float* im, const float* twiddleIm) const noexcept
{
    // Radix-2 decimation in time on bit-reversed input. The first stage needs no twiddles.
    for (int a = 0; a < half; a += 2)
    {
        const float r = re[a + 1];
        const float i = im[a + 1];
        re[a + 1] = re[a] - r;
        im[a + 1] = im[a] - i;
        re[a] += r;
        im[a] += i;
    }

    for (int h = 2; h < half; h *= 2)
    {
        const float* c = stageCos.data() + (h - 1);
        const float* s = twiddleIm + (h - 1);

        for (int start = 0; start < half; start += 2 * h)
        {
            float* re0 = re + start;
            float* im0 = im + start;
            float* re1 = re0 + h;
            float* im1 = im0 + h;

            // Both outputs need the old re0 and im0, so the difference is written before the sum
            // overwrites them.
            for (int j = 0; j < h; ++j)
            {
                const float tr = re1[j] * c[j] - im1[j] * s[j];
                const float ti = re1[j] * s[j] + im1[j] * c[j];
                re1[j] = re0[j] - tr;
                im1[j] = im0[j] - ti;
                re0[j] += tr;
                im0[j] += ti;
            }
        }
    }
}

void RealFft::forward (const float* time, float* re, float* im) noexcept
{
    float* zr = workRe.data();
    float* zi = workIm.data();

    // Even samples as the real parts, odd ones as the imaginary parts.
    for (int k = 0; k < half; ++k)
    {
        const auto j = bitReversed[at (k)];
        zr[j] = time[2 * k];
        zi[j] = time[2 * k + 1];
    }

    complexTransform (zr, zi, stageSin.data());

    // Untangle the spectra of the even and the odd samples:
    // X[k] = E[k] + W^k O[k], W = e^(-2 pi i / N).
    re[0] = zr[0] + zi[0];
    im[0] = zr[0] - zi[0]; // the Nyquist bin

    // Bins k and half - k together give E and O; at k = half / 2 the bin pairs with itself. For 1,
    // 2, 3, 4 the work array holds -2 - 2i at k = 1, which becomes X[1] = -2 + 2i.
    for (int k = 1; k < half; ++k)
    {
        const int m = half - k;
        const float er = 0.5f * (zr[k] + zr[m]);
        const float ei = 0.5f * (zi[k] - zi[m]);
        const float orr = 0.5f * (zi[k] + zi[m]);
        const float oi = 0.5f * (zr[m] - zr[k]);
        const float c = splitCos[at (k)];
        const float s = splitSin[at (k)];
        re[k] = er + (orr * c + oi * s);
        im[k] = ei + (oi * c - orr * s);
    }
}

void RealFft::inverse (const float* re, const float* im, float* time) noexcept
{
    float* zr = workRe.data();
    float* zi = workIm.data();

    // Bin 0 holds E + O and E - O, so these are 2E and 2O; index 0 is its own bit reversal.
    zr[0] = re[0] + im[0];
    zi[0] = re[0] - im[0];

    for (int k = 1; k < half; ++k)
    {
        const int m = half - k;
        // Leaving out the factor 0.5 of forward() doubles the values, and the complex transform
        // contributes `half`, which makes N in total.
        const float er = re[k] + re[m];
        const float ei = im[k] - im[m];
        const float dr = re[k] - re[m];
        const float di = im[k] + im[m];
        const float c = splitCos[at (k)];
        const float s = splitSin[at (k)];
        const float orr = dr * c - di * s;
        const float oi = dr * s + di * c;
        const auto j = bitReversed[at (k)];
        zr[j] = er - oi;
        zi[j] = ei + orr;
    }

    complexTransform (zr, zi, stageSinInverse.data());

    for (int k = 0; k < half; ++k)
    {
        time[2 * k] = zr[k];
        time[2 * k + 1] = zi[k];
    }
}

} // namespace qx
