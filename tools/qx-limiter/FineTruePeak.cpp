#include "FineTruePeak.h"

#include <algorithm>
#include <cmath>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    #define QX_FINE_TRUE_PEAK_X86 1
    #include <immintrin.h>
#else
    #define QX_FINE_TRUE_PEAK_X86 0
#endif
#include <complex>
#include <numbers>

namespace qx::cli
{

namespace
{
constexpr int kFactor = FineTruePeak::kFactor;

// Image rejection of the interpolator, and the flat band it keeps: 21 kHz, or 0.458 of
// the rate below 45.9 kHz (20.2 kHz at 44.1 kHz).
constexpr double kStopbandDb = 90.0;
constexpr double kFlatToHz = 21000.0;
constexpr double kFlatFractionOfRate = 0.458;

double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1.0e-17 * sum)
            break;
    }
    return sum;
}

/** Taps per phase for the transition band between the flat band and its first image. */
int tapsFor (double sampleRate)
{
    const double flat = std::min (kFlatToHz, kFlatFractionOfRate * sampleRate);
    const double transition = 2.0 * std::numbers::pi * (sampleRate - 2.0 * flat) / (kFactor * sampleRate);
    const double length = (kStopbandDb - 8.0) / (2.285 * transition); // Kaiser's estimate
    const int perPhase = static_cast<int> (std::ceil (length / kFactor));
    return std::clamp ((perPhase + 7) / 8 * 8, 16, 256);
}

/** The interpolated points of 8 neighbouring samples (8 phases each, out[sample * 8 +
    phase]) from x[0 .. taps + 6]. Three forms of the same sums, picked once for the
    machine: they differ only in rounding (fused multiply-adds), a few float steps. */
constexpr int kGroup = 8;

void interpolate8Plain (const float* x, const float* coefficients, int taps, float* out)
{
    float a[kGroup][kFactor] = {};
    for (int j = 0; j < taps; ++j)
    {
        const float* c = coefficients + j * kFactor;
        for (int s = 0; s < kGroup; ++s)
            for (int p = 0; p < kFactor; ++p)
                a[s][p] += c[p] * x[j + s];
    }
    for (int s = 0; s < kGroup; ++s)
        for (int p = 0; p < kFactor; ++p)
            out[s * kFactor + p] = a[s][p];
}

#if QX_FINE_TRUE_PEAK_X86
/** Coefficients [tap][phase]: one register of 8 phases per tap, eight samples' sums
    side by side, so eight independent chains keep the multiply-adders busy. */
__attribute__ ((target ("avx2,fma")))
void interpolate8Avx2 (const float* x, const float* coefficients, int taps, float* out)
{
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int j = 0; j < taps; ++j)
    {
        const __m256 c = _mm256_loadu_ps (coefficients + j * kFactor);
        const float* v = x + j;
        a0 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 0), a0);
        a1 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 1), a1);
        a2 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 2), a2);
        a3 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 3), a3);
        a4 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 4), a4);
        a5 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 5), a5);
        a6 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 6), a6);
        a7 = _mm256_fmadd_ps (c, _mm256_broadcast_ss (v + 7), a7);
    }
    _mm256_storeu_ps (out + 0 * kFactor, a0);
    _mm256_storeu_ps (out + 1 * kFactor, a1);
    _mm256_storeu_ps (out + 2 * kFactor, a2);
    _mm256_storeu_ps (out + 3 * kFactor, a3);
    _mm256_storeu_ps (out + 4 * kFactor, a4);
    _mm256_storeu_ps (out + 5 * kFactor, a5);
    _mm256_storeu_ps (out + 6 * kFactor, a6);
    _mm256_storeu_ps (out + 7 * kFactor, a7);
}

/** Two samples per register: row j of `pairs` is [c[j][0..7], c[j-1][0..7]] (zero
    outside the taps), so one broadcast of x[j] adds to sample s in the low half and to
    sample s + 1 in the high half, since y(s + 1) = sum over j of c[j - 1] x[s + j]. */
