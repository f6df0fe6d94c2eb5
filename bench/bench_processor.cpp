// What the plug-in costs a host: processBlock at several block sizes, one full repaint
// of the limiter's editor, and the memory one instance holds.
//
// Run a Release build:  build/bench/qx_bench_plugin --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// (QX_BENCH_PIECE=FILE.wav plays a piece of music instead of the synthetic programme; see piece()).

#include "LimiterEditor.h"
#include "Processor.h"
#include "ScaledEditor.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <random>

namespace
{
// JUCE's message manager for the editor benchmarks; this thread plays the message thread.
struct Juce
{
    juce::ScopedJuceInitialiser_GUI init;
};

void setPlain (LimiterProcessor& p, const char* id, float plain)
{
    auto* param = p.parameters.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

// Bass, chords, a kick and noise, about 6 dB over a -1 dB ceiling.
juce::AudioBuffer<float> music (double rate, int frames)
{
    juce::AudioBuffer<float> b (2, frames);
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-0.2f, 0.2f);
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        const double kick = std::exp (-std::fmod (t, 0.5) * 30.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * t);
        const double chord = 0.3 * (std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t) + std::sin (2.0 * juce::MathConstants<double>::pi * 277.2 * t));
        for (int c = 0; c < 2; ++c)
            b.setSample (c, i, (float) (1.4 * kick + chord) + noise (rng));
    }
    return b;
}

// The programme BM_ProcessBlock plays: music() (one second, looped), or the piece named
// by QX_BENCH_PIECE, a stereo 32-bit float WAV at the bench's rate (as `ffmpeg -i IN -ar
// 48000 -ac 2 -c:a pcm_f32le OUT.wav` writes it), read whole. For real music, scale it
// so that its sample peak sits at +5 dBFS: gain -6, -3 and 0 then drive it 0, 3 and 6 dB
// into the -1 dB ceiling, as bench/peers.sh does.
juce::AudioBuffer<float> piece (double rate)
{
    const char* path = std::getenv ("QX_BENCH_PIECE");
    if (path == nullptr || *path == '\0')
        return music (rate, (int) rate);

    const auto fail = [path, rate]() -> juce::AudioBuffer<float> {
        std::fprintf (stderr, "QX_BENCH_PIECE: %s is not a stereo 32-bit float WAV of 1 s to 10 min at %.0f Hz\n", path, rate);
        std::exit (2);
    };
    juce::MemoryBlock bytes;
    if (! juce::File (path).loadFileAsData (bytes) || bytes.getSize() < 12 || bytes.getSize() > ((size_t) 1 << 30))
        return fail();
    const auto* d = static_cast<const unsigned char*> (bytes.getData());
    const auto u16 = [d] (size_t at) { return (unsigned) (d[at] | d[at + 1] << 8); };
    const auto u32 = [d] (size_t at) { return (size_t) d[at] | (size_t) d[at + 1] << 8 | (size_t) d[at + 2] << 16 | (size_t) d[at + 3] << 24; };
    if (std::memcmp (d, "RIFF", 4) != 0 || std::memcmp (d + 8, "WAVE", 4) != 0)
        return fail();

    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.getSize();)
    {
        const size_t length = u32 (at + 4);
        if (std::memcmp (d + at, "fmt ", 4) == 0 && length >= 16 && at + 24 <= bytes.getSize())
            format = (u16 (at + 8) == 3 || u16 (at + 8) == 0xfffe) && u16 (at + 10) == 2 && u32 (at + 12) == (size_t) rate && u16 (at + 22) == 32;
        if (std::memcmp (d + at, "data", 4) == 0 && format)
        {
            const size_t frames = std::min (length, bytes.getSize() - at - 8) / 8;
            if (frames < (size_t) rate || frames > (size_t) (rate * 600.0))
                return fail();
            juce::AudioBuffer<float> b (2, (int) frames);
            for (size_t i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c)
                {
                    float v;
                    std::memcpy (&v, d + at + 8 + 8 * i + 4 * (size_t) c, 4);
                    b.setSample (c, (int) i, v);
                }
            return b;
        }
        at += 8 + length + (length & 1);
    }
    return fail();
}

std::unique_ptr<LimiterProcessor> prepared (double rate, int mode, bool truePeak, int blockSize)
{
    auto p = std::make_unique<LimiterProcessor>();
    setPlain (*p, "mode", (float) mode);
    setPlain (*p, "tp", truePeak ? 1.0f : 0.0f);
    setPlain (*p, "ceil", -1.0f);
    p->setRateAndBufferSizeDetails (rate, blockSize);
    p->prepareToPlay (rate, blockSize);
    return p;
}

