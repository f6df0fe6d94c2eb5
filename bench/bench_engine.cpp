// Cost of the limiter engine per stereo frame in each mode, and of one whole
// loudness learn (11 offline simulations of an 8 s capture).
//
// Run a Release build:  build/bench/qx_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and quote the medians.

#include "Decibels.h"
#include "LearnSimulation.h"
#include "LimiterEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace
{

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 4800; // frames per timed iteration (100 ms)

/** Deterministic stereo programme: bass, chord, kick and noise hats, loud
    enough at 0 dB gain and a -1 dB ceiling to keep the limiter busy. */
struct Programme
{
    std::vector<float> left, right;

    explicit Programme (int frames) : left (static_cast<size_t> (frames)), right (static_cast<size_t> (frames))
    {
        std::uint32_t seed = 12345u;
        const auto noise = [&seed] {
            seed = 1664525u * seed + 1013904223u;
            return static_cast<float> (seed >> 8) * 0x1p-23f - 1.0f;
        };
        constexpr double kTwoPi = 2.0 * std::numbers::pi;

        for (size_t i = 0; i < left.size(); ++i)
        {
            const double t = static_cast<double> (i) / kSampleRate;
            const double beat = std::fmod (t, 0.5);
            const double bed = 0.35 * std::sin (kTwoPi * 55.0 * t) + 0.1 * std::sin (kTwoPi * 220.0 * t)
                               + 0.08 * std::sin (kTwoPi * 329.63 * t + 1.0);
            const double kick = 0.9 * std::exp (-beat * 30.0) * std::sin (kTwoPi * (50.0 + 120.0 * std::exp (-beat * 40.0)) * beat);
            const double hats = 0.15 * std::exp (-std::fmod (t, 0.125) * 60.0);

            left[i] = static_cast<float> (1.4 * (bed + kick) + hats * noise());
            right[i] = static_cast<float> (1.3 * (bed - 0.2 * kick) + hats * noise());
        }
    }
};

const Programme& programme()
{
    static const Programme p (qx::nearestInt (8 * kSampleRate));
    return p;
}

void setFrameCounters (benchmark::State& state, double framesPerIteration)
{
    state.counters["time/frame"] = benchmark::Counter (framesPerIteration, benchmark::Counter::kIsIterationInvariantRate
                                                                               | benchmark::Counter::kInvert);
    state.counters["realtime"] = benchmark::Counter (framesPerIteration / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Engine (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const bool truePeak = state.range (1) != 0;
    const auto& audio = programme();
    const auto params = qx::Engine::makeParams (-1.0f, 40.0f, false, kSampleRate);

    qx::Engine engine;
    engine.prepare (kSampleRate);
    engine.configure (mode, truePeak);

    size_t pos = 0;
    double reduction = 0.0;

    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            float frame[2] = { audio.left[pos], audio.right[pos] };
            reduction += engine.process (frame, 2, params);
            benchmark::DoNotOptimize (frame);
            pos = pos + 1 == audio.left.size() ? 0 : pos + 1;
        }
    }

    setFrameCounters (state, kBlock);
    state.counters["meanGR_dB"] = reduction / static_cast<double> (state.iterations() * kBlock);
}

// Baseline: the same frame loop with a fixed gain and a clamp, the least a
// limiter has to do per frame.
void BM_BaselineGainAndClamp (benchmark::State& state)
{
    const auto& audio = programme();
    size_t pos = 0;

    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            float frame[2] = { audio.left[pos] * 0.7f, audio.right[pos] * 0.7f };
            for (auto& x : frame)
                x = std::fmin (std::fmax (x, -0.89f), 0.89f);
            benchmark::DoNotOptimize (frame);
            pos = pos + 1 == audio.left.size() ? 0 : pos + 1;
        }
    }

    setFrameCounters (state, kBlock);
}

void BM_Learn (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const bool truePeak = state.range (1) != 0;
    const auto& audio = programme();
    const qx::LearnCapture capture { audio.left.data(), audio.right.data(), static_cast<int> (audio.left.size()), 2 };

    int simulations = 0;
    float gainDb = 0.0f;

    for (auto _ : state)
    {
        const auto result = qx::findLearnGain (-14.0f, [&] (float g) {
            ++simulations;
            return qx::simulateLufs (capture, { kSampleRate, mode, truePeak, -1.0f, 40.0f }, g);
        });
        gainDb = result.gainDb;
        benchmark::DoNotOptimize (gainDb);
    }

    state.counters["simulations"] = static_cast<double> (simulations) / static_cast<double> (state.iterations());
    state.counters["gain_dB"] = gainDb;
    // Captured frames replayed per learn (11 runs; the short latency flushes are not counted).
    setFrameCounters (state, 11.0 * static_cast<double> (capture.length));
}

} // namespace

BENCHMARK (BM_BaselineGainAndClamp);
BENCHMARK (BM_Engine)->ArgNames ({ "mode", "tp" })->Args ({ 0, 0 })->Args ({ 1, 0 })->Args ({ 1, 1 })->Args ({ 2, 0 })->Args ({ 2, 1 });
BENCHMARK (BM_Learn)->ArgNames ({ "mode", "tp" })->Args ({ 0, 0 })->Args ({ 1, 1 })->Args ({ 2, 1 })->Iterations (1)->Unit (benchmark::kSecond);
