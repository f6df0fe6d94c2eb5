// The LV2 plug-in with control ports (qx-limiter.lv2), driven through lilv as LV2 hosts
// drive it: its ports against the processor's parameters, latency at every mode and rate,
// the `enabled` bypass, port changes between cycles, a reopened session, and run() free
// of allocations and locks.

#include "HostTestCommon.h"
#include "LimiterEngine.h"
#include "Lv2PortHost.h"
#include "RealtimeWatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#ifndef QX_LV2_PORT_BUNDLE
    #error "QX_LV2_PORT_BUNDLE must name the LV2 bundle with control ports"
#endif

namespace
{
using namespace qx::test;

constexpr const char* kPluginUri = "urn:quillonwick:qx-limiter";
constexpr const char* kLv2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* kUnits = "http://lv2plug.in/ns/extensions/units#";

std::unique_ptr<Lv2PortHost> makeHost (double rate = kHostSampleRate, Lv2PortHost::Options options = {})
{
    options.sampleRate = rate;
    return std::make_unique<Lv2PortHost> (QX_LV2_PORT_BUNDLE, kPluginUri, options);
}

/** Runs the host in cycles of at most `cycle` frames over the whole signal, in place. */
void render (Lv2PortHost& host, Stereo& audio, int cycle = kHostBlockSize)
{
    for (int start = 0; start < audio.frames(); start += cycle)
    {
        const int n = std::min (cycle, audio.frames() - start);
        std::vector<std::vector<float>> in { { audio.left.begin() + start, audio.left.begin() + start + n },
                                             { audio.right.begin() + start, audio.right.begin() + start + n } };
        std::vector<std::vector<float>> out;
        host.runCycle (in, out);
        std::copy (out[0].begin(), out[0].end(), audio.left.begin() + start);
        std::copy (out[1].begin(), out[1].end(), audio.right.begin() + start);
    }
}

/** checkEveryMode's view of a port host: parameters are ports, the latency a port. */
struct PortHostAdapter
{
    std::unique_ptr<Lv2PortHost> host = makeHost();

    void setParameter (const std::string& id, float value) { host->set (id, value); }
    void render (Stereo& audio) { ::render (*host, audio); }
    float latency() const { return host->get ("latency"); }

    template <typename Condition>
    void runSilenceUntil (Condition done)
    {
        for (int round = 0; round < 4 && ! done(); ++round)
            host->runEmptyCycle();
    }
};

//==============================================================================
TEST (Lv2Ports, PortsDescribeTheProcessorsParameters)
{
    auto host = makeHost();
    EXPECT_EQ (host->name(), "QX Limiter");
    EXPECT_EQ (host->pluginClass(), std::string (kLv2) + "LimiterPlugin");

    // Audio, the enabled switch, the seven parameters a host owns, the latency, the meters.
    std::vector<std::string> symbols;
    for (const auto& p : host->ports())
        symbols.push_back (p.symbol);
    EXPECT_EQ (symbols, (std::vector<std::string> { "in_l", "in_r", "out_l", "out_r", "enabled", "gain", "ceil", "rel", "mode",
                                                    "tp", "dither", "target", "latency", "gain_reduction", "true_peak",
                                                    "loudness" }));

    struct Expected
    {
        const char* id;
        const char* unit;              // units: local name, or a suffix of our own unit's URI
        std::vector<const char*> choices;
        const char* property;          // toggled, enumeration or none
    };
    const Expected expected[] = {
        { "gain", "db", {}, nullptr },   { "ceil", "db", {}, nullptr },
        { "rel", "ms", {}, nullptr },    { "mode", "", { "Master", "Multiband", "Live 0 ms" }, "enumeration" },
        { "tp", "", {}, "toggled" },      { "dither", "", { "Off", "16 bit", "24 bit" }, "enumeration" },
        { "target", "lufs", {}, nullptr },
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.id);
        const auto& info = parameterInfo (e.id);
        const auto& port = host->port (e.id);
        EXPECT_TRUE (port.input && port.control);
        EXPECT_EQ (port.name, info.name);
        EXPECT_FLOAT_EQ (port.minimum, info.minimum);
        EXPECT_FLOAT_EQ (port.maximum, info.maximum);
        EXPECT_FLOAT_EQ (port.defaultValue, info.defaultValue);
        if (*e.unit != 0)
        {
            EXPECT_TRUE (port.unit.ends_with (e.unit)) << port.unit;
        }
        else
        {
            EXPECT_TRUE (port.unit.empty()) << port.unit;
        }

        ASSERT_EQ (port.scalePoints.size(), e.choices.size() == 0 && e.property != nullptr ? 2u : e.choices.size());
        for (size_t i = 0; i < e.choices.size(); ++i)
        {
            EXPECT_EQ (port.scalePoints[i].first, (float) i);
            EXPECT_EQ (port.scalePoints[i].second, e.choices[i]);
        }
        if (e.property != nullptr)
        {
            EXPECT_TRUE (port.properties.count (std::string (kLv2) + e.property));
            EXPECT_TRUE (port.properties.count (std::string (kLv2) + "integer"));
        }
    }
    // The switch's states are named by the parameter's own texts too.
    EXPECT_EQ (host->port ("tp").scalePoints[0].second, "Off");
    EXPECT_EQ (host->port ("tp").scalePoints[1].second, "On");

