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

        // Zero at every other whole sample, exactly (sin (pi n) in double is not):
        // phase 0 is then the input six samples back, bit for bit.
        if (u == std::round (u))
            return 0.0;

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
    kMeterBlock readable samples after its first kTaps - 1, n of them the
    block's and the rest zeros. */
template <bool WithInput, typename Lanes = Octet, int kWidth = 8, int kGroup = 1>
[[gnu::always_inline]] inline void raiseOctets (const float* ext, int n, float* peaks) noexcept
{
    const auto& byTap = tpTable().byTap;
    constexpr int kBack = TruePeak::kTaps - 1;
    constexpr int kSpan = kWidth * kGroup;

    // Phase 0 is the input kDelay samples back, exactly (its other taps are 0), and
    // the other phases' last tap is 0: those products add exact zeros to the sums,
    // so they are left out, and each value is still the one processPhases() gives.
    constexpr int kLive = TruePeak::kTaps - 1;
    constexpr size_t kSums = TruePeak::kPhases - 1;

    // kGroup vectors of samples at once: each phase's sum is a chain of dependent
    // additions, and independent chains side by side keep the adders busy.
    for (int i0 = 0; i0 < n; i0 += kSpan)
    {
        Lanes acc[static_cast<size_t> (kGroup)][kSums];

#pragma GCC unroll 16
        for (int g = 0; g < kGroup; ++g)
#pragma GCC unroll 4
            for (size_t p = 0; p < kSums; ++p)
                acc[g][p] = Lanes {};

#pragma GCC unroll 12
        for (int k = 0; k < kLive; ++k)
        {
            const auto& taps = byTap[static_cast<size_t> (k)];

#pragma GCC unroll 16
            for (int g = 0; g < kGroup; ++g)
            {
                Lanes w;
                std::memcpy (&w, ext + kBack + i0 + g * kWidth - k, sizeof (w));

#pragma GCC unroll 4
                for (size_t p = 0; p < kSums; ++p)
                    acc[g][p] += taps[p + 1] * w;
            }
        }

#pragma GCC unroll 16
        for (int g = 0; g < kGroup; ++g)
        {
            const int at = i0 + g * kWidth;
            Lanes delayed;
            std::memcpy (&delayed, ext + kBack + at - TruePeak::kDelay, sizeof (delayed));
            Lanes top = delayed < 0.0f ? -delayed : delayed;

            if constexpr (WithInput)
            {
                Lanes x;
                std::memcpy (&x, ext + kBack + at, sizeof (x));
                const Lanes a = x < 0.0f ? -x : x;
                top = top < a ? a : top;
            }

            for (const auto& y : acc[g])
            {
                const Lanes a = y < 0.0f ? -y : y;
                top = top < a ? a : top;
            }

            const int lanes = std::min (kWidth, n - at);
            if (lanes == kWidth)
            {
                Lanes held;
                std::memcpy (&held, peaks + at, sizeof (held));
                held = held < top ? top : held;
                std::memcpy (peaks + at, &held, sizeof (held));
            }
            else
            {
                for (int j = 0; j < lanes; ++j)
                    peaks[at + j] = std::max (peaks[at + j], top[j]);
            }
        }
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
    raiseOctets<WithInput, Octet, 8, 2> (ext, n, peaks);
}

// Sixteen samples at a time; the same sums lane by lane.
using Sixteen = float __attribute__ ((vector_size (16 * sizeof (float))));

template <bool WithInput>
__attribute__ ((target ("avx512f,avx2"))) void raiseOctetsAvx512 (const float* ext, int n, float* peaks) noexcept
{
    raiseOctets<WithInput, Sixteen, 16, 4> (ext, n, peaks);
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
    // Filled below as far as the kernels read (a whole number of vectors); left
    // uninitialised, as clearing it for every call costs more than the sums.
    std::array<float, kBack + kMeterBlock> ext;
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
        if (m == kMeterBlock)
        {
            std::memcpy (ext.data() + kBack, x + start, sizeof (float) * kMeterBlock);
        }
        else
        {
            std::copy_n (x + start, m, ext.begin() + kBack);
            std::fill (ext.begin() + kBack + m, ext.end(), 0.0f);
        }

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
