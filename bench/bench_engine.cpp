// Cost of the limiter engine per stereo frame in each mode and at the common
// sample rates (frame by frame, and through processBlock in host-sized blocks),
// of its band-split filter alone, of one whole loudness learn
// (11 offline simulations of an 8 s capture, one at a time and two at a time),
// and of silence after a loud burst (the followers' decays must not get
// slower as they approach zero).
//
// Run a Release build:  build/bench/qx_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and quote the medians. "time/frame" is CPU time per stereo frame (per
// sample for BM_Fir); "realtime" is how many times faster than real time.
// QX_BENCH_SIMD=generic (or avx2) runs everything on the portable (or the
// AVX2) kernels instead of the best ones the CPU supports.

#include "BandSplitFir.h"
#include "Decibels.h"
#include "LearnSimulation.h"
#include "LimiterEngine.h"
#include "SimdKernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;

/** Deterministic stereo programme: bass, chord, kick and noise hats, loud
    enough at 0 dB gain and a -1 dB ceiling to keep the limiter busy. */
struct Programme
{
    std::vector<float> left, right;

    Programme (int frames, double sampleRate) : left (static_cast<size_t> (frames)), right (static_cast<size_t> (frames))
    {
        std::uint32_t seed = 12345u;
        const auto noise = [&seed] {
            seed = 1664525u * seed + 1013904223u;
            return static_cast<float> (seed >> 8) * 0x1p-23f - 1.0f;
        };
        constexpr double kTwoPi = 2.0 * std::numbers::pi;

        for (size_t i = 0; i < left.size(); ++i)
        {
            const double t = static_cast<double> (i) / sampleRate;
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

/** 8 s of programme at a rate, made once. */
const Programme& programme (double sampleRate)
{
    static std::map<int, std::unique_ptr<Programme>> made;
    auto& p = made[qx::nearestInt (sampleRate)];

    if (p == nullptr)
        p = std::make_unique<Programme> (qx::nearestInt (8 * sampleRate), sampleRate);

    return *p;
}

void setFrameCounters (benchmark::State& state, double framesPerIteration, double sampleRate)
{
    state.counters["time/frame"] = benchmark::Counter (framesPerIteration, benchmark::Counter::kIsIterationInvariantRate
                                                                               | benchmark::Counter::kInvert);
    state.counters["realtime"] = benchmark::Counter (framesPerIteration / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

/** QX_BENCH_SIMD=generic or avx2: measure the portable or the AVX2 kernels. */
const bool simdChoice = [] {
    if (const char* level = std::getenv ("QX_BENCH_SIMD"); level != nullptr)
    {
        if (std::string (level) == "generic")
            qx::simd::forceLevel (qx::simd::Level::generic);
        else if (std::string (level) == "avx2")
            qx::simd::forceLevel (qx::simd::Level::avx2);
    }
    return true;
}();

//==============================================================================
void BM_Engine (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const bool truePeak = state.range (1) != 0;
    const double rate = static_cast<double> (state.range (2));
    const int block = qx::nearestInt (0.1 * rate); // frames per timed iteration (100 ms)
    const auto& audio = programme (rate);
    const auto params = qx::Engine::makeParams (-1.0f, 40.0f, false, rate);

    qx::Engine engine;
    engine.prepare (rate);
    engine.configure (mode, truePeak);

    size_t pos = 0;
    double reduction = 0.0;

    for (auto _ : state)
    {
        for (int i = 0; i < block; ++i)
        {
            float frame[2] = { audio.left[pos], audio.right[pos] };
            reduction += engine.process (frame, 2, params);
            benchmark::DoNotOptimize (frame);
            pos = pos + 1 == audio.left.size() ? 0 : pos + 1;
        }
    }

    setFrameCounters (state, block, rate);
    state.counters["meanGR_dB"] = reduction / static_cast<double> (state.iterations() * static_cast<std::int64_t> (block));
}

// The same through processBlock() in host-sized blocks, the way the plug-in runs it.
void BM_EngineBlock (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const bool truePeak = state.range (1) != 0;
    const int blockSize = static_cast<int> (state.range (2));
    const double rate = static_cast<double> (state.range (3));
    const int frames = qx::nearestInt (0.1 * rate) / blockSize * blockSize;
    const auto& audio = programme (rate);
    const auto params = qx::Engine::makeParams (-1.0f, 40.0f, false, rate);

    qx::Engine engine;
    engine.prepare (rate);
    engine.configure (mode, truePeak);

    std::vector<float> left (static_cast<size_t> (blockSize)), right (left.size()), gains (left.size());
    size_t pos = 0;

    for (auto _ : state)
    {
        for (int done = 0; done < frames; done += blockSize)
        {
            if (pos + left.size() > audio.left.size())
                pos = 0;
            std::copy_n (audio.left.begin() + static_cast<long> (pos), blockSize, left.begin());
            std::copy_n (audio.right.begin() + static_cast<long> (pos), blockSize, right.begin());
            float* data[2] = { left.data(), right.data() };
            engine.processBlock (data, 2, blockSize, params, gains.data(), nullptr);
            benchmark::DoNotOptimize (left.data());
            benchmark::DoNotOptimize (right.data());
            pos += left.size();
        }
    }

    setFrameCounters (state, frames, rate);
}

// Baseline: the same frame loop with a fixed gain and a clamp, the least a
// limiter has to do per frame.
void BM_BaselineGainAndClamp (benchmark::State& state)
{
    const auto& audio = programme (kRate);
    const int block = qx::nearestInt (0.1 * kRate);
    size_t pos = 0;

    for (auto _ : state)
    {
        for (int i = 0; i < block; ++i)
        {
            float frame[2] = { audio.left[pos] * 0.7f, audio.right[pos] * 0.7f };
            for (auto& x : frame)
                x = std::fmin (std::fmax (x, -0.89f), 0.89f);
            benchmark::DoNotOptimize (frame);
            pos = pos + 1 == audio.left.size() ? 0 : pos + 1;
        }
    }

    setFrameCounters (state, block, kRate);
}

//==============================================================================
// One channel of the band-split low-pass alone: direct form (vector dot
// product) against partitioned FFT convolution with a given block size.
void BM_Fir (benchmark::State& state)
{
    const int taps = static_cast<int> (state.range (0));
    const bool partitioned = state.range (1) != 0;
    const int blockSize = static_cast<int> (state.range (2));
    const auto& audio = programme (kRate);

    qx::Fir fir;
    fir.design (kRate, 150.0, taps, partitioned ? qx::Fir::Method::partitioned : qx::Fir::Method::direct, blockSize);

    constexpr int kBlock = 4800;
    size_t pos = 0;

    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            benchmark::DoNotOptimize (fir.process (audio.left[pos]));
            pos = pos + 1 == audio.left.size() ? 0 : pos + 1;
        }
    }

    setFrameCounters (state, kBlock, kRate);
}

//==============================================================================
template <bool Parallel>
void BM_LearnSearch (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const bool truePeak = state.range (1) != 0;
    const auto& audio = programme (kRate);
    const qx::LearnCapture capture { audio.left.data(), audio.right.data(), static_cast<int> (audio.left.size()), 2 };
    const qx::LearnSettings settings { kRate, mode, truePeak, -1.0f, 40.0f };
    const auto simulate = [&] (float g) { return qx::simulateLufs (capture, settings, g); };

    float gainDb = 0.0f;

    for (auto _ : state)
    {
        const auto result = Parallel ? qx::findLearnGainParallel (-14.0f, simulate) : qx::findLearnGain (-14.0f, simulate);
        gainDb = result.gainDb;
        benchmark::DoNotOptimize (gainDb);
    }

    state.counters["gain_dB"] = gainDb;
    // Captured frames replayed per learn (11 runs; the short latency flushes are not counted).
    setFrameCounters (state, 11.0 * static_cast<double> (capture.length), kRate);
}

void BM_Learn (benchmark::State& state)
{
    BM_LearnSearch<false> (state);
}

void BM_LearnParallel (benchmark::State& state)
{
    BM_LearnSearch<true> (state);
}

//==============================================================================
// Decay into silence, run without flush-to-zero: 0.5 s of loud programme, then
// 3 s of digital silence in 100 ms blocks. The followers decay towards zero
// through the whole silent span; if any state got stuck on subnormal values,
// the later blocks would cost many times the loud ones. Reports the cost per
// frame of the loud blocks and of the silent blocks, each silent block
// averaged over the iterations: the first, the last and the dearest one.
void BM_DecayIntoSilence (benchmark::State& state)
{
    const int mode = static_cast<int> (state.range (0));
    const bool truePeak = state.range (1) != 0;
    const auto& audio = programme (kRate);
    const auto params = qx::Engine::makeParams (-1.0f, 300.0f, false, kRate);
    const int block = qx::nearestInt (0.1 * kRate);
    constexpr int kLoudBlocks = 5, kSilentBlocks = 30;

    qx::Engine engine;
    engine.prepare (kRate);

    using Clock = std::chrono::steady_clock;
    double loudSeconds = 0.0;
    std::vector<double> silentSeconds (kSilentBlocks, 0.0);

    const auto runBlock = [&] (int index, bool loud) {
        const auto start = Clock::now();
        for (int i = 0; i < block; ++i)
        {
            const auto at = static_cast<size_t> (index * block + i);
            float frame[2] = { loud ? audio.left[at] : 0.0f, loud ? audio.right[at] : 0.0f };
            engine.process (frame, 2, params);
            benchmark::DoNotOptimize (frame);
        }
        return std::chrono::duration<double> (Clock::now() - start).count();
    };

    for (auto _ : state)
    {
        engine.configure (mode, truePeak);
        double total = 0.0;

        for (int b = 0; b < kLoudBlocks; ++b)
        {
            const double t = runBlock (b, true);
            loudSeconds += t;
            total += t;
        }

        for (size_t b = 0; b < silentSeconds.size(); ++b)
        {
            const double t = runBlock (0, false);
            silentSeconds[b] += t;
            total += t;
        }

        state.SetIterationTime (total);
    }

    const double perFrame = 1.0e9 / (static_cast<double> (state.iterations()) * block); // ns per frame of one block
    state.counters["loud_ns/frame"] = loudSeconds * perFrame / kLoudBlocks;
    state.counters["silent_first_ns/frame"] = silentSeconds.front() * perFrame;
    state.counters["silent_last_ns/frame"] = silentSeconds.back() * perFrame;
    state.counters["silent_worst_ns/frame"] = *std::max_element (silentSeconds.begin(), silentSeconds.end()) * perFrame;
}

//==============================================================================
void engineArgs (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "mode", "tp", "rate" });

    for (const int rate : { 44100, 48000, 96000, 192000 })
        for (const auto& [mode, tp] : { std::pair { 0, 0 }, { 1, 0 }, { 1, 1 }, { 2, 0 }, { 2, 1 } })
            b->Args ({ mode, tp, rate });
}

} // namespace

