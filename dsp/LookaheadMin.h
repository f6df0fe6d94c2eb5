#pragma once

#include <cstdint>
#include <vector>

namespace qx
{

/** Lookahead window for a gain signal: the minimum of the last `window`
    inputs, smoothed by a box average of the same length.

    A single dip to g among inputs of 1 gives a triangle that starts falling
    with the dip, reaches g exactly window - 1 samples later and is back at 1
    another window samples later; delaying the audio by window - 1 puts the
    deepest point on the sample that caused the dip.

    The minimum comes from the window split into runs of `window` inputs
    (van Herk / Gil-Werman): the minimum of the current run so far, and the
    minima of the previous run's tails, made once per run. That is O(1) per
    sample without a data-dependent branch. The running sum is kept in double,
    moved by the float difference of the minimum coming in and the one going
    out, and rebuilt as the in-order double sum once per window, so rounding
    cannot drift. Inputs are gains: not NaN. */
class LookaheadMin
{
public:
    LookaheadMin();

    /** Sizes the window (at least 2 samples), fills it with unity gain and
        clears the runs. May allocate. */
    void reset (int newWindow);

    /** Pushes one linear gain and returns the smoothed minimum. */
    float process (float x) noexcept;

    /** process() on x[0] ... x[n - 1] in place: the same values, several
        samples at a time. */
    void processBlock (float* x, int n) noexcept;

    int getWindow() const noexcept { return window; }

private:
    std::vector<float> run;      // the current run's inputs so far
    std::vector<float> tails;    // tails[j]: minimum of the previous run's inputs j ... window - 1; tails[window] = +inf
    std::vector<float> averages; // the last `window` minima, ring of window
    int window = 0;
    int runPos = 0;    // inputs in the current run
    float runMin = 0;  // their minimum (+inf for none)
    int avgPos = 0;
    int outOfRange = 0; // minima in `averages` outside [2^-16, 1]
    double sum = 0.0;
};

} // namespace qx
