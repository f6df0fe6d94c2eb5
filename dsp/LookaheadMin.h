#pragma once

#include <vector>

namespace qx
{

/** Lookahead window for a gain signal: the minimum of the last `window`
    inputs (monotonic queue), smoothed by a box average of the same length.

    A single dip to g among inputs of 1 gives a triangle that starts falling
    with the dip, reaches g exactly window - 1 samples later and is back at 1
    another window samples later; delaying the audio by window - 1 puts the
    deepest point on the sample that caused the dip.

    Amortised O(1) per sample. The running sum is kept in double and rebuilt
    exactly once per window, so rounding cannot drift; time stamps are rebased
    before they can overflow, so runs of any length are fine. */
class LookaheadMin
{
public:
    LookaheadMin();

    /** Sizes the window (at least 2 samples), fills it with unity gain and
        clears the clock. May allocate. */
    void reset (int newWindow);

    /** Pushes one linear gain and returns the smoothed minimum. */
    float process (float x) noexcept;

    /** process() on x[0] ... x[n - 1] in place: the same values. The minima of
        a stretch come first; while the window holds only gains in [2^-16, 1]
        (whose running sums are exact in double, in any order) the sums are
        then added up as integers, and the divisions by the window are done
        side by side. */
    void processBlock (float* x, int n) noexcept;

    /** True when the window holds nothing but unity: then every further input of 1
        comes out as exactly 1 (the queue holds one entry of 1, the box average only
        ones and its sum is exactly the window). */
    bool isAtUnity() const noexcept;

    /** process (1.0f) n times, where isAtUnity() holds: every result would be
        exactly 1, and only the clock, the queue's one time stamp and the average's
        position move. O(1). */
    void skipUnity (int n) noexcept;

    int getWindow() const noexcept { return window; }

    /** Clock value at which the queue's time stamps are rebased. */
    static constexpr int kClockWrap = 1 << 29;

private:
    struct Cursor; // the moving parts below, on the stack while samples go through

    Cursor cursor() noexcept;
    void keep (const Cursor& moved) noexcept;

    std::vector<float> values;   // candidate minima, ring of window + 1
    std::vector<float> averages; // the last `window` minima, ring of window
    std::vector<int> stamps;     // input time of each queued candidate, ring of window + 1
    int window = 0;
    int head = 0;
    int count = 0;
    int clock = 0;
    int avgPos = 0;
    int outOfRange = 0; // minima in `averages` outside [2^-16, 1], where blocks keep to double sums
    double sum = 0.0;
};

} // namespace qx
