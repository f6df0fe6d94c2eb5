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

/** Two channels' K-weighting side by side, in the first two lanes of one vector
    register: the same filters, coefficients and arithmetic as one KWeighting
    per channel, lane by lane, so the same values, in half the instructions. */
class KWeightingPair
{
public:
    using Lanes = float __attribute__ ((vector_size (16))); // channel 0, channel 1, unused, unused

    /** Designs both channels' filters for `sampleRate` (as KWeighting::design())
        and clears the state. */
    void design (double sampleRate) noexcept
    {
        KWeighting k;
        k.design (sampleRate);
        shelf = Stage::of (k.getShelf());
        highPass = Stage::of (k.getHighPass());
    }

    void clear() noexcept
    {
        shelf.s1 = shelf.s2 = Lanes {};
        highPass.s1 = highPass.s2 = Lanes {};
    }

    /** Both channels' next sample; lanes 2 and 3 are unused. */
    Lanes process (Lanes x) noexcept { return highPass.process (shelf.process (x)); }

    /** Whether every filter state of both channels is 0. */
    bool isClear() const noexcept
    {
        const Lanes any = (shelf.s1 != 0.0f) | (shelf.s2 != 0.0f) | (highPass.s1 != 0.0f) | (highPass.s2 != 0.0f);
        return any[0] == 0 && any[1] == 0;
    }

private:
    /** Biquad::process(), lane by lane. */
    struct Stage
    {
        Lanes b0 {}, b1 {}, b2 {}, a1 {}, a2 {};
        Lanes s1 {}, s2 {};

        static Stage of (const Biquad& q) noexcept
        {
            const auto splat = [] (float v) { return Lanes { v, v, v, v }; };
            Stage st;
            st.b0 = splat (q.b0);
            st.b1 = splat (q.b1);
            st.b2 = splat (q.b2);
            st.a1 = splat (q.a1);
            st.a2 = splat (q.a2);
            return st;
        }

        Lanes process (Lanes x) noexcept
        {
            const Lanes y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    Stage shelf;
    Stage highPass;
};

} // namespace qx
