#include "TruePeakDetector.h"

#include "Silence.h"
#include "SimdKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qx
{
namespace
{

struct TpTable
{
    std::array<std::array<float, TruePeak::kTaps>, TruePeak::kPhases> taps {};

    // The same taps tap-major, so that the four phases of one tap fill one
    // four-lane vector: byTap[k][p] = taps[p][k].
    alignas (16) std::array<std::array<float, TruePeak::kPhases>, TruePeak::kTaps> byTap {};

    TpTable()
    {
        constexpr double kHalfLength = 24.0; // quarter samples either side of the centre
        constexpr double kBeta = 5.0;

        for (int p = 0; p < TruePeak::kPhases; ++p)
        {
            auto& phase = taps[static_cast<size_t> (p)];

            for (int k = 0; k < TruePeak::kTaps; ++k)
            {
                const int d = 4 * k + p - 24;

                if (d > 24)
                {
                    phase[static_cast<size_t> (k)] = 0.0f;
                    continue;
                }

                const double u = d / 4.0;
                const double ratio = d / kHalfLength;
                const double window = besselI0 (kBeta * std::sqrt (std::max (0.0, 1.0 - ratio * ratio)))
                                      / besselI0 (kBeta);
                phase[static_cast<size_t> (k)] = static_cast<float> (sinc (u) * window);
            }

            // Unit gain at DC for every phase.
            float total = 0.0f;
            for (const float t : phase)
                total += t;

            for (auto& t : phase)
                t /= total;
        }

        for (size_t p = 0; p < static_cast<size_t> (TruePeak::kPhases); ++p)
            for (size_t k = 0; k < static_cast<size_t> (TruePeak::kTaps); ++k)
                byTap[k][p] = taps[p][k];
    }

    static double sinc (double u)
    {
        if (std::abs (u) < 1.0e-9)
            return 1.0;

        const double x = std::numbers::pi * u;
        return std::sin (x) / x;
    }

    // Zeroth-order modified Bessel function of the first kind, power series to m = 29.
    static double besselI0 (double x)
    {
        const double half = x / 2.0;
        double term = 1.0; // (x/2)^m / m!
        double result = 1.0;

        for (int m = 1; m < 30; ++m)
        {
            term *= half / m;
            result += term * term;
        }

        return result;
    }
};

const TpTable& tpTable()
{
    static const TpTable table;
    return table;
}

} // namespace

TruePeak::TruePeak() noexcept
{
    (void) tpTable();
}

void TruePeak::clear() noexcept
{
    history.fill (0.0f);
    pos = 0;
}

const float* TruePeak::push (float x) noexcept
{
    // Every sample is stored twice, so s[k] = window[k], the input k samples
    // back, is contiguous from the newest sample on.
    pos = (pos == 0) ? kTaps - 1 : pos - 1;
    history[static_cast<size_t> (pos)] = x;
    history[static_cast<size_t> (pos + kTaps)] = x;
    return history.data() + pos;
}

std::array<float, TruePeak::kPhases> TruePeak::processPhases (float x) noexcept
{
    const auto& byTap = tpTable().byTap;

    const float* window = push (x);

    // Each phase is summed over the taps in order (as a plain per-phase loop
    // would, so the result does not depend on the vector width); the four
    // phases run side by side in the lanes of one vector.
    std::array<float, kPhases> y {};

#if defined(__GNUC__) || defined(__clang__)
    using Lanes = float __attribute__ ((vector_size (4 * sizeof (float))));
    Lanes acc {};

    for (size_t k = 0; k < static_cast<size_t> (kTaps); ++k)
    {
        Lanes taps;
        std::memcpy (&taps, byTap[k].data(), sizeof (taps));
        acc += taps * window[k];
    }

    std::memcpy (y.data(), &acc, sizeof (acc));
#else
    for (size_t k = 0; k < static_cast<size_t> (kTaps); ++k)
        for (size_t p = 0; p < static_cast<size_t> (kPhases); ++p)
            y[p] += byTap[k][p] * window[k];
#endif

    return y;
}

float TruePeak::process (float x) noexcept
{
    const auto y = processPhases (x);
    return std::max ({ 0.0f, std::abs (y[0]), std::abs (y[1]), std::abs (y[2]), std::abs (y[3]) });
}

namespace
{
#if defined(__GNUC__) || defined(__clang__)
using Octet = float __attribute__ ((vector_size (8 * sizeof (float))));

/** Peaks of `n` (at most kMeterBlock) samples whose windows are read from
    `ext`: ext[kTaps - 1 + i - k] is the input k samples before sample i.
    kWidth samples at a time, each phase summed over the taps in the order of
    processPhases(), so every value is bit-identical to it. `ext` holds
    kMeterBlock + 16 readable samples after its first kTaps - 1. */
template <bool WithInput, typename Lanes = Octet, int kWidth = 8>
[[gnu::always_inline]] inline void raiseOctets (const float* ext, int n, float* peaks) noexcept
{
    const auto& byTap = tpTable().byTap;
    constexpr int kBack = TruePeak::kTaps - 1;

    for (int i0 = 0; i0 < n; i0 += kWidth)
    {
        Lanes acc[TruePeak::kPhases] {};

        for (int k = 0; k < TruePeak::kTaps; ++k)
        {
            Lanes w;
            std::memcpy (&w, ext + kBack + i0 - k, sizeof (w));

            for (size_t p = 0; p < static_cast<size_t> (TruePeak::kPhases); ++p)
                acc[p] += byTap[static_cast<size_t> (k)][p] * w;
        }

        Lanes top {};

        if constexpr (WithInput)
        {
            Lanes x;
            std::memcpy (&x, ext + kBack + i0, sizeof (x));
            top = x < 0.0f ? -x : x;
        }

        for (const auto& y : acc)
        {
            const Lanes a = y < 0.0f ? -y : y;
            top = top < a ? a : top;
        }

        const int lanes = std::min (kWidth, n - i0);
        for (int j = 0; j < lanes; ++j)
            peaks[i0 + j] = std::max (peaks[i0 + j], top[j]);
    }
}

template <bool WithInput>
void raiseOctetsGeneric (const float* ext, int n, float* peaks) noexcept
{
    raiseOctets<WithInput> (ext, n, peaks);
}

    #if defined(__x86_64__) || defined(_M_X64)
template <bool WithInput>
__attribute__ ((target ("avx2"))) void raiseOctetsAvx2 (const float* ext, int n, float* peaks) noexcept
{
    raiseOctets<WithInput> (ext, n, peaks);
}

// Sixteen samples at a time; the same sums lane by lane.
using Sixteen = float __attribute__ ((vector_size (16 * sizeof (float))));

template <bool WithInput>
__attribute__ ((target ("avx512f,avx2"))) void raiseOctetsAvx512 (const float* ext, int n, float* peaks) noexcept
{
    raiseOctets<WithInput, Sixteen, 16> (ext, n, peaks);
}
    #endif
#endif
} // namespace

void TruePeak::raisePeaks (const float* x, int n, float* peaks) noexcept
{
    raise<true> (x, n, peaks);
}

void TruePeak::raiseEstimates (const float* x, int n, float* peaks) noexcept
{
    raise<false> (x, n, peaks);
}

bool TruePeak::isSilentFor (const float* x, int n) const noexcept
{
    return allZeros (x, n) && allZeros (history.data(), static_cast<int> (history.size()));
}

template <bool WithInput>
void TruePeak::raise (const float* x, int n, float* peaks) noexcept
{
#if defined(__GNUC__) || defined(__clang__)
    // The window of each sample is read from one straight run: the last
    // kTaps - 1 inputs, then the block (padded with zeros to whole vectors).
    constexpr int kBack = kTaps - 1;
    std::array<float, kBack + kMeterBlock + 16> ext {};
    const auto level = simd::activeLevel();

    for (int start = 0; start < n; start += kMeterBlock)
    {
        const int m = std::min (n - start, kMeterBlock);

        // Silence after silence: every estimate is 0 and lowers nothing, and the
        // history stays all zeros (whatever its position).
        if (isSilentFor (x + start, m))
        {
            pos = 0;
            continue;
        }

        for (int j = 0; j < kBack; ++j)
            ext[static_cast<size_t> (j)] = history[static_cast<size_t> (pos + kBack - 1 - j)];
        std::copy_n (x + start, m, ext.begin() + kBack);
        std::fill (ext.begin() + kBack + m, ext.end(), 0.0f);

    #if defined(__x86_64__) || defined(_M_X64)
        if (level == simd::Level::avx512)
            raiseOctetsAvx512<WithInput> (ext.data(), m, peaks + start);
        else if (level == simd::Level::avx2)
            raiseOctetsAvx2<WithInput> (ext.data(), m, peaks + start);
        else
    #endif
            raiseOctetsGeneric<WithInput> (ext.data(), m, peaks + start);

        // The state n push() calls would leave: the newest kTaps inputs, newest first, twice.
        pos = 0;
        for (int k = 0; k < kTaps; ++k)
            history[static_cast<size_t> (k)] = history[static_cast<size_t> (k + kTaps)] = ext[static_cast<size_t> (kBack + m - 1 - k)];
    }
    (void) level;
#else
    for (int i = 0; i < n; ++i)
    {
        const auto y = processPhases (x[i]);
        const float input = WithInput ? std::abs (x[i]) : 0.0f;
        peaks[i] = std::max ({ peaks[i], input, std::abs (y[0]), std::abs (y[1]), std::abs (y[2]), std::abs (y[3]) });
    }
#endif
}

void TruePeak::processPair (TruePeak& a, TruePeak& b, float xa, float xb, float& peakA, float& peakB) noexcept
{
#if defined(__GNUC__) || defined(__clang__)
    const auto& byTap = tpTable().byTap;
    const float* wa = a.push (xa);
    const float* wb = b.push (xb);

    // The same per-phase, in-order sums as processPhases(), two chains at once.
    using Lanes = float __attribute__ ((vector_size (4 * sizeof (float))));
    Lanes accA {}, accB {};

    for (size_t k = 0; k < static_cast<size_t> (kTaps); ++k)
    {
        Lanes taps;
        std::memcpy (&taps, byTap[k].data(), sizeof (taps));
        accA += taps * wa[k];
        accB += taps * wb[k];
    }

    std::array<float, kPhases> ya {}, yb {};
    std::memcpy (ya.data(), &accA, sizeof (accA));
    std::memcpy (yb.data(), &accB, sizeof (accB));
    peakA = std::max ({ 0.0f, std::abs (ya[0]), std::abs (ya[1]), std::abs (ya[2]), std::abs (ya[3]) });
    peakB = std::max ({ 0.0f, std::abs (yb[0]), std::abs (yb[1]), std::abs (yb[2]), std::abs (yb[3]) });
#else
    peakA = a.process (xa);
    peakB = b.process (xb);
#endif
}

} // namespace qx
