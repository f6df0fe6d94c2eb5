#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace qx::cli
{

/** One host parameter of the limiter as the command line offers it: `--<id> VALUE`,
    with the parameter's own range, choices and label. */
struct HostParameter
{
    juce::String id;    // "ceil"
    juce::String name;  // "Ceiling"
    juce::String label; // "dB"; empty for choices
    bool isChoice = false;
    float minimum = 0.0f, maximum = 0.0f, interval = 0.0f;
    float defaultValue = 0.0f; // plain value; the index for a choice
    juce::StringArray choices;

    juce::String optionName() const { return "--" + id; }

    /** The text of a plain value: "-1.0 dB", "Multiband". */
    juce::String textOf (float plain) const;

    /** Parses a value given on the command line into a plain value (the index for a
        choice). Numbers may carry the label ("-1", "-1dB", "-1 dB"); choices match their
        text ignoring case and spaces ("live 0 ms", "16bit"). Returns an error message
        naming the option and what it accepts, or an empty string. */
    juce::String parse (const juce::String& text, float& plain) const;
};

/** The host parameters of a LimiterProcessor in the processor's own order, read from a
    processor instance so that ranges and texts can never drift from the plug-in's.
    The `learn` switch is left out: the command line drives it through --learn. */
const std::vector<HostParameter>& hostParameters();

/** The entry for an ID, or nullptr. */
const HostParameter* findHostParameter (const juce::String& id);

/** Strict number parsing: the whole text must be a finite decimal number. */
bool parseNumber (const juce::String& text, double& value);

} // namespace qx::cli
