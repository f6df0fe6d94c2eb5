#pragma once

// The programmes and settings whose gains tests/dsp/data/gains-*.f32 hold, written by
// WriteGainFixture.cpp, and how a run of the engine is boiled down to what the files
// keep: for every group of kGroup frames, the largest total reduction in dB (the band
// stage's and the wideband gain's), in double, stored as float.

#include "LimiterEngine.h"
#include "TestSignals.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qx::test::fixture
{

constexpr double kRate = 48000.0;
constexpr int kFrames = 96000; // 2 s
constexpr int kGroup = 16;
constexpr int kBlock = 512;

struct Case
{
    const char* name;
    int mode;
    bool truePeak;
    float drive; // amplitude of the music-like programme; 1 is about the ceiling
};

// Dense limiting (about 12 dB into the ceiling) in every mode, and light limiting.
inline const std::vector<Case>& cases()
{
    static const std::vector<Case> all { { "master-dense", 1, true, 4.0f },   { "multiband-dense", 2, true, 4.0f },
                                         { "live-dense", 0, false, 4.0f },    { "master-light", 1, true, 1.3f },
                                         { "multiband-light", 2, true, 1.3f }, { "live-light", 0, false, 1.3f } };
    return all;
}

/** Runs a case through an engine in host-sized blocks and returns the largest total
    reduction of every group of kGroup frames. */
inline std::vector<float> groupReductions (const Case& c)
{
    auto left = musicLike (kFrames, kRate, c.drive, 91);
    auto right = musicLike (kFrames, kRate, c.drive * 0.8f, 92);
    const auto params = Engine::makeParams (-1.0f, 45.0f, false, kRate);

    Engine engine;
    engine.prepare (kRate);
    engine.configure (c.mode, c.truePeak);

    std::vector<float> gains (kFrames), bands (kFrames);
    for (int start = 0; start < kFrames; start += kBlock)
    {
        const int n = std::min (kBlock, kFrames - start);
        float* data[2] = { left.data() + start, right.data() + start };
        engine.processBlock (data, 2, n, params, gains.data() + start, bands.data() + start);
    }

    std::vector<float> result;
    for (int g = 0; g < kFrames; g += kGroup)
    {
        double largest = 0.0;
        for (int i = g; i < g + kGroup; ++i)
        {
            const auto k = static_cast<size_t> (i);
            const double gain = std::max (static_cast<double> (gains[k]), 1.0e-5);
            largest = std::max (largest, (c.mode == 2 ? bands[k] : 0.0) - 20.0 * std::log10 (gain));
        }
        result.push_back (static_cast<float> (largest));
    }
    return result;
}

inline std::string fileName (const Case& c)
{
    return std::string ("gains-") + c.name + ".f32";
}

} // namespace qx::test::fixture
