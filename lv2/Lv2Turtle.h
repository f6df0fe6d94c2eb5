#pragma once

// The LV2 bundle's Turtle (manifest.ttl, dsp.ttl, ui.ttl), written from the port table, so that
// what hosts read and what the plug-in does come from one place.

#include "Lv2Ports.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace qx::lv2
{

struct TurtleInfo
{
    juce::String binary;  // the shared object's file name inside the bundle
    juce::String version; // "1.0.0"
};

juce::String manifestTurtle (const TurtleInfo&);
juce::String dspTurtle (const std::vector<Port>&, const TurtleInfo&);
juce::String uiTurtle (const std::vector<Port>&);

/** Writes manifest.ttl, dsp.ttl and ui.ttl into the bundle folder (made if missing). */
bool writeBundleTurtle (const juce::File& bundle, const std::vector<Port>&, const TurtleInfo&);

} // namespace qx::lv2