// processBlock per stereo frame: mode (0 Master, 1 Multiband, 2 Live 0 ms), True Peak, block
// size, the input gain in dB (0: the programme's peaks about 6 dB over the ceiling, dense
// limiting; -6: peaks at about the ceiling, light limiting; -200: digital silence, as a
// host feeds an idle track) and the sample rate.
void BM_ProcessBlock (benchmark::State& state)
{
    Juce juce;
    const double rate = state.range (4) > 0 ? (double) state.range (4) : 48000.0;
    const int blockSize = (int) state.range (2);
    auto p = prepared (rate, (int) state.range (0), state.range (1) != 0, blockSize);
    const bool silent = state.range (3) <= -200;
    setPlain (*p, "gain", silent ? 0.0f : (float) state.range (3));
    p->prepareToPlay (rate, blockSize); // starts at the gain, without the glide
    p->handleUpdateNowIfNeeded();

    auto source = piece (rate);
    const int sourceFrames = source.getNumSamples();
    if (silent)
        source.clear();
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    int pos = 0;
    const int framesPerIteration = (int) std::lround (0.1 * rate);

    for (auto _ : state)
    {
        for (int done = 0; done < framesPerIteration; done += blockSize)
        {
            if (pos + blockSize > sourceFrames)
                pos = 0;
            for (int c = 0; c < 2; ++c)
                block.copyFrom (c, 0, source, c, pos, blockSize);
            pos += blockSize;
            p->processBlock (block, midi);
        }
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    const double frames = (double) (((framesPerIteration + blockSize - 1) / blockSize) * blockSize);
    state.counters["time/frame"] = benchmark::Counter (frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realtime"] = benchmark::Counter (frames / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK (BM_ProcessBlock)
    ->ArgNames ({ "mode", "tp", "block", "gain", "rate" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 0, 1 }, { 32, 256, 2048 }, { 0 }, { 48000 } })
    ->ArgsProduct ({ { 0, 1, 2 }, { 1 }, { 512 }, { -6, -3, 0 }, { 48000 } })
    ->ArgsProduct ({ { 0, 1, 2 }, { 1 }, { 512 }, { -200 }, { 48000 } })
    ->Args ({ 1, 1, 512, 0, 192000 })
    ->Unit (benchmark::kMicrosecond);

// One full repaint of the limiter's editor (1244 by 410) with its meters moving and a
// full graph history, as the 30 Hz refresh causes it: /0 the whole editor, /1 the panel
// alone, /2 the graph alone.
void BM_EditorRepaint (benchmark::State& state)
{
    Juce juce;
    ::setenv ("XDG_CONFIG_HOME", juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName().toRawUTF8(), 1);
    auto p = prepared (48000.0, 0, true, 512);
    p->handleUpdateNowIfNeeded();

    // Eight seconds of music through the processor fill the graph and the meters.
    auto audio = music (48000.0, 48000 * 8);
    juce::MidiBuffer midi;
    for (int start = 0; start + 512 <= audio.getNumSamples(); start += 512)
    {
        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), 2, start, 512);
        p->processBlock (block, midi);
    }

    std::unique_ptr<juce::AudioProcessorEditor> window (p->createEditor());
    auto* limiter = dynamic_cast<LimiterEditor*> (dynamic_cast<qx::ScaledEditor&> (*window).inner.get());
    juce::Image image (juce::Image::ARGB, limiter->getWidth(), limiter->getHeight(), true);

    const int part = (int) state.range (0);
    juce::Component* target = part == 0 ? (juce::Component*) limiter : (part == 1 ? (juce::Component*) limiter->editor.get() : (juce::Component*) &limiter->graph);
    for (auto _ : state)
    {
        limiter->editor->timerCallback();
        juce::Graphics g (image);
        target->paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelAt (600, 300));
    }
    state.counters["time/repaint"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_EditorRepaint)->DenseRange (0, 2)->Unit (benchmark::kMillisecond);

// Heap one instance holds once prepared at 192 kHz in each mode with True Peak, with
// and without its learn capture (8 s of stereo at the rate, allocated in prepareToPlay).
void BM_InstanceMemory (benchmark::State& state)
{
    Juce juce;
    const double rate = 192000.0;
    double total = 0.0, capture = 0.0;
    for (auto _ : state)
    {
        // Large blocks come straight from mmap and are counted apart from the heap.
        const auto inUse = [] { const auto m = mallinfo2(); return (double) m.uordblks + (double) m.hblkhd; };
        const double before = inUse();
        auto p = prepared (rate, (int) state.range (0), true, 512);
        p->handleUpdateNowIfNeeded();
        juce::AudioBuffer<float> block (2, 512);
        block.clear();
        juce::MidiBuffer midi;
        p->processBlock (block, midi); // applies the mode: the engine sizes its delay lines here
        total = inUse() - before;
        capture = 2.0 * std::round (8.0 * rate) * sizeof (float);
    }
    state.counters["MB_total"] = total / 1.0e6;
    state.counters["MB_without_capture"] = (total - capture) / 1.0e6;
}
BENCHMARK (BM_InstanceMemory)->ArgName ("mode")->DenseRange (0, 2)->Iterations (1);
} // namespace
