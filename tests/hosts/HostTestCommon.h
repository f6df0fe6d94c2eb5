#pragma once

// Signals, mode cases and checks shared by the LV2 and VST3 host tests.

#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test
{

inline constexpr double kHostSampleRate = 48000.0;
inline constexpr int kHostBlockSize = 512;

/** The nine parameters in the order the plug-in declares them. Plain values as the LV2's
    control ports carry them (choices by index, maximum = number of choices - 1); skew as
    in JUCE's NormalisableRange, normalised = ((plain - minimum) / (maximum - minimum))^skew. */
struct ParameterInfo
{
    const char* id;
    const char* name;
    float minimum, maximum, skew, defaultValue;
    const char* defaultText;

    double normalise (double plain) const
    {
        const double proportion = (plain - minimum) / (static_cast<double> (maximum) - minimum);
        return skew == 1.0f ? proportion : std::pow (proportion, static_cast<double> (skew));
    }
};

inline constexpr ParameterInfo kParameters[] = {
    { "bypass", "Bypass", 0.0f, 1.0f, 1.0f, 0.0f, "Active" },      { "gain", "Gain", -12.0f, 24.0f, 1.0f, 0.0f, "0.0" },
    { "ceil", "Ceiling", -12.0f, 0.0f, 1.0f, -0.3f, "-0.3" },       { "rel", "Release", 10.0f, 300.0f, 0.5f, 40.0f, "40" },
    { "mode", "Mode", 0.0f, 2.0f, 1.0f, 0.0f, "Master" },          { "tp", "True Peak", 0.0f, 1.0f, 1.0f, 1.0f, "On" },
    { "dither", "Dither", 0.0f, 2.0f, 1.0f, 0.0f, "Off" },         { "target", "Target", -30.0f, -6.0f, 1.0f, -16.0f, "-16.0" },
    { "learn", "Learn", 0.0f, 1.0f, 1.0f, 0.0f, "Learn" },
};

inline const ParameterInfo& parameterInfo (std::string_view id)
{
    for (const auto& p : kParameters)
        if (id == p.id)
            return p;
    throw std::invalid_argument ("no parameter " + std::string (id));
}

/** One case per latency the plug-in can report at 48 kHz. The live case asks for True
    Peak off because live mode keeps it off anyway. */
struct ModeCase
{
    const char* name;
    int mode; // index of the `mode` choice: 0 Master, 1 Multiband, 2 Live 0 ms
    int truePeak; // index of the `tp` choice: 0 Off, 1 On
    int latency;
};

inline constexpr ModeCase kModeCases[] = {
    { "Master, True Peak on", 0, 1, 77 },     { "Master, True Peak off", 0, 0, 71 },
    { "Multiband, True Peak off", 1, 0, 1846 }, { "Multiband, True Peak on", 1, 1, 1852 },
    { "Live 0 ms", 2, 0, 0 },
};

/** Drive settings for the loud render: +12 dB into a -1 dB ceiling. */
inline constexpr float kLoudGainDb = 12.0f;
inline constexpr float kLoudCeilingDb = -1.0f;

struct Stereo
{
    std::vector<float> left, right;

    int frames() const noexcept { return static_cast<int> (left.size()); }
    std::array<float*, 2> pointers() noexcept { return { left.data(), right.data() }; }
    std::array<const float*, 2> pointers() const noexcept { return { left.data(), right.data() }; }
};

/** Kick, bass, chord and noise hats (see TestSignals.h) with a different noise seed and
    level per channel, so the channels share their transients but are not identical. */
inline Stereo musicStereo (int frames, float amplitude, std::uint64_t seed)
{
    return { musicLike (frames, kHostSampleRate, amplitude, seed), musicLike (frames, kHostSampleRate, 0.8f * amplitude, seed + 1) };
}

inline Stereo silence (int frames)
{
    return { std::vector<float> (static_cast<size_t> (frames)), std::vector<float> (static_cast<size_t> (frames)) };
}

inline float peak (const Stereo& s)
{
    float p = 0.0f;
    for (const auto* ch : { &s.left, &s.right })
        for (const float v : *ch)
            p = std::max (p, std::abs (v));
    return p;
}

inline float decibelsToGain (float db)
{
    return static_cast<float> (std::pow (10.0, static_cast<double> (db) / 20.0));
}

/** The ceiling as a float, plus two float steps: the plug-in converts dB in its own
    precision, and the limit may land a step either side of this conversion. */
inline float ceilingBound (float ceilingDb)
{
    const float c = decibelsToGain (ceilingDb);
    return std::nextafter (std::nextafter (c, 2.0f), 2.0f);
}

/** Every sample of both channels is finite and no louder than limit. */
inline ::testing::AssertionResult samplesAtMost (const Stereo& s, float limit)
{
    for (int c = 0; c < 2; ++c)
    {
        const auto& ch = c == 0 ? s.left : s.right;
        for (size_t i = 0; i < ch.size(); ++i)
            if (! std::isfinite (ch[i]) || std::abs (ch[i]) > limit)
                return ::testing::AssertionFailure() << "channel " << c << ", frame " << i << ": " << ch[i] << " (limit " << limit << ")";
    }
    return ::testing::AssertionSuccess() << "peak " << peak (s);
}

/** output[n + latency] equals input[n] within tolerance for every n the output covers,
    and the first `latency` output frames are silent (the input was preceded by silence). */
inline ::testing::AssertionResult isDelayedCopy (const Stereo& input, const Stereo& output, int latency, float tolerance)
{
    if (latency < 0 || latency >= output.frames() || input.frames() != output.frames())
        return ::testing::AssertionFailure() << "latency " << latency << " does not fit " << output.frames() << " frames";

    float worst = 0.0f;
    int worstFrame = -1, worstChannel = -1;
    for (int c = 0; c < 2; ++c)
    {
        const auto& in = c == 0 ? input.left : input.right;
        const auto& out = c == 0 ? output.left : output.right;
        for (int n = 0; n < output.frames(); ++n)
        {
            const float expected = n < latency ? 0.0f : in[static_cast<size_t> (n - latency)];
            const float error = std::abs (out[static_cast<size_t> (n)] - expected);
            if (std::isnan (error))
                return ::testing::AssertionFailure() << "NaN at frame " << n << " of channel " << c;
            if (error > worst)
            {
                worst = error;
                worstFrame = n;
                worstChannel = c;
            }
        }
    }

    if (worst <= tolerance)
        return ::testing::AssertionSuccess() << "largest difference " << worst;

    return ::testing::AssertionFailure() << "output differs from the input delayed by " << latency << " frames by " << worst
                                         << " at frame " << worstFrame << " of channel " << worstChannel << " (tolerance " << tolerance << ")";
}

/** Quiet programme for the alignment checks: peaks about -21 dBFS, far below any ceiling,
    so the limiter has nothing to do and must pass the signal through, only delayed. */
inline constexpr float kQuietAmplitude = 0.06f;

/** Loud programme: peaks near -3 dBFS before the +12 dB of gain. */
inline constexpr float kLoudAmplitude = 0.5f;

/** Alignment tolerance: Master and Live 0 ms pass the quiet programme bit for bit; the
    multiband split sums three long linear-phase filters and lands a float step or so
    away (7.5e-9 at these levels). A one-frame slip of this programme differs by 1.4e-2. */
inline constexpr float kAlignmentTolerance = 1.0e-7f;

/** Drives one fresh host per mode case: a quiet programme at 0 dB of gain must come out
    as the input delayed by exactly the latency the host was told, and a loud one at
    +12 dB must stay under a -1 dB ceiling while still being limited up to it.

    Each case gets a fresh instance whose gain has never moved from 0 dB: the smoothed
    gain starts at exactly 1 there, while after a gain change its float one-pole stops
    short of the target (1 + 8.6e-5 coming down from +12 dB), which is far more than
    the float accuracy this alignment is checked to.

    makeHost() returns a std::unique_ptr to a prepared host, or null if none could be
    made. The host needs setParameter (id, plain value), render (Stereo&) in place,
    latency() as a float, and runSilenceUntil (condition), which runs silent blocks (and
    whatever the host needs to deliver the plug-in's messages) until the condition holds
    or a bound on the rounds is reached. */
template <typename MakeHost>
void checkEveryMode (MakeHost makeHost)
{
    constexpr int kFrames = 2 * static_cast<int> (kHostSampleRate);

    for (const auto& m : kModeCases)
    {
        SCOPED_TRACE (m.name);
        const auto expectedLatency = static_cast<float> (m.latency);

        const auto hostPointer = makeHost();
        ASSERT_NE (hostPointer, nullptr);
        auto& host = *hostPointer;

        host.setParameter ("mode", static_cast<float> (m.mode));
        host.setParameter ("tp", static_cast<float> (m.truePeak));
        host.setParameter ("ceil", kLoudCeilingDb);
        host.runSilenceUntil ([&] { return host.latency() == expectedLatency; });
        ASSERT_EQ (host.latency(), expectedLatency);

        const auto quietIn = musicStereo (kFrames, kQuietAmplitude, 11);
        auto quietOut = quietIn;
        host.render (quietOut);
        EXPECT_TRUE (isDelayedCopy (quietIn, quietOut, m.latency, kAlignmentTolerance));

        host.setParameter ("gain", kLoudGainDb);
        const auto loudIn = musicStereo (kFrames, kLoudAmplitude, 23);
        ASSERT_GT (peak (loudIn) * decibelsToGain (kLoudGainDb), 2.0f * decibelsToGain (kLoudCeilingDb)) << "not a loud signal";
        auto loudOut = loudIn;
        host.render (loudOut);
        EXPECT_TRUE (samplesAtMost (loudOut, ceilingBound (kLoudCeilingDb)));
        EXPECT_GT (peak (loudOut), decibelsToGain (kLoudCeilingDb - 1.0f)) << "the limiter should reach its ceiling";
        EXPECT_EQ (host.latency(), expectedLatency);
    }
}

/** Live 0 ms cannot use True Peak: the plug-in switches it off by itself and the host
    must learn of it; choosing Master again brings it back, with Master's latency.
    truePeakShown() returns what the host believes the `tp` index is (-1 if it has no
    idea); Host is as for checkEveryMode. */
template <typename Host, typename TruePeakShown>
void checkLiveModeTruePeakInterlock (Host& host, TruePeakShown truePeakShown)
{
    struct Step
    {
        const char* name;
        int mode;
        float truePeak, latency;
    };
    constexpr Step kSteps[] = { { "into Live 0 ms", 2, 0.0f, 0.0f }, { "back to Master", 0, 1.0f, 77.0f } };

    for (const auto& step : kSteps)
    {
        SCOPED_TRACE (step.name);
        host.setParameter ("mode", static_cast<float> (step.mode));
        host.runSilenceUntil ([&] { return truePeakShown() == step.truePeak && host.latency() == step.latency; });
        EXPECT_EQ (truePeakShown(), step.truePeak);
        EXPECT_EQ (host.latency(), step.latency);
    }
}

} // namespace qx::test
