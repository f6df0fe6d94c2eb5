/*
 * Paints glows and two wavy ribbons as an editor background and keeps the finished picture in an
 * image. The callback installed by setNeonBackdrop runs render at twice the logical size, then
 * draws the stored image until the size of the bounds changes. render lays down the glows first
 * and the ribbons over them. Bands and strands both take their curves from strandPoint, so their
 * edges coincide. The bright flag is captured by the callback, so another look needs another call
 * to setNeonBackdrop.
 */
#include "NeonBackdrop.h"

#include "Colours.h"
#include "Editor.h"

#include <algorithm>
#include <cmath>

namespace qx
{
namespace neon
{
namespace
{
const juce::Colour kViolet { 0xFFB45CFF };
const juce::Colour kDeepViolet { 0xFF7A3CFF };

// A soft radial glow filling the whole area: c at alpha a in the centre, fading out at rad.
void glow (juce::Graphics& g, juce::Rectangle<float> area, float cx, float cy, float rad, juce::Colour c, float a)
{
    juce::ColourGradient gradient (c.withAlpha (a), cx, cy, c.withAlpha (0.0f), cx + rad, cy, true);
    // The middle stop lies below a straight fade, which concentrates the light near the centre:
    // with a = 0.32 the alpha halfway out is 0.096 instead of 0.16.
    gradient.addColour (0.5, c.withAlpha (0.3f * a));
    g.setGradientFill (gradient);
    g.fillRect (area);
}

juce::Colour scaledAlpha (juce::Colour c, float factor)
{
    // The clamp comes before the cast because 256 would wrap to 0 in eight bits. The cast also
    // selects the 0 to 255 overload of withAlpha, not the 0 to 1 one. Alpha 200 with factor 0.16
    // gives 32.
    return c.withAlpha ((juce::uint8) std::min (juce::roundToInt (c.getAlpha() * factor), 255));
}
} // namespace

juce::Point<float> strandPoint (const Ribbon& r, int index, float s) noexcept
{
    const auto d = r.to - r.from;
    // The floor of 1 prevents a division by zero when both end points coincide.
    const float len = std::max (std::hypot (d.x, d.y), 1.0f);
    const juce::Point<float> normal (-d.y / len, d.x / len);
    // t runs from 0 for the first strand to 1 for the last; a single strand would divide by zero.
    // Of 7 strands, index 3 has t = 0.5 and gets no fan offset.
    const float t = (float) index / (float) (r.strands - 1);

    // The envelope is exactly 0 at both ends, so every strand meets the end points.
    const float env = (s <= 0.0f || s >= 1.0f) ? 0.0f
                                               : std::pow (std::max (std::sin (juce::MathConstants<float>::pi * s), 0.0f), 1.3f);
    // The first term fans the strands out, the second waves them. t also shifts both sines, so
    // neighbouring strands are not parallel copies. With spread 56, strand 0 at s = 0.5 has a fan
    // offset of -28 * (1 + 0.35 * sin 2.5), about -33.9.
    const float off = (t - 0.5f) * r.spread * env * (1.0f + 0.35f * std::sin (5.0f * s + 2.0f * t))
                    + r.amplitude * env * std::sin (juce::MathConstants<float>::twoPi * r.cycles * s + r.phase + 0.9f * t);

    // Returning the end points themselves avoids rounding differences between strands and clamps s
    // outside 0 to 1.
    if (s <= 0.0f)
        return r.from;
    if (s >= 1.0f)
        return r.to;
    return r.from + d * s + normal * off;
}

void drawRibbon (juce::Graphics& g, const Ribbon& r)
{
    const float it = r.intensity;

    // Bands between strands 0 and 1, 2 and 3, ...
    for (int i = 0; i + 1 < r.strands; i += 2)
    {
        // With an odd count the last strand gets no band: 7 strands give the pairs 0-1, 2-3 and
        // 4-5.
        juce::Path band;
        band.startNewSubPath (strandPoint (r, i, 0.0f));
        for (int k = 1; k <= 120; ++k)
            band.lineTo (strandPoint (r, i, (float) k / 120.0f));
        // The neighbour is walked backwards so that the outline turns round at r.to instead of
        // cutting back across the band.
        for (int k = 120; k >= 0; --k)
            band.lineTo (strandPoint (r, i + 1, (float) k / 120.0f));
        band.closeSubPath();

        g.setGradientFill (juce::ColourGradient (kCyan.withAlpha (0.10f * it), r.from, kViolet.withAlpha (0.16f * it), r.to, false));
        g.fillPath (band);
    }

    // alphaFactor scales the finished colours, so a strand's halo keeps the same colour run as its
    // core.
    const auto gradientFor = [&] (bool bright, float alphaFactor)
    {
        juce::ColourGradient gradient (scaledAlpha (kCyan.withAlpha ((bright ? 0.9f : 0.45f) * it), alphaFactor), r.from,
                                       scaledAlpha (kViolet.withAlpha ((bright ? 1.0f : 0.6f) * it), alphaFactor), r.to, false);
        gradient.addColour (0.45, scaledAlpha (kViolet.interpolatedWith (kCyan, 0.35f).withAlpha ((bright ? 1.0f : 0.5f) * it),
                                               alphaFactor));
        return gradient;
    };

    const auto stroke = [&g] (const juce::Path& p, float width)
    { g.strokePath (p, juce::PathStrokeType (width, juce::PathStrokeType::mitered, juce::PathStrokeType::butt)); };

    for (int i = 0; i < r.strands; ++i)
    {
        juce::Path strand;
        strand.startNewSubPath (strandPoint (r, i, 0.0f));
        for (int k = 1; k <= 160; ++k)
            strand.lineTo (strandPoint (r, i, (float) k / 160.0f));

        // A ribbon with fewer than four strands has just the first one bright.
        const bool bright = i == 0 || i == 3;
        if (bright)
        {
            // The wide, faint halo goes down first so that the thin core stays crisp on top.
            g.setGradientFill (gradientFor (true, 0.16f));
            stroke (strand, 5.0f);
        }

        g.setGradientFill (gradientFor (bright, 1.0f));
        stroke (strand, bright ? 1.3f : 0.7f);
    }
}

void render (juce::Graphics& g, float w, float h, bool bright)
{
    const float x = 0.0f, y = 0.0f, right = x + w, bottom = y + h;
    const juce::Rectangle<float> area (x, y, w, h);

    // Without bright there is no base fill, and whatever lies beneath the image shows through
    // between the glows.
    if (bright)
    {
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF09111A), x, y, juce::Colour (0xFF15122A), right, bottom, false));
        g.fillRect (area);
    }

    // Dims glows and ribbons alike: a glow of 0.18 becomes 0.099.
    const float k = bright ? 1.0f : 0.55f;
    glow (g, area, x - 40.0f, bottom - 125.0f, 200.0f, kCyan, 0.18f * k);
    glow (g, area, x + 30.0f, bottom - 35.0f, 230.0f, kViolet, 0.32f * k);
    glow (g, area, right - 90.0f, y - 40.0f, 250.0f, kViolet, 0.24f * k);
    glow (g, area, right - 300.0f, y - 60.0f, 200.0f, kCyan, 0.08f * k);

    if (bright)
    {
        glow (g, area, x + 260.0f, bottom + 120.0f, 520.0f, kDeepViolet, 0.22f);
        glow (g, area, right + 60.0f, y + h / 2.0f, 420.0f, kViolet, 0.12f);
        glow (g, area, x - 120.0f, y + h / 2.0f - 80.0f, 420.0f, kCyan, 0.10f);
    }
    else
    {
        // The glows fade into the background along the bottom edge.
        g.setGradientFill (juce::ColourGradient (kBg.withAlpha (0.0f), 0.0f, bottom - 44.0f, kBg, 0.0f, bottom - 2.0f, false));
        // This comes before the ribbons, so the fade does not cover them.
        g.fillRect (juce::Rectangle<float> (x, bottom - 44.0f, w, 44.0f));
    }

    // The values fill Ribbon in declaration order, so reordering its fields would silently change
    // the picture.
    if (bright)
        drawRibbon (g, { { x - 50.0f, bottom - 125.0f }, { x + 290.0f, bottom + 40.0f }, 16.0f, 0.62f, 2.5f, 7, 56.0f, 0.85f });
    else
        drawRibbon (g, { { x - 50.0f, bottom - 90.0f }, { x + 186.0f, bottom - 14.0f }, 10.0f, 0.62f, 2.5f, 6, 34.0f, 0.85f * k });

    const float length = bright ? 520.0f : 330.0f;
    drawRibbon (g, { { right - length, y + 34.0f }, { right + 40.0f, y + 2.0f }, bright ? 16.0f : 11.0f, 1.0f, 0.3f, 6,
                     bright ? 26.0f : 16.0f, 0.8f * k });

    if (! bright)
    {
        // A dark spot behind the logo column, over the ribbons.
        juce::ColourGradient spot (kBg.withAlpha ((juce::uint8) 0xEB), x + 95.0f, y + h / 2.0f, kBg.withAlpha ((juce::uint8) 0),
                                   x + 230.0f, y + h / 2.0f, true);
        // The spot has a radius of 135 and is still at alpha 204 about 84 units out, so it stays
        // dense before falling off.
        spot.addColour (0.62, kBg.withAlpha ((juce::uint8) 0xCC));
        g.setGradientFill (spot);
        g.fillRect (area);
    }
}
} // namespace neon

void Editor::setNeonBackdrop (bool bright)
{
    // The callback compares sizes only, so without this reset a changed bright flag would keep
    // showing the old picture.
    backdropCache = {};
    backdrop = [this, bright] (juce::Graphics& g, juce::Rectangle<int> bounds)
    {
        const int w = bounds.getWidth();
        const int h = bounds.getHeight();

        // Bounds of 400 by 300 need an 800 by 600 image; any other size is rendered anew.
        if (! (backdropCache.isValid() && backdropCache.getWidth() == 2 * w && backdropCache.getHeight() == 2 * h))
        {
            // Nothing to render into; a zero-sized image is not an image.
            if (w <= 0 || h <= 0)
                return;

            // The image must start out cleared, because render leaves pixels untouched when bright
            // is false.
            backdropCache = juce::Image (juce::Image::ARGB, 2 * w, 2 * h, true);
            juce::Graphics cache (backdropCache);
            // Lets render work in editor coordinates while filling the doubled image.
            cache.addTransform (juce::AffineTransform::scale (2.0f));
            neon::render (cache, (float) w, (float) h, bright);
        }

        g.drawImage (backdropCache, bounds.toFloat());
    };
    repaint();
}
} // namespace qx
