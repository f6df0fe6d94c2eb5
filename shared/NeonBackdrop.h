#pragma once

#include <juce_graphics/juce_graphics.h>

namespace qx::neon
{
// A neon ribbon: `strands` thin wavy lines from `from` to `to` that fan out across the
// line by up to `spread` pixels and wave along it with amplitude `amplitude`, `cycles`
// waves and a start `phase`. An envelope pins every strand to both end points.
struct Ribbon
{
    juce::Point<float> from, to;
    float amplitude = 0.0f;
    float cycles = 1.0f;
    float phase = 0.0f;
    int strands = 2; // two or more
    float spread = 0.0f;
    float intensity = 1.0f;
};

// Point of strand `index` at position s (0 at `from`, 1 at `to`).
juce::Point<float> strandPoint (const Ribbon&, int index, float s) noexcept;

// Draws the ribbon: translucent bands between strand pairs, then the strands, two of
// them bright with a soft glow.
void drawRibbon (juce::Graphics&, const Ribbon&);

// Renders the whole backdrop for an editor area of w by h into g (in editor coordinates).
void render (juce::Graphics&, float w, float h, bool bright);
} // namespace qx::neon