    const auto& enabled = host->port ("enabled");
    EXPECT_EQ (enabled.designation, std::string (kLv2) + "enabled");
    EXPECT_TRUE (enabled.input && enabled.properties.count (std::string (kLv2) + "toggled"));
    EXPECT_EQ (enabled.defaultValue, 1.0f);

    const auto& latency = host->port ("latency");
    EXPECT_EQ (latency.designation, std::string (kLv2) + "latency");
    EXPECT_FALSE (latency.input);
    EXPECT_TRUE (latency.properties.count (std::string (kLv2) + "reportsLatency"));

    for (const auto* meter : { "gain_reduction", "true_peak", "loudness" })
    {
        const auto& port = host->port (meter);
        EXPECT_TRUE (port.control && ! port.input) << meter;
        EXPECT_FALSE (port.unit.empty()) << meter;
        EXPECT_LT (port.minimum, port.maximum) << meter;
    }
    EXPECT_EQ (host->port ("gain_reduction").unit, std::string (kUnits) + "db");
}

TEST (Lv2Ports, LatencyFromActivationInEveryModeAndRate)
{
    // The engine's own count of its delay for each mode and rate; the mode choice maps
    // Master, Multiband, Live 0 ms to the engine's modes 1, 2, 0.
    constexpr int engineMode[] = { 1, 2, 0 };
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        // Hosts read the latency before the first block: right after activation it is
        // the default mode's (Master, True Peak on), counted at this rate.
        auto fresh = makeHost (rate);
        EXPECT_EQ (fresh->get ("latency"), (float) qx::Engine::latencyFor (1, true, rate)) << rate;

        for (const auto& m : kModeCases)
        {
            SCOPED_TRACE (std::string (m.name) + " at " + std::to_string ((int) rate));
            const auto expected = (float) qx::Engine::latencyFor (engineMode[m.mode], m.truePeak == 1 && m.mode != 2, rate);
            if (rate == 48000.0)
            {
                ASSERT_EQ (expected, (float) m.latency);
            }

            // A cycle of no frames after the change, as hosts run to read it.
            auto host = makeHost (rate);
            host->set ("mode", (float) m.mode);
            host->set ("tp", (float) m.truePeak);
            host->runEmptyCycle();
            EXPECT_EQ (host->get ("latency"), expected);

            // A session opened in this mode reports its latency from activation on, before
            // any cycle (Audacity reads it then).
            Lv2PortHost::Options restored;
            restored.initial = { { "mode", (float) m.mode }, { "tp", (float) m.truePeak } };
            EXPECT_EQ (makeHost (rate, restored)->get ("latency"), expected);

            // And the other way: from this mode back to the default within one cycle of audio.
            host->set ("mode", 0.0f);
            host->set ("tp", 1.0f);
            std::vector<std::vector<float>> in (2, std::vector<float> (64)), out;
            host->runCycle (in, out);
            EXPECT_EQ (host->get ("latency"), (float) qx::Engine::latencyFor (1, true, rate));
        }
    }
}