__attribute__ ((target ("avx512f")))
void interpolate8Avx512 (const float* x, const float* pairs, int taps, float* out)
{
    __m512 a01 = _mm512_setzero_ps(), a23 = a01, a45 = a01, a67 = a01;
    for (int j = 0; j <= taps; ++j)
    {
        const __m512 d = _mm512_loadu_ps (pairs + j * 2 * kFactor);
        a01 = _mm512_fmadd_ps (d, _mm512_set1_ps (x[j + 0]), a01);
        a23 = _mm512_fmadd_ps (d, _mm512_set1_ps (x[j + 2]), a23);
        a45 = _mm512_fmadd_ps (d, _mm512_set1_ps (x[j + 4]), a45);
        a67 = _mm512_fmadd_ps (d, _mm512_set1_ps (x[j + 6]), a67);
    }
    _mm512_storeu_ps (out + 0 * kFactor, a01);
    _mm512_storeu_ps (out + 2 * kFactor, a23);
    _mm512_storeu_ps (out + 4 * kFactor, a45);
    _mm512_storeu_ps (out + 6 * kFactor, a67);
}
#endif

/** The largest magnitude of x[0 .. n). Maxima are exact in any order, so they are
    taken four lanes at a time where the machine has them. */
float largestOf (const float* x, int n)
{
    int i = 0;
    float largest = 0.0f;
#if QX_FINE_TRUE_PEAK_X86
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 a = _mm_setzero_ps(), b = a;
    for (; i + 8 <= n; i += 8)
    {
        a = _mm_max_ps (a, _mm_and_ps (_mm_loadu_ps (x + i), magnitude));
        b = _mm_max_ps (b, _mm_and_ps (_mm_loadu_ps (x + i + 4), magnitude));
    }
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, _mm_max_ps (a, b));
    largest = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
#endif
    for (; i < n; ++i)
        largest = std::max (largest, std::abs (x[i]));
    return largest;
}

/** Adds `count` points (a multiple of 8) to the peak and the overs above `threshold`. */
void tally (const float* points, int count, float threshold, float& peak, std::int64_t& overs)
{
    int k = 0;
#if QX_FINE_TRUE_PEAK_X86
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const __m128 limit = _mm_set1_ps (threshold);
    __m128 largest = _mm_set1_ps (peak);
    __m128i above = _mm_setzero_si128();
    for (; k + 4 <= count; k += 4)
    {
        const __m128 a = _mm_and_ps (_mm_loadu_ps (points + k), magnitude);
        largest = _mm_max_ps (largest, a);
        above = _mm_sub_epi32 (above, _mm_castps_si128 (_mm_cmpgt_ps (a, limit))); // true is -1
    }
    alignas (16) float lanes[4];
    alignas (16) std::int32_t counted[4];
    _mm_store_ps (lanes, largest);
    _mm_store_si128 (reinterpret_cast<__m128i*> (counted), above);
    peak = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
    overs += static_cast<std::int64_t> (counted[0]) + counted[1] + counted[2] + counted[3];
#endif
    for (; k < count; ++k)
    {
        const float a = std::abs (points[k]);
        peak = std::max (peak, a);
        overs += a > threshold ? 1 : 0;
    }
}
} // namespace

/** Coefficients [tap][phase] of a Kaiser-windowed sinc interpolator with `taps` taps per
    phase. Phase p interpolates at p/8 of a sample after the sample `taps / 2` back; the
    sinc has its zeros on the other samples, so phase 0 gives the sample itself. */
std::vector<float> FineTruePeak::design (int taps)
{
    const double half = taps / 2;
    const double beta = 0.1102 * (kStopbandDb - 8.7);
    const double i0Beta = besselI0 (beta);

    std::vector<float> c (static_cast<size_t> (taps * kFactor), 0.0f);
    for (int p = 0; p < kFactor; ++p)
    {
        std::vector<double> h (static_cast<size_t> (taps));
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            // x[i - k] lies d samples before the point.
            const double d = k - half + static_cast<double> (p) / kFactor;
            const double sinc = d == 0.0 ? 1.0 : std::sin (std::numbers::pi * d) / (std::numbers::pi * d);
            const double r = d / (half + 1.0);
            const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / i0Beta;
            h[static_cast<size_t> (k)] = sinc * window;
            sum += h[static_cast<size_t> (k)];
        }
        // Unity gain at DC for every phase, so that a constant reads as itself.
        for (int k = 0; k < taps; ++k)
        {
            const int j = taps - 1 - k; // the history runs oldest first
            c[static_cast<size_t> (j * kFactor + p)] = static_cast<float> (h[static_cast<size_t> (k)] / sum);
        }
    }
    return c;
}

