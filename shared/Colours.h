#pragma once

#include <juce_graphics/juce_graphics.h>

namespace qx
{
// The dark theme's named colours (alpha, red, green, blue). Being const at namespace
// scope, each unit that includes this file holds its own copy.
const juce::Colour kBg { 0xFF10131C };    // window background, text on lit buttons
const juce::Colour kPanel { 0xFF181D2A }; // panels, unlit buttons, combo and popup backgrounds
const juce::Colour kCyan { 0xFF19F0D8 };  // accent: lit buttons, value arcs, outlines, meters
const juce::Colour kCream { 0xFFF7ECD2 }; // text, knob pointer, lines
const juce::Colour kBlue { 0xFF3D8BFF };  // lit power and bypass buttons
const juce::Colour kOrange { 0xFFFF9F43 }; // alerts and the graph
} // namespace qx
