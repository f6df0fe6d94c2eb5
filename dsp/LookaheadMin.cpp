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

namespace
{

/** The window's moving parts, copied out of the object while a block runs so that
    the compiler can keep them in registers (stores into the rings could alias the
    members otherwise). */
struct Cursor
{
    float* values;
    float* averages;
    int* stamps;
    int window, head, count, clock, avgPos;
    double sum;

    /** One input; returns the running sum of the window's minima. */
    [[gnu::always_inline]] inline double push (float x) noexcept
    {
        const int cap = window + 1;

        // Ring indices stay below 2 * cap, so a conditional subtraction is the modulo
        // (an integer division per step would dominate this function).
        const auto wrap = [cap] (int i) noexcept { return i >= cap ? i - cap : i; };

        // Drop queued candidates that can never be the minimum again.
        while (count > 0 && values[wrap (head + count - 1)] >= x)
            --count;

        const int slot = wrap (head + count);
        values[slot] = x;
        stamps[slot] = clock;
        ++count;

        // Expire the candidates that have left the window.
        while (clock - stamps[head] >= window)
        {
            head = wrap (head + 1);
            --count;
        }

        const float m = values[head];

        const bool rebase = clock >= LookaheadMin::kClockWrap;
        ++clock;

        if (rebase)
        {
            for (int i = 0; i < count; ++i)
                stamps[wrap (head + i)] -= LookaheadMin::kClockWrap;

            clock -= LookaheadMin::kClockWrap;
        }

        float& oldest = averages[avgPos];
        sum += m - oldest;
        oldest = m;

        if (++avgPos == window)
        {
            avgPos = 0;

            double exact = 0.0;
            for (int i = 0; i < window; ++i)
                exact += averages[i];

            sum = exact;
        }

        return sum;
    }
};

} // namespace

float LookaheadMin::process (float x) noexcept
{
    Cursor cursor { values.data(), averages.data(), stamps.data(), window, head, count, clock, avgPos, sum };
    const double total = cursor.push (x);

    head = cursor.head;
    count = cursor.count;
    clock = cursor.clock;
    avgPos = cursor.avgPos;
    sum = cursor.sum;
    return static_cast<float> (total / window);
}

void LookaheadMin::processBlock (float* x, int n) noexcept
{
    constexpr int kStep = 64;
    double sums[kStep];
    Cursor cursor { values.data(), averages.data(), stamps.data(), window, head, count, clock, avgPos, sum };

    for (int start = 0; start < n; start += kStep)
    {
        const int m = std::min (kStep, n - start);

        for (int i = 0; i < m; ++i)
            sums[i] = cursor.push (x[start + i]);

        const double w = window;
        for (int i = 0; i < m; ++i)
            x[start + i] = static_cast<float> (sums[i] / w);
    }

    head = cursor.head;
    count = cursor.count;
    clock = cursor.clock;
    avgPos = cursor.avgPos;
    sum = cursor.sum;
}

} // namespace qx
