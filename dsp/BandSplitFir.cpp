#include "BandSplitFir.h"

#include "SimdKernels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qx
{

Fir::Fir()
{
    n = 1;
    coef.assign (1, 1.0f);
    history.assign (2, 0.0f);
    pos = 0;
}

void Fir::design (double sampleRate, double cutoffHz, int taps, Method method, int blockSize)
{
    n = std::max (taps, 1) | 1;

    const auto size = static_cast<size_t> (n);
    coef.assign (size, 0.0f);
    history.assign (2 * size, 0.0f);
    pos = 0;

    constexpr double kPi = std::numbers::pi;
    const double fc = 2.0 * cutoffHz / sampleRate;
    const double centre = (n - 1) / 2;
    const double span = n - 1;

    std::vector<double> h (size);
    double total = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const double m = i - centre;
        const double s = std::abs (m) < 1.0e-9 ? fc : std::sin (kPi * fc * m) / (kPi * m);

        // Blackman window; a single tap has nothing to taper.
        const double w = n > 1 ? 0.42 - 0.5 * std::cos (2.0 * kPi * i / span) + 0.08 * std::cos (4.0 * kPi * i / span)
                               : 1.0;

        h[static_cast<size_t> (i)] = s * w;
        total += s * w;
    }

    for (size_t i = 0; i < size; ++i)
        coef[i] = static_cast<float> (h[i] / total);

    partitioned = method == Method::partitioned || (method == Method::automatic && n >= kPartitionedFromTaps);

    key = { sampleRate, cutoffHz, n, 0 };

    if (partitioned)
    {
        convolver.prepare (coef.data(), n, blockSize > 0 ? blockSize : partitionBlockSize (n));
        key.blockSize = convolver.getBlockSize();
        history.assign (1, 0.0f); // unused
    }
    else
    {
        convolver = {};
    }
}

int Fir::partitionBlockSize (int taps) noexcept
{
    // The head's dot product grows with the block, the frequency-domain work
    // per sample with the number of partitions; measured on the band-split
    // lengths (bench BM_Fir), the best block is the power of two at or just
    // above twice the square root of the length: 64 for 769 taps, 128 for
    // 2401, 256 for 9601.
    int block = 16;
    while (block < 4096 && static_cast<double> (block) * block < 4.0 * taps)
        block *= 2;
    return block;
}

void Fir::clear() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
    pos = 0;

    if (partitioned)
        convolver.clear();
}

void Fir::skipSilence (int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    if (partitioned)
    {
        convolver.skipSilence (numSamples);
        return;
    }

    // process() steps the history back by one position per sample.
    const auto back = static_cast<int> (static_cast<long long> (numSamples) % n);
    pos = pos >= back ? pos - back : pos - back + n;
}

float Fir::process (float x) noexcept
{
    if (partitioned)
        return convolver.process (x);

    pos = (pos == 0) ? n - 1 : pos - 1;

    float* window = history.data() + pos;
    window[0] = x;
    window[n] = x;

    // The newest sample is taken from the register: a vector load over the
    // value just stored would have to wait for the store to complete.
    return coef[0] * x + simd::dot (coef.data() + 1, window + 1, n - 1);
}

void Fir::processPair (Fir& a, Fir& b, float xa, float xb, float& ya, float& yb) noexcept
{
    if (! (a.key == b.key))
    {
        ya = a.process (xa);
        yb = b.process (xb);
        return;
    }

    if (a.partitioned)
    {
        PartitionedConvolver::processPair (a.convolver, b.convolver, xa, xb, ya, yb);
        return;
    }

    // As process(), both windows against one set of coefficients.
    a.pos = (a.pos == 0) ? a.n - 1 : a.pos - 1;
    b.pos = (b.pos == 0) ? b.n - 1 : b.pos - 1;
    float* wa = a.history.data() + a.pos;
    float* wb = b.history.data() + b.pos;
    wa[0] = wa[a.n] = xa;
    wb[0] = wb[b.n] = xb;

    float restA = 0.0f;
    float restB = 0.0f;
    simd::dotPair (a.coef.data() + 1, wa + 1, wb + 1, a.n - 1, &restA, &restB);
    ya = a.coef[0] * xa + restA;
    yb = a.coef[0] * xb + restB;
}

} // namespace qx
