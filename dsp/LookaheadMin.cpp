#include "LookaheadMin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qx
{

LookaheadMin::LookaheadMin()
{
    reset (2);
}

void LookaheadMin::reset (int newWindow)
{
    window = std::max (newWindow, 2);
    reciprocal = 1.0 / window;
    const auto w = static_cast<size_t> (window);

    // As if a stretch of ones had just closed.
    stretch.assign (w, 1.0f);
    suffix.assign (w + 1, 1.0f);
    suffix[w] = std::numeric_limits<float>::infinity();
    averages.assign (w, 1.0f);

    prefix = std::numeric_limits<float>::infinity();
    pos = avgPos = outOfRange = 0;
    onesBehind = window;
    sum = static_cast<double> (window);
}

namespace
{

// Minima in [2^-16, 1] are whole multiples of 2^-39 (floats from 2^-16 up have
// steps of at least 2^-39), so are the float differences of two of them (rounded
// to a step of 2^-39 or more, or exact by Sterbenz's lemma), and every sum of
// such values below 2^13 is exact in double: while the window holds only such
// minima, its running sum can be added up in any order and comes out the same.
constexpr float kExactLow = 0x1p-16f;
constexpr double kUnitsPerOne = 0x1p39;
constexpr double kExactSumLimit = 0x1p12; // leaves room for a step's changes below 2^13
constexpr int kExactWindowLimit = 4096;   // the rebuilt sum stays below 2^12 too

inline bool inExactRange (float m) noexcept
{
    return m >= kExactLow && m <= 1.0f;
}

} // namespace

/** The window's moving parts, copied out of the object while samples go through so
    that the compiler can keep them in registers (stores into the rings could alias
    the members otherwise). */
struct LookaheadMin::Cursor
{
    float* stretch;
    float* suffix;
    float* averages;
    int window, pos, avgPos, outOfRange, onesBehind;
    float prefix;
    double sum;

    /** The minima m[0] ... m[n - 1] are about to go into the average: counts the ones
        among the latest. */
    void countOnes (const float* m, int n) noexcept
    {
        int last = n - 1;
        while (last >= 0 && m[last] == 1.0f)
            --last;

        onesBehind = last < 0 ? std::min (onesBehind + n, window) : n - 1 - last;
    }

    /** One input into the window; returns the minimum of the last `window` inputs:
        the least of the current stretch so far and of the previous one from the
        next position on. */
    [[gnu::always_inline]] inline float minimum (float x) noexcept
    {
        float m;
        minima (&x, &m, 1);
        return m;
    }

    /** minimum() on in[0] ... in[n - 1] into out[]; the positions and the running
        minimum in locals, a stretch at a time. */
    [[gnu::always_inline]] inline void minima (const float* in, float* out, int n) noexcept
    {
        float least = prefix;
        int p = pos;

        for (int i = 0; i < n;)
        {
            const int run = std::min (n - i, window - p);

            for (int k = 0; k < run; ++k)
            {
                const float x = in[i + k];
                least = std::min (least, x);
                stretch[p + k] = x;
                out[i + k] = std::min (least, suffix[p + k + 1]);
            }

            i += run;
            p += run;

            if (p == window)
            {
                closeStretch (stretch, suffix, window);
                least = std::numeric_limits<float>::infinity();
                p = 0;
            }
        }

        prefix = least;
        pos = p;
    }

    /** A stretch is complete: its suffix minima replace the previous one's. */
    static void closeStretch (const float* stretch, float* suffix, int window) noexcept
    {
        float least = stretch[window - 1];
        suffix[window - 1] = least;

        for (int j = window - 2; j >= 0; --j)
        {
            least = std::min (least, stretch[j]);
            suffix[j] = least;
        }
    }

    /** One minimum into the box average; returns the running sum of the window's minima. */
    [[gnu::always_inline]] inline double average (float m) noexcept
    {
        float& oldest = averages[avgPos];
        outOfRange += (inExactRange (m) ? 0 : 1) - (inExactRange (oldest) ? 0 : 1);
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

    /** Whether average() on the minima m[0] ... m[n - 1] may run as exact integer
        sums (averageExactly()). */
    bool exactFor (const float* m, int n) const noexcept
    {
        if (outOfRange != 0 || window > kExactWindowLimit || ! (std::abs (sum) <= kExactSumLimit))
            return false;

        const double units = sum * kUnitsPerOne;
        if (units != std::nearbyint (units))
            return false;

        // The least and the largest, in eight lanes the compiler vectorises (a NaN
        // would end up as the largest, and fail the test).
        float low[8], high[8];
        std::fill_n (low, 8, 1.0f);
        std::fill_n (high, 8, kExactLow);
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            for (int k = 0; k < 8; ++k)
            {
                low[k] = std::min (low[k], m[i + k]);
                high[k] = m[i + k] <= high[k] ? high[k] : m[i + k];
            }
        }
        for (; i < n; ++i)
        {
            low[0] = std::min (low[0], m[i]);
            high[0] = m[i] <= high[0] ? high[0] : m[i];
        }

        bool all = true;
        for (int k = 0; k < 8; ++k)
            all &= inExactRange (low[k]) & inExactRange (high[k]);
        return all;
    }

    /** average() for n minima into sums[], where exactFor() holds: every partial sum
        is then exact in double whatever the order of the additions, so the running
        sum is taken four minima at a time (one dependent addition per four, the sums
        within a four side by side), and the rebuild once per window in eight lanes;
        the same values as average(). */
    void averageExactly (const float* m, double* sums, int n) noexcept
    {
        double total = sum;

        for (int i = 0; i < n;)
        {
            // A run of minima that takes the ring up to its end at most.
            const int run = std::min (n - i, window - avgPos);
            float* oldest = averages + avgPos;
            double* out = sums + i;
            const float* in = m + i;
            int k = 0;

            for (; k + 4 <= run; k += 4)
            {
                const double d0 = static_cast<double> (in[k] - oldest[k]);
                const double d1 = static_cast<double> (in[k + 1] - oldest[k + 1]);
                const double d2 = static_cast<double> (in[k + 2] - oldest[k + 2]);
                const double d3 = static_cast<double> (in[k + 3] - oldest[k + 3]);
                const double d01 = d0 + d1;
                out[k] = total + d0;
                out[k + 1] = total + d01;
                out[k + 2] = total + (d01 + d2);
                total += d01 + (d2 + d3);
                out[k + 3] = total;
            }

            for (; k < run; ++k)
            {
                total += static_cast<double> (in[k] - oldest[k]);
                out[k] = total;
            }

            std::copy_n (in, run, oldest);
            i += run;
            avgPos += run;

            if (avgPos == window)
            {
                avgPos = 0;
                double lanes[8] {};
                int j = 0;
                for (; j + 8 <= window; j += 8)
                    for (int l = 0; l < 8; ++l)
                        lanes[l] += averages[j + l];
                for (; j < window; ++j)
                    lanes[0] += averages[j];
                total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
                sums[i - 1] = total; // the frame that closed the ring gets the rebuilt sum, as in average()
            }
        }

        sum = total;
    }
};

LookaheadMin::Cursor LookaheadMin::cursor() noexcept
{
    return { stretch.data(), suffix.data(), averages.data(), window, pos, avgPos, outOfRange, onesBehind, prefix, sum };
}

void LookaheadMin::keep (const Cursor& moved) noexcept
{
    pos = moved.pos;
    avgPos = moved.avgPos;
    outOfRange = moved.outOfRange;
    onesBehind = moved.onesBehind;
    prefix = moved.prefix;
    sum = moved.sum;
}

float LookaheadMin::process (float x) noexcept
{
    auto moving = cursor();
    const float m = moving.minimum (x);
    moving.countOnes (&m, 1);
    const double total = moving.average (m);
    keep (moving);
    return static_cast<float> (total * reciprocal);
}

bool LookaheadMin::isAtUnity() const noexcept
{
    // The last `window` inputs are the current stretch so far and the previous one
    // from `pos` on; the average holds the last `window` minima. The running sum is
    // only trusted when it is exactly the window: then adding 1 - 1 keeps it so, and
    // a rebuild from all ones gives it again.
    return std::min (prefix, suffix[static_cast<size_t> (pos)]) == 1.0f && onesBehind >= window
        && sum == static_cast<double> (window);
}

void LookaheadMin::skipUnity (int n) noexcept
{
    if (n <= 0)
        return;

    if (n < window - pos)
    {
        std::fill_n (stretch.begin() + pos, n, 1.0f);
        prefix = 1.0f;
        pos += n;
    }
    else
    {
        // A stretch closes on these ones. Its inputs from before them are in the
        // window, so they are ones too: the last stretch to close is all ones.
        std::fill_n (suffix.begin(), window, 1.0f);
        pos = static_cast<int> ((static_cast<long long> (pos) + n) % window);
        std::fill_n (stretch.begin(), pos, 1.0f);
        prefix = pos > 0 ? 1.0f : std::numeric_limits<float>::infinity();
    }

    avgPos = static_cast<int> ((static_cast<long long> (avgPos) + n) % window);
}

void LookaheadMin::processBlock (float* x, int n) noexcept
{
    constexpr int kStep = 64;
    float minima[kStep];
    double sums[kStep];
    auto moving = cursor();

    for (int start = 0; start < n; start += kStep)
    {
        const int m = std::min (kStep, n - start);

        moving.minima (x + start, minima, m);
        moving.countOnes (minima, m);

        if (moving.exactFor (minima, m))
        {
            moving.averageExactly (minima, sums, m);
        }
        else
        {
            for (int i = 0; i < m; ++i)
                sums[i] = moving.average (minima[i]);
        }

        for (int i = 0; i < m; ++i)
            x[start + i] = static_cast<float> (sums[i] * reciprocal);
    }

    keep (moving);
}

} // namespace qx