TEST (Lv2Ports, EveryModeAlignsAndLimits)
{
    checkEveryMode ([] { return std::make_unique<PortHostAdapter>(); });
}

TEST (Lv2Ports, EnabledPortBypassesKeepingTheLatencyWithoutAClick)
{
    auto host = makeHost();
    host->runEmptyCycle();
    const float latency = host->get ("latency");
    ASSERT_EQ (latency, 77.0f);

    // A 1 kHz sine at -6 dBFS, under the ceiling: bypassed or not, it passes unchanged but
    // delayed, so a switch must not show as a step between neighbouring samples.
    const int frames = 48000;
    Stereo sine = silence (frames);
    for (int i = 0; i < frames; ++i)
        sine.left[(size_t) i] = sine.right[(size_t) i] = 0.5f * (float) std::sin (2.0 * std::numbers::pi * 1000.0 * i / 48000.0);

    Stereo out = sine;
    const int switchAt[] = { 12000, 24000, 36000 };
    int next = 0;
    for (int start = 0; start < frames; start += 480)
    {
        if (next < 3 && start >= switchAt[next])
        {
            host->set ("enabled", next % 2 == 0 ? 0.0f : 1.0f);
            ++next;
        }
        Stereo part { { out.left.begin() + start, out.left.begin() + start + 480 }, { out.right.begin() + start, out.right.begin() + start + 480 } };
        render (*host, part, 480);
        std::copy (part.left.begin(), part.left.end(), out.left.begin() + start);
        std::copy (part.right.begin(), part.right.end(), out.right.begin() + start);
        EXPECT_EQ (host->get ("latency"), latency) << "at " << start;
    }

    // The largest step of a 0.5 sine at 1 kHz is 0.5 * 2 pi / 48: anything well over it is a click.
    const float sineStep = 0.5f * 2.0f * std::numbers::pi_v<float> * 1000.0f / 48000.0f;
    float worstStep = 0.0f;
    for (int i = 1; i < frames; ++i)
        worstStep = std::max (worstStep, std::abs (out.left[(size_t) i] - out.left[(size_t) i - 1]));
    EXPECT_LT (worstStep, 1.05f * sineStep);

    // And it is the input, delayed by the latency, throughout.
    EXPECT_TRUE (isDelayedCopy (sine, out, (int) latency, 1.0e-6f));
}

TEST (Lv2Ports, UnconnectedEnabledPortPlays)
{
    Lv2PortHost::Options options;
    options.unconnected = { "enabled" };
    auto host = makeHost (kHostSampleRate, options);
    host->set ("gain", 6.0f);
    Stereo audio = musicStereo (48000, kQuietAmplitude, 5);
    const Stereo in = audio;
    render (*host, audio);
    // The quiet music raised by 6 dB and not limited: past the gain's glide, the output
    // is the input delayed by the latency and 6 dB louder.
    float worst = 0.0f;
    for (size_t i = 24000; i < 48000; ++i)
        worst = std::max (worst, std::abs (audio.left[i] - decibelsToGain (6.0f) * in.left[i - 77]));
    EXPECT_LT (worst, 1.0e-4f);
}