BENCHMARK (BM_BaselineGainAndClamp);
BENCHMARK (BM_Engine)->Apply (engineArgs);
BENCHMARK (BM_EngineBlock)
    ->ArgNames ({ "mode", "tp", "block", "rate" })
    ->Args ({ 0, 0, 32, 48000 })
    ->Args ({ 0, 0, 512, 48000 })
    ->Args ({ 1, 0, 512, 48000 })
    ->Args ({ 1, 1, 32, 48000 })
    ->Args ({ 1, 1, 512, 48000 })
    ->Args ({ 2, 1, 512, 48000 })
    ->Args ({ 2, 1, 512, 192000 });
BENCHMARK (BM_Fir)
    ->ArgNames ({ "taps", "fft", "block" })
    ->Args ({ 193, 0, 0 })
    ->Args ({ 769, 0, 0 })
    ->Args ({ 769, 1, 32 })
    ->Args ({ 769, 1, 64 })
    ->Args ({ 769, 1, 128 })
    ->Args ({ 2401, 0, 0 })
    ->Args ({ 2401, 1, 32 })
    ->Args ({ 2401, 1, 64 })
    ->Args ({ 2401, 1, 128 })
    ->Args ({ 2401, 1, 256 })
    ->Args ({ 9601, 0, 0 })
    ->Args ({ 9601, 1, 64 })
    ->Args ({ 9601, 1, 128 })
    ->Args ({ 9601, 1, 256 })
    ->Args ({ 9601, 1, 512 });
BENCHMARK (BM_Learn)->ArgNames ({ "mode", "tp" })->Args ({ 0, 0 })->Args ({ 1, 1 })->Args ({ 2, 1 })->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
BENCHMARK (BM_LearnParallel)->ArgNames ({ "mode", "tp" })->Args ({ 0, 0 })->Args ({ 1, 1 })->Args ({ 2, 1 })->Iterations (1)->Unit (benchmark::kSecond)->UseRealTime();
BENCHMARK (BM_DecayIntoSilence)
    ->ArgNames ({ "mode", "tp" })
    ->Args ({ 0, 0 })
    ->Args ({ 1, 0 })
    ->Args ({ 1, 1 })
    ->Args ({ 2, 0 })
    ->Args ({ 2, 1 })
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
