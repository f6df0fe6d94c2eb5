#include "BandSplitFir.h"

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

void Fir::design (double sampleRate, double cutoffHz, int taps)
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
}

void Fir::clear() noexcept
{
    std::fill (history.begin(), history.end(), 0.0f);
    pos = 0;
}

float* Fir::push (float x) noexcept
{
    pos = (pos == 0) ? n - 1 : pos - 1;

    float* window = history.data() + pos;
    window[0] = x;
    window[n] = x;
    return window;
}

float Fir::process (float x) noexcept
{
    const float* window = push (x);
    const float* c = coef.data();

    float y = 0.0f;
    for (int k = 0; k < n; ++k)
        y += c[k] * window[k];

    return y;
}

void Fir::processPair (Fir& a, Fir& b, float xa, float xb, float& ya, float& yb) noexcept
{
    if (a.n != b.n)
    {
        ya = a.process (xa);
        yb = b.process (xb);
        return;
    }

    const float* wa = a.push (xa);
    const float* wb = b.push (xb);
    const float* ca = a.coef.data();
    const float* cb = b.coef.data();
    const int taps = a.n;

    float accA = 0.0f;
    float accB = 0.0f;

    for (int k = 0; k < taps; ++k)
    {
        accA += ca[k] * wa[k];
        accB += cb[k] * wb[k];
    }

    ya = accA;
    yb = accB;
}

} // namespace qx
