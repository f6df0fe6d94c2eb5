#pragma once

// Deterministic test signals and small numeric helpers shared by the DSP tests.

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace qx::test
{

/** Every engine configuration worth testing: mode (0 live, 1 master, 2 multiband)
    with and without true-peak detection where it applies. */
struct Config
{
    const char* name;
    int mode;
    bool truePeak;
};

constexpr Config kConfigs[] = {
    { "live", 0, false },      { "master", 1, false },          { "master, true peak", 1, true },
    { "multiband", 2, false }, { "multiband, true peak", 2, true },
};


/** Small seeded generator (xorshift64*), identical on every platform and library. */
class Random
{
public:
    explicit Random (std::uint64_t seed) : state (seed * 0x9E3779B97F4A7C15ull + 1) {}

    std::uint64_t next() noexcept
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }

    /** Uniform in [0, 1). */
    double uniform() noexcept { return static_cast<double> (next() >> 11) * 0x1p-53; }

    /** Uniform in [-1, 1). */
    float bipolar() noexcept { return static_cast<float> (2.0 * uniform() - 1.0); }

private:
    std::uint64_t state;
};

inline std::vector<float> whiteNoise (int frames, float amplitude, std::uint64_t seed)
{
    Random rng (seed);
    std::vector<float> x (static_cast<size_t> (frames));
    for (auto& v : x)
        v = amplitude * rng.bipolar();
    return x;
}

inline std::vector<float> sine (int frames, double frequencyHz, double sampleRate, float amplitude, double phase = 0.0)
{
    std::vector<float> x (static_cast<size_t> (frames));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * frequencyHz * static_cast<double> (i) / sampleRate + phase));
    return x;
}

/** Something like a mastered mix: a bass line and a chord, hats made of
    noise, and a kick every half second, with peaks well above its RMS. */
inline std::vector<float> musicLike (int frames, double sampleRate, float amplitude, std::uint64_t seed)
{
    Random rng (seed);
    std::vector<float> x (static_cast<size_t> (frames));
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    const double chord[] = { 220.0, 277.18, 329.63, 440.0 };

    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = static_cast<double> (i) / sampleRate;
        const double beat = std::fmod (t, 0.5);
        const double bar = std::fmod (t, 2.0);

        double v = 0.35 * std::sin (kTwoPi * (bar < 1.0 ? 55.0 : 73.42) * t);
        for (const double f : chord)
            v += 0.08 * std::sin (kTwoPi * f * t + f);

        v += 0.9 * std::exp (-beat * 30.0) * std::sin (kTwoPi * (50.0 + 120.0 * std::exp (-beat * 40.0)) * beat);
        v += 0.12 * std::exp (-std::fmod (t, 0.125) * 60.0) * rng.bipolar();

        x[i] = static_cast<float> (amplitude * v);
    }

    return x;
}

/** Number of representable floats between a and b (0 when equal; +0 and -0 count as equal). */
inline std::int64_t floatSteps (float a, float b)
{
    const auto key = [] (float f) -> std::int64_t
    {
        const auto bits = std::bit_cast<std::int32_t> (f);
        return bits >= 0 ? bits : -static_cast<std::int64_t> (bits & 0x7FFFFFFF);
    };
    const auto d = key (a) - key (b);
    return d < 0 ? -d : d;
}

} // namespace qx::test