TEST (Lv2Ports, PortChangeBetweenCyclesActsFromTheNextCycle)
{
    // Three cycles of quiet music at 0 dB, then the gain port moves to +6 dB: the cycle
    // before is untouched (the same as with no change at all), and within the next one
    // the 20 ms glide raises the level.
    auto changed = makeHost(), steady = makeHost();
    for (auto* host : { changed.get(), steady.get() })
        host->set ("mode", 2.0f); // Live 0 ms: no lookahead delay hides the step

    const auto music = musicStereo (4 * 2048, kQuietAmplitude, 7);
    std::vector<Stereo> outChanged, outSteady;
    for (int cycle = 0; cycle < 4; ++cycle)
    {
        if (cycle == 3)
            changed->set ("gain", 6.0f);
        for (auto [host, outs] : { std::pair { changed.get(), &outChanged }, std::pair { steady.get(), &outSteady } })
        {
            Stereo part { { music.left.begin() + cycle * 2048, music.left.begin() + (cycle + 1) * 2048 },
                          { music.right.begin() + cycle * 2048, music.right.begin() + (cycle + 1) * 2048 } };
            render (*host, part, 2048);
            outs->push_back (part);
        }
    }
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_EQ (outChanged[(size_t) cycle].left, outSteady[(size_t) cycle].left) << "cycle " << cycle;

    // First sample of the changed cycle: the glide has just begun; its end: well on the way.
    const auto& after = outChanged[3].left;
    const auto& before = outSteady[3].left;
    double energyAfter = 0, energyBefore = 0;
    for (size_t i = 1024; i < 2048; ++i)
    {
        energyAfter += (double) after[i] * after[i];
        energyBefore += (double) before[i] * before[i];
    }
    EXPECT_GT (10.0 * std::log10 (energyAfter / energyBefore), 4.0);
    EXPECT_NEAR (after[0], before[0] * 1.0f, std::abs (before[0]) * 0.01f + 1.0e-6f);
}

TEST (Lv2Ports, ReopenedSessionRestoresThePortsAndNeverListens)
{
    // A host restores a session by setting the saved port values before the first run.
    const std::map<std::string, float> saved { { "gain", 7.5f }, { "ceil", -2.0f }, { "rel", 120.0f }, { "mode", 1.0f },
                                               { "tp", 0.0f },   { "dither", 2.0f }, { "target", -11.0f } };
    auto first = makeHost(), reopened = makeHost();
    for (const auto& [symbol, value] : saved)
    {
        first->set (symbol, value);
        reopened->set (symbol, value);
    }
    auto a = musicStereo (48000, kLoudAmplitude, 3), b = a;
    render (*first, a);
    render (*reopened, b);

    // Dither differs between instances (its noise is seeded per instance); the rest must
    // not: compare within the 24-bit dither's amplitude.
    float worst = 0.0f;
    for (size_t i = 0; i < a.left.size(); ++i)
        worst = std::max (worst, std::abs (a.left[i] - b.left[i]));
    EXPECT_LT (worst, 4.0f / 8388608.0f);
    EXPECT_EQ (first->get ("latency"), 1846.0f); // Multiband, True Peak off
    EXPECT_EQ (reopened->get ("latency"), 1846.0f);
    EXPECT_LE (peak (b), decibelsToGain (-2.0f) * 1.001f);
}

TEST (Lv2Ports, BlockLengthOptionAsAudacityPassesIt)
{
    // Audacity 3.2 types the block length atom:Int but passes 8 bytes; a host may also
    // pass no options at all. Either way the plug-in starts and runs any cycle length.
    for (const bool wide : { false, true })
    {
        Lv2PortHost::Options options;
        options.maxBlockLength = 256;
        options.blockLengthAs64Bit = wide;
        auto host = makeHost (kHostSampleRate, options);
        auto audio = musicStereo (4096, kQuietAmplitude, 9);
        const auto in = audio;
        render (*host, audio, 1000); // longer cycles than promised are split
        EXPECT_TRUE (isDelayedCopy (in, audio, 77, kAlignmentTolerance)) << wide;
    }
    Lv2PortHost::Options none;
    none.maxBlockLength = 0;
    auto host = makeHost (kHostSampleRate, none);
    auto audio = musicStereo (9000, kQuietAmplitude, 9);
    const auto in = audio;
    render (*host, audio, 9000);
    EXPECT_TRUE (isDelayedCopy (in, audio, 77, kAlignmentTolerance));
}