FineTruePeak::FineTruePeak (double rate, int numChannels, float thresholdDb, Arithmetic arithmetic)
    : sampleRate (rate),
      channels (std::clamp (numChannels, 1, 2)),
      tapsPerPhase (tapsFor (rate)),
      threshold (static_cast<float> (std::pow (10.0, thresholdDb / 20.0)))
{
    const int taps = tapsPerPhase;
    coefficients = design (taps);

    // A point is a weighted sum of its taps, so it is at most the largest |tap| times
    // the largest sum of |weights| of a phase: stretches that cannot reach the peak so
    // far or the threshold are passed over.
    for (int p = 0; p < kFactor; ++p)
    {
        float s = 0.0f;
        for (int j = 0; j < taps; ++j)
            s += std::abs (coefficients[static_cast<size_t> (j * kFactor + p)]);
        l1 = std::max (l1, s);
    }

    history.assign (static_cast<size_t> (channels), std::vector<float> (static_cast<size_t> (taps - 1), 0.0f));

    kernel = interpolate8Plain;
    table = coefficients;
#if QX_FINE_TRUE_PEAK_X86
    if (arithmetic == Arithmetic::fastest && __builtin_cpu_supports ("avx512f"))
    {
        kernel = interpolate8Avx512;
        table.assign (static_cast<size_t> ((taps + 1) * 2 * kFactor), 0.0f);
        for (int j = 0; j <= taps; ++j)
            for (int p = 0; p < kFactor; ++p)
            {
                auto* row = table.data() + j * 2 * kFactor;
                row[p] = j < taps ? coefficients[static_cast<size_t> (j * kFactor + p)] : 0.0f;
                row[kFactor + p] = j > 0 ? coefficients[static_cast<size_t> ((j - 1) * kFactor + p)] : 0.0f;
            }
    }
    else if (arithmetic != Arithmetic::plain && __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
    {
        kernel = interpolate8Avx2;
    }
#else
    static_cast<void> (arithmetic);
#endif
}

float FineTruePeak::getPeakDb() const noexcept
{
    return peak > 0.0f ? std::max (-100.0f, 20.0f * std::log10 (peak)) : -100.0f;
}

double FineTruePeak::responseDb (double frequency) const
{
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    double worst = 0.0;
    for (int p = 0; p < kFactor; ++p)
    {
        std::complex<double> sum = 0.0;
        for (int j = 0; j < tapsPerPhase; ++j)
            sum += static_cast<double> (coefficients[static_cast<size_t> (j * kFactor + p)]) * std::polar (1.0, -w * j);
        const double db = 20.0 * std::log10 (std::abs (sum));
        if (std::abs (db) > std::abs (worst))
            worst = db;
    }
    return worst;
}

void FineTruePeak::add (const float* const* channelData, int numFrames)
{
    for (int c = 0; c < channels; ++c)
        run (c, channelData[c], numFrames);
}

void FineTruePeak::finish()
{
    if (finished)
        return;
    finished = true;
    const std::vector<float> silence (static_cast<size_t> (tapsPerPhase), 0.0f);
    for (int c = 0; c < channels; ++c)
        run (c, silence.data(), tapsPerPhase);
}

void FineTruePeak::run (int channel, const float* x, int n)
{
    auto& buffer = history[static_cast<size_t> (channel)];
    const int keep = tapsPerPhase - 1;
    buffer.resize (static_cast<size_t> (keep));
    buffer.insert (buffer.end(), x, x + n);
    buffer.insert (buffer.end(), kGroup - 1, 0.0f); // read by the last group of eight, never counted

    constexpr int kStretch = 64;
    const float* data = buffer.data();
    float points[kGroup * kFactor];

    for (int start = 0; start < n; start += kStretch)
    {
        const int end = std::min (n, start + kStretch);
        if (largestOf (data + start, end + keep - start) * l1 <= std::min (peak, threshold))
            continue;

        for (int g = start; g < end; g += kGroup)
        {
            // (the buffer holds 7 samples beyond the data, zeros: points past the block
            // are left out here)
            kernel (data + g, table.data(), tapsPerPhase, points);
            tally (points, std::min (kGroup, end - g) * kFactor, threshold, peak, overs);
        }
    }

    buffer.resize (static_cast<size_t> (keep + n));
    buffer.erase (buffer.begin(), buffer.end() - keep);
}

} // namespace qx::cli
