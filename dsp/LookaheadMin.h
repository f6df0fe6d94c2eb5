#pragma once

#include <vector>

namespace qx
{

/** Lookahead window for a gain signal: the minimum of the last `window`
    inputs, smoothed by a box average of the same length.

    A single dip to g among inputs of 1 gives a triangle that starts falling
    with the dip, reaches g exactly window - 1 samples later and is back at 1
    another window samples later; delaying the audio by window - 1 puts the
    deepest point on the sample that caused the dip.

    The minimum is van Herk and Gil-Werman's: the input is cut into stretches
    of `window` samples, and the last `window` inputs are the end of the
    previous stretch and the start of the current one, so their minimum is
    the smaller of a suffix minimum of the previous stretch (worked out once,
    when it closes) and the running minimum of the current one. That is about
    three operations per sample whatever the signal, with no branch that
    depends on it. The running sum of the average is kept in double and
    rebuilt exactly once per window, so rounding cannot drift. */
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

    /** True when the window holds nothing but unity (for gains of at most 1):
        then every further input of 1 comes out as exactly 1 (the last `window`
        inputs are all 1, the box average holds only ones and its sum is exactly
        the window). */
    bool isAtUnity() const noexcept;

    /** process (1.0f) n times, where isAtUnity() holds: every result would be
        exactly 1, and only the positions move (and a closed stretch is all ones).
        O(window) at most. */
    void skipUnity (int n) noexcept;

    int getWindow() const noexcept { return window; }

private:
    struct Cursor; // the moving parts below, on the stack while samples go through

    Cursor cursor() noexcept;
    void keep (const Cursor& moved) noexcept;

    std::vector<float> stretch;  // the current stretch's inputs, `pos` of them so far
    std::vector<float> suffix;   // suffix[j]: least of the previous stretch from j on; suffix[window] is +inf
    std::vector<float> averages; // the last `window` minima, ring of window
    float prefix = 0.0f;         // least input of the current stretch so far (+inf before its first)
    int window = 0;
    int pos = 0;
    int avgPos = 0;
    int outOfRange = 0; // minima in `averages` outside [2^-16, 1], where blocks keep to double sums
    int onesBehind = 0; // how many of the latest minima are exactly 1, up to the window
    double sum = 0.0;
    double reciprocal = 0.5; // 1 / window: the average is the sum times this
};

} // namespace qx
