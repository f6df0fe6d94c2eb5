#include "LookaheadMin.h"

#include <algorithm>

namespace qx
{

LookaheadMin::LookaheadMin()
{
    reset (2);
}

void LookaheadMin::reset (int newWindow)
{
    window = std::max (newWindow, 2);
    const auto cap = static_cast<size_t> (window) + 1;

    values.assign (cap, 1.0f);
    averages.assign (static_cast<size_t> (window), 1.0f);
    stamps.assign (cap, 0);

    head = count = clock = avgPos = 0;
    sum = static_cast<double> (window);
}

float LookaheadMin::process (float x) noexcept
{
    return static_cast<float> (push (x) / window);
}

void LookaheadMin::processBlock (float* x, int n) noexcept
{
    constexpr int kStep = 64;
    double sums[kStep];

    for (int start = 0; start < n; start += kStep)
    {
        const int m = std::min (kStep, n - start);

        for (int i = 0; i < m; ++i)
            sums[i] = push (x[start + i]);

        const double w = window;
        for (int i = 0; i < m; ++i)
            x[start + i] = static_cast<float> (sums[i] / w);
    }
}

double LookaheadMin::push (float x) noexcept
{
    const int cap = window + 1;

    // Ring indices stay below 2 * cap, so a conditional subtraction is the modulo
    // (an integer division per step would dominate this function).
    const auto wrap = [cap] (int i) noexcept { return i >= cap ? i - cap : i; };
    const auto at = [] (int i) noexcept { return static_cast<size_t> (i); };

    // Drop queued candidates that can never be the minimum again.
    while (count > 0 && values[at (wrap (head + count - 1))] >= x)
        --count;

    const int slot = wrap (head + count);
    values[at (slot)] = x;
    stamps[at (slot)] = clock;
    ++count;

    // Expire the candidates that have left the window.
    while (clock - stamps[at (head)] >= window)
    {
        head = wrap (head + 1);
        --count;
    }

    const float m = values[at (head)];

    const bool rebase = clock >= kClockWrap;
    ++clock;

    if (rebase)
    {
        for (int i = 0; i < count; ++i)
            stamps[at (wrap (head + i))] -= kClockWrap;

        clock -= kClockWrap;
    }

    auto& oldest = averages[at (avgPos)];
    sum += m - oldest;
    oldest = m;

    if (++avgPos == window)
    {
        avgPos = 0;

        double exact = 0.0;
        for (const float a : averages)
            exact += a;

        sum = exact;
    }

    return sum;
}

} // namespace qx
