#include "FineTruePeak.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace qx::cli
{

namespace
{
constexpr int kFactor = FineTruePeak::kFactor;

// Image rejection of the interpolator, and the flat band it keeps: 23 kHz, or 0.458 of
// the rate below 50.2 kHz (22 kHz at 48 kHz, 20.2 kHz at 44.1 kHz). A limiter's output
// has content up to the Nyquist frequency, and peaks made of it count too.
constexpr double kStopbandDb = 90.0;
constexpr double kFlatToHz = 23000.0;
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

/** 8 phases of the interpolated value at once, for 4 neighbouring samples: coefficients
    are [tap][phase]. The inner loops run over the phases, so they vectorise without
    reordering any sum, and the four sums are independent chains the CPU overlaps. */
__attribute__ ((target_clones ("avx2", "default")))
void interpolate4 (const float* x, const float* coefficients, int taps, float* out)
{
    float a0[kFactor] = {}, a1[kFactor] = {}, a2[kFactor] = {}, a3[kFactor] = {};
    for (int j = 0; j < taps; ++j)
    {
        const float v0 = x[j], v1 = x[j + 1], v2 = x[j + 2], v3 = x[j + 3];
        const float* c = coefficients + j * kFactor;
        for (int p = 0; p < kFactor; ++p)
        {
            a0[p] += c[p] * v0;
            a1[p] += c[p] * v1;
            a2[p] += c[p] * v2;
            a3[p] += c[p] * v3;
        }
    }
    for (int p = 0; p < kFactor; ++p)
    {
        out[p] = a0[p];
        out[kFactor + p] = a1[p];
        out[2 * kFactor + p] = a2[p];
        out[3 * kFactor + p] = a3[p];
    }
}
} // namespace

FineTruePeak::FineTruePeak (double rate, int numChannels, float thresholdDb)
    : sampleRate (rate),
      channels (std::clamp (numChannels, 1, 2)),
      tapsPerPhase (tapsFor (rate)),
      threshold (static_cast<float> (std::pow (10.0, thresholdDb / 20.0)))
{
    // Phase p interpolates at p/8 of a sample after the sample `half` taps back; the
    // Kaiser window spans the taps, the sinc has its zeros on the other samples, so
    // phase 0 gives the sample itself.
    const int taps = tapsPerPhase;
    const double half = taps / 2;
    const double beta = 0.1102 * (kStopbandDb - 8.7);
    const double i0Beta = besselI0 (beta);

    coefficients.assign (static_cast<size_t> (taps * kFactor), 0.0f);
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
            coefficients[static_cast<size_t> (j * kFactor + p)] = static_cast<float> (h[static_cast<size_t> (k)] / sum);
        }
    }

    // A point is a weighted sum of its taps, so it is at most the largest |tap| times
    // the largest sum of |weights| of a phase: stretches that cannot reach either the
    // peak so far or the threshold are passed over.
    for (int p = 0; p < kFactor; ++p)
    {
        float s = 0.0f;
        for (int j = 0; j < taps; ++j)
            s += std::abs (coefficients[static_cast<size_t> (j * kFactor + p)]);
        l1 = std::max (l1, s);
    }

    history.assign (static_cast<size_t> (channels), std::vector<float> (static_cast<size_t> (taps - 1), 0.0f));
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
    buffer.insert (buffer.end(), 3, 0.0f); // read by the last group of four, never counted

    constexpr int kStretch = 64;
    const float* data = buffer.data();
    float points[4 * kFactor];

    for (int start = 0; start < n; start += kStretch)
    {
        const int end = std::min (n, start + kStretch);
        float largest = 0.0f;
        for (int i = start; i < end + keep; ++i)
            largest = std::max (largest, std::abs (data[i]));
        if (largest * l1 <= std::min (peak, threshold))
            continue;

        for (int i = start; i < end; i += 4)
        {
            // (the buffer holds at least 3 samples beyond `end` or zeros are never read:
            // points past the block are left out below)
            interpolate4 (data + i, coefficients.data(), tapsPerPhase, points);
            const int valid = std::min (4, end - i) * kFactor;
            for (int k = 0; k < valid; ++k)
            {
                const float a = std::abs (points[k]);
                peak = std::max (peak, a);
                overs += a > threshold ? 1 : 0;
            }
        }
    }

    buffer.resize (static_cast<size_t> (keep + n));
    buffer.erase (buffer.begin(), buffer.end() - keep);
}

} // namespace qx::cli
