#pragma once

// The LV2's ports, derived from the processor's own parameters so that the plug-in's
// Turtle, its run() and its UI can never disagree about them:
//
//   audio in L/R, audio out L/R,
//   `enabled` (lv2:enabled, the plug-in's Bypass inverted),
//   one input control port per parameter a host may own (every parameter but Bypass,
//   which is the `enabled` port, and Learn, which starts a capture and so must never be
//   restored or automated by a host),
//   the latency (lv2:latency) and the meters the editor shows, as output control ports.
//
// Port indices are the positions in portTable(); they are part of every saved session
// and of the Turtle, so new ports only ever go at the end.

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace qx::lv2
{

inline constexpr const char* kPluginUri = "urn:quillonwick:qx-limiter";
inline constexpr const char* kUiUri = "urn:quillonwick:qx-limiter#ui";

enum class PortKind
{
    audioIn,
    audioOut,
    enabled,   // input, lv2:enabled: 1 plays, 0 bypasses
    parameter, // input control port bound to a processor parameter
    latency,   // output, lv2:latency, in samples
    meter      // output control port: a value the processor publishes
};

enum class Meter
{
    gainReduction, // dB of reduction, positive
    truePeak,      // dBTP of the output
    loudness       // LUFS of the output (3 s average)
};

struct Port
{
    PortKind kind = PortKind::audioIn;
    juce::String symbol; // lv2:symbol: a C identifier, stable across versions
    juce::String name;   // lv2:name

    int channel = 0;            // audio ports
    juce::String parameterId;   // parameter ports
    Meter meter {};             // meter ports

    float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
    juce::String unit;          // "dB", "ms", "LUFS" or empty
    juce::StringArray choices;  // enumeration: scale point labels for 0, 1, 2, ...
    bool toggled = false;       // a two-way switch
    bool integer = false;
    bool logarithmic = false;
    int steps = 0;              // pprop:rangeSteps, 0 for none

    bool isInput() const noexcept { return kind == PortKind::audioIn || kind == PortKind::enabled || kind == PortKind::parameter; }
    bool isAudio() const noexcept { return kind == PortKind::audioIn || kind == PortKind::audioOut; }
};

/** The parameters a host owns as control ports, in port order. */
juce::StringArray hostParameterIds();

/** Every port of the plug-in, described from the processor's parameters. */
std::vector<Port> portTable (juce::AudioProcessor&);

/** A parameter port's plain value (dB, ms, a choice's index) as the parameter's 0..1 value. */
float normalisedFromPort (const juce::RangedAudioParameter&, float portValue);

/** A parameter's 0..1 value as its port's plain value. */
float portFromNormalised (const juce::RangedAudioParameter&, float normalised);

} // namespace qx::lv2
