#pragma once

#include <cmath>

namespace qx
{

/** Biquad in transposed direct form II with float coefficients and state.
    Default-constructed it passes the signal through unchanged. */
struct Biquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    void clear() noexcept { s1 = s2 = 0.0f; }

    float process (float x) noexcept
    {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

/** ITU-R BS.1770 K-weighting (high shelf, then high-pass), recomputed for any
    sample rate from the analogue prototypes. Coefficients are designed in
    double and stored as float. One instance per channel. */
class KWeighting
{
public:
    // pi * f0 of each stage, and the stages' Q and gains.
    static constexpr double kShelfPiF0 = 5284.0785786476281; // f0 about 1682 Hz
    static constexpr double kShelfQ = 0.7071752369554196;
    static constexpr double kShelfVh = 1.5848647011308556;
    static constexpr double kShelfVb = 1.2587209302325617;
    static constexpr double kHighPassPiF0 = 119.8061151453059; // f0 about 38.1 Hz
    static constexpr double kHighPassQ = 0.5003270373238773;

    /** Designs both stages for `sampleRate` and clears the state. */
    void design (double sampleRate) noexcept
    {
        {
            const double k = std::tan (kShelfPiF0 / sampleRate);
            const double k2 = k * k;
            const double a0 = 1.0 + k / kShelfQ + k2;
            shelf.b0 = static_cast<float> ((kShelfVh + kShelfVb * k / kShelfQ + k2) / a0);
            shelf.b1 = static_cast<float> (2.0 * (k2 - kShelfVh) / a0);
            shelf.b2 = static_cast<float> ((kShelfVh - kShelfVb * k / kShelfQ + k2) / a0);
            shelf.a1 = static_cast<float> (2.0 * (k2 - 1.0) / a0);
            shelf.a2 = static_cast<float> ((1.0 - k / kShelfQ + k2) / a0);
        }
        {
            // The numerator stays 1, -2, 1 as the standard gives it; only the denominator is normalised.
            const double k = std::tan (kHighPassPiF0 / sampleRate);
            const double k2 = k * k;
            const double a0 = 1.0 + k / kHighPassQ + k2;
            highPass.b0 = 1.0f;
            highPass.b1 = -2.0f;
            highPass.b2 = 1.0f;
            highPass.a1 = static_cast<float> (2.0 * (k2 - 1.0) / a0);
            highPass.a2 = static_cast<float> ((1.0 - k / kHighPassQ + k2) / a0);
        }

        clear();
    }

    void clear() noexcept
    {
        shelf.clear();
        highPass.clear();
    }

    float process (float x) noexcept { return highPass.process (shelf.process (x)); }

    const Biquad& getShelf() const noexcept { return shelf; }
    const Biquad& getHighPass() const noexcept { return highPass; }

private:
    Biquad shelf;
    Biquad highPass;
};

/** One channel's K-weighting four samples at a time: the two biquads as one
    fourth-order system in state-space form, whose outputs for a group of four
    samples and state after it are linear in the state before and the four
    inputs, z = C s + D x and s' = A s + B x, with the matrices worked out in
    double from the float filters above and rounded once. Every output is a sum
    of independent products, where the sample-by-sample form is a chain of
    dependent steps; the values are those of KWeighting within float steps. */
class KWeightingGroups
{
public:
    using Lanes = float __attribute__ ((vector_size (16)));
    static constexpr int kGroup = 4;

    /** Designs the filter for `sampleRate` (as KWeighting::design()) and clears the state. */
    void design (double sampleRate) noexcept
    {
        KWeighting k;
        k.design (sampleRate);

        // Columns of the block matrices, by running the filter in double from each
        // state unit vector (inputs zero) and from each input impulse (state zero).
        for (int j = 0; j < 8; ++j)
        {
            double start[4] {};
            double x[kGroup] {};
            if (j < 4)
                start[j] = 1.0;
            else
                x[j - 4] = 1.0;

            Lanes out {}, next {};
            for (int i = 0; i < kGroup; ++i)
                out[i] = static_cast<float> (step (k, start, x[i]));
            for (int i = 0; i < 4; ++i)
                next[i] = static_cast<float> (start[i]);

            (j < 4 ? fromState[j] : fromInput[j - 4]) = out;
            (j < 4 ? stateFromState[j] : stateFromInput[j - 4]) = next;
        }

        clear();
    }

    void clear() noexcept { state = Lanes {}; }

    bool isClear() const noexcept { return state[0] == 0.0f && state[1] == 0.0f && state[2] == 0.0f && state[3] == 0.0f; }

    /** The filter's outputs for the next four inputs x[0] ... x[3]. */
    Lanes process (const float* x) noexcept
    {
        const Lanes s = state;
        const Lanes z = ((fromState[0] * s[0] + fromState[1] * s[1]) + (fromState[2] * s[2] + fromState[3] * s[3]))
                      + ((fromInput[0] * x[0] + fromInput[1] * x[1]) + (fromInput[2] * x[2] + fromInput[3] * x[3]));
        state = ((stateFromState[0] * s[0] + stateFromState[1] * s[1]) + (stateFromState[2] * s[2] + stateFromState[3] * s[3]))
              + ((stateFromInput[0] * x[0] + stateFromInput[1] * x[1]) + (stateFromInput[2] * x[2] + stateFromInput[3] * x[3]));
        return z;
    }

private:
    /** One sample of the cascade in double; state = shelf s1, s2, high-pass s1, s2. */
    static double step (const KWeighting& k, double (&st)[4], double x) noexcept
    {
        const auto biquad = [] (const Biquad& q, double& s1, double& s2, double in) {
            const double y = q.b0 * in + s1;
            s1 = q.b1 * in - q.a1 * y + s2;
            s2 = q.b2 * in - q.a2 * y;
            return y;
        };
        return biquad (k.getHighPass(), st[2], st[3], biquad (k.getShelf(), st[0], st[1], x));
    }

    Lanes fromState[4] {}, fromInput[kGroup] {};           // C and D, by column
    Lanes stateFromState[4] {}, stateFromInput[kGroup] {}; // A and B, by column
    Lanes state {};
};

} // namespace qx