TEST (Lv2Ports, InlineDisplayDrawsTheHistoryForArdour)
{
    // Ardour's mixer strip asks for a picture of at most w x h ARGB pixels: the output's
    // peaks rise from the bottom in cyan, the reduction hangs from the top in cream.
    struct Surface
    {
        unsigned char* data;
        int width, height, stride;
    };
    struct Interface
    {
        Surface* (*render) (void*, uint32_t, uint32_t);
    };
    auto host = makeHost();
    const auto* display = static_cast<const Interface*> (host->extensionData ("http://harrisonconsoles.com/lv2/inlinedisplay#interface"));
    ASSERT_NE (display, nullptr);

    const auto count = [] (const Surface& s, int rowFrom, int rowTo, auto isColour)
    {
        int n = 0;
        for (int y = rowFrom; y < rowTo; ++y)
            for (int x = 0; x < s.width; ++x)
            {
                std::uint32_t argb = 0;
                std::memcpy (&argb, s.data + y * s.stride + x * 4, 4);
                n += isColour ((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF) ? 1 : 0;
            }
        return n;
    };
    const auto cyanish = [] (unsigned r, unsigned g, unsigned b) { return g > 80 && b > 70 && r < 40; };
    const auto creamish = [] (unsigned r, unsigned g, unsigned b) { return r > 150 && g > 140 && b > 110; };

    // Silence: an empty picture of the size asked for (a third as high as wide).
    const auto* quiet = display->render (host->handle(), 120, 200);
    ASSERT_NE (quiet, nullptr);
    EXPECT_EQ (quiet->width, 120);
    EXPECT_EQ (quiet->height, 40);
    EXPECT_EQ (quiet->stride, 480);
    EXPECT_EQ (count (*quiet, 0, quiet->height, cyanish), 0);
    EXPECT_EQ (count (*quiet, 0, quiet->height, creamish), 0);

    // Two seconds driven 12 dB into the ceiling: both areas show, each in its half.
    host->set ("gain", 12.0f);
    auto loud = musicStereo (96000, kLoudAmplitude, 17);
    render (*host, loud);
    const auto* busy = display->render (host->handle(), 120, 200);
    ASSERT_NE (busy, nullptr);
    EXPECT_GT (count (*busy, busy->height / 2, busy->height, cyanish), 120 * 5);
    EXPECT_GT (count (*busy, 0, busy->height / 2, creamish), 120 * 2);
}

TEST (Lv2Ports, RunNeitherAllocatesNorLocks)
{
    // The watch sees what it is meant to see.
    // (Called through volatile pointers, which the compiler cannot leave out.)
    std::mutex mutex;
    void* (*volatile allocate) (std::size_t) = ::operator new;
    void (*volatile release) (void*) = ::operator delete;
    const auto probe = watchRealtime ([&] {
        release (allocate (16));
        const std::scoped_lock lock (mutex);
    });
    ASSERT_EQ (probe.allocations, 1);
    ASSERT_EQ (probe.locks, 1);

    auto host = makeHost();
    auto warm = musicStereo (48000, kLoudAmplitude, 13);
    host->set ("gain", 6.0f);
    render (*host, warm);

    // Steady running with every port but the mode and True Peak moving (those two
    // rebuild the engine, the one place the processor may allocate).
    std::vector<std::vector<float>> in { std::vector<float> (512, 0.25f), std::vector<float> (512, -0.25f) };
    std::vector<std::vector<float>> out { std::vector<float> (512), std::vector<float> (512) };
    const char* moving[] = { "gain", "ceil", "rel", "dither", "target", "enabled" };
    for (int cycle = 0; cycle < 64; ++cycle)
    {
        host->set (moving[cycle % 6], cycle % 2 == 0 ? host->port (moving[cycle % 6]).minimum : host->port (moving[cycle % 6]).maximum);
        const auto counts = watchRealtime ([&] { host->runConnected (in, out); });
        EXPECT_EQ (counts.allocations, 0) << "cycle " << cycle;
        EXPECT_EQ (counts.locks, 0) << "cycle " << cycle;
    }

    // The one exception, and proof that the watch reaches into the plug-in: a new mode
    // builds the engine anew.
    host->set ("mode", 1.0f);
    EXPECT_GT (watchRealtime ([&] { host->runConnected (in, out); }).allocations, 0);
}
} // namespace
