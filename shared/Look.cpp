/*
 * Draws buttons, combo boxes and rotary knobs in one palette, which the constructor also sets as
 * default colours. Buttons choose their style through properties on the component: qxFlat swaps
 * the raised body for a plain one and qxPower adds an icon beside the text. A knob is painted in
 * two layers, a fixed face from drawKnobFace() and then the value arc and pointer that follow the
 * slider. Faces can be kept as images in knobFaces, so turning a knob then costs a copy and a few
 * shapes.
 */
#include "Look.h"

#include <algorithm>

namespace qx
{
namespace
{
    // A button's colour at half alpha when it or any parent is disabled.
    juce::Colour enabledAlpha (juce::Colour c, const juce::Component& component)
    {
        return c.withMultipliedAlpha (component.isEnabled() ? 1.0f : 0.5f);
    }

    bool hasProperty (const juce::Component& component, const char* name)
    {
        return component.getProperties().contains (juce::Identifier (name));
    }

    juce::PathStrokeType roundStroke (float width)
    {
        return { width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded };
    }
} // namespace

Look::Look()
{
    setColour (juce::Slider::textBoxTextColourId, kCream);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Label::textColourId, kCream);
    setColour (juce::ComboBox::backgroundColourId, kPanel);
    setColour (juce::ComboBox::textColourId, kCream);
    setColour (juce::ComboBox::outlineColourId, kCyan.withAlpha ((juce::uint8) 0x80));
    setColour (juce::ComboBox::arrowColourId, kCyan);
    setColour (juce::PopupMenu::backgroundColourId, kPanel);
    setColour (juce::PopupMenu::textColourId, kCream);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, kCyan.withAlpha ((juce::uint8) 0x4C));
    setColour (juce::TextButton::buttonColourId, kPanel);
    setColour (juce::TextButton::buttonOnColourId, kCyan);
    setColour (juce::TextButton::textColourOffId, kCream);
    setColour (juce::TextButton::textColourOnId, kBg);
    setColour (juce::ComboBox::buttonColourId, kPanel);
}

Look::~Look() = default;

void Look::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& colour,
                                 bool highlighted, bool down)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    const bool on = button.getToggleState();
    auto c = enabledAlpha (colour, button);

    if (hasProperty (button, "qxFlat"))
    {
        if (highlighted || down)
            c = c.brighter (down ? 0.12f : 0.06f);

        const juce::Rectangle<float> r (0.75f, 0.75f, std::max (w - 1.5f, 0.0f), std::max (h - 1.5f, 0.0f));
        g.setColour (c);
        g.fillRoundedRectangle (r, 6.0f);
        g.setColour (on ? juce::Colours::white.withAlpha ((juce::uint8) 0x59) : kCream.withAlpha ((juce::uint8) 0x52));
        g.drawRoundedRectangle (r, 6.0f, 0.7f);
        return;
    }

    const float bw = std::max (w - 1.0f, 0.0f);
    // Two pixels are taken off the height to fit the shadow, drawn one lower: at h = 30 the body
    // spans 0.5 to 28.5 and the shadow 1.5 to 29.5.
    const float bh = std::max (h - 1.0f - 1.0f, 0.0f);
    const float corner = std::min (bh / 2.0f, 6.0f);

    if (highlighted && ! down)
        c = c.brighter (0.08f);

    const auto light = on ? c.brighter (0.14f) : c.brighter (0.13f);
    const auto dark = on ? c.darker (0.14f) : c.darker (0.2f);

    const juce::Rectangle<float> body (0.5f, down ? 1.0f : 0.5f, bw, bh);

    if (! down)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x61));
        g.fillRoundedRectangle ({ 0.5f, 1.5f, bw, bh }, corner);
    }

    // Pressing turns the gradient over, dark at the top, and with the body half a pixel lower and
    // no shadow it looks sunk in.
    const auto top = down ? dark : light;
    const auto bottom = down ? light : dark;
    g.setGradientFill (juce::ColourGradient (top, 0.0f, body.getY(), bottom, 0.0f, body.getBottom(), false));
    g.fillRoundedRectangle (body, corner);

    if (! down)
    {
        juce::Graphics::ScopedSaveState saved (g);
        // The clip lets just the top strip of the rounded outline through, as a highlight along
        // the upper edge. The saved state lifts the clip again before the outline below is drawn.
        g.reduceClipRegion (0, 0, juce::roundToInt (bw), juce::roundToInt (std::max (corner, 2.0f)));
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) (on ? 0x38 : 0x12)));
        g.drawRoundedRectangle ({ 1.1f, 1.1f, std::max (bw - 1.2f, 0.0f), std::max (bh - 1.2f, 0.0f) }, corner, 1.0f);
    }

    // A lit button has no visible outline.
    if (! on)
    {
        g.setColour (button.findColour (juce::ComboBox::outlineColourId));
        g.drawRoundedRectangle (body, corner, 1.0f);
    }
}

void Look::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    if (! hasProperty (button, "qxPower"))
    {
        juce::LookAndFeel_V2::drawButtonText (g, button, highlighted, down);
        return;
    }

    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    const bool on = button.getToggleState();

    // The icon shrinks with the button: 13 across from a height of 23 up, 10 at a height of 20.
    const float s = std::min (h - 10.0f, 13.0f);
    const float p = s / 2.0f;
    const float cx = 9.0f + p;
    const float cy = h / 2.0f + 0.5f;

    const auto iconColour = on ? juce::Colours::white : kCyan;
    g.setColour (iconColour);

    juce::Path ring;
    // The ring stays open for 0.62 radians, about 36 degrees, on either side of 12 o'clock, and
    // the upright line passes through this gap.
    ring.addCentredArc (cx, cy, p, p, 0.0f, 0.62f, juce::MathConstants<float>::twoPi - 0.62f, true);
    g.strokePath (ring, roundStroke (1.6f));
    g.drawLine (cx, cy - p - 1.5f, cx, cy - 0.5f, 1.6f);

    g.setColour (button.findColour (on ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId));
    g.setFont (getTextButtonFont (button, button.getHeight()));

    // The icon spans x = 9 to 9 + s, so the text area begins 3 pixels to its right. The text is
    // centred in what is left, not in the whole button.
    const float left = s + 12.0f;
    g.drawText (button.getButtonText(), juce::Rectangle<float> (left, 0.0f, std::max (w - left - 5.0f, 0.0f), h),
                juce::Justification::centred, true);
}

void Look::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto w = (float) width;
    const auto h = (float) height;
    const juce::Rectangle<float> r (0.75f, 0.75f, std::max (w - 1.5f, 0.0f), std::max (h - 1.5f, 0.0f));

    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (r, 5.0f);
    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (r, 5.0f, 0.7f);

    juce::Path arrow;
    arrow.startNewSubPath (w - 19.0f, h / 2.0f - 2.0f);
    arrow.lineTo (w - 15.0f, h / 2.0f + 2.0f);
    arrow.lineTo (w - 11.0f, h / 2.0f - 2.0f);
    g.setColour (box.findColour (juce::ComboBox::arrowColourId).withAlpha ((juce::uint8) (box.isEnabled() ? 0xE6 : 0x33)));
    g.strokePath (arrow, roundStroke (1.5f));
}

void Look::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                             float startAngle, float endAngle, juce::Slider& slider)
{
    const juce::Rectangle<float> area ((float) x + 6.0f, (float) y + 6.0f, std::max ((float) width - 12.0f, 0.0f),
                                       std::max ((float) height - 12.0f, 0.0f));
    const float d = std::min (area.getWidth(), area.getHeight());
    const float cx = area.getCentreX();
    const float cy = area.getCentreY();
    // For an 80 by 80 area d is 68, the body radius 23 and the arc radius 31. The arc's 5 pixel
    // stroke covers 28.5 to 33.5, clear of the body.
    const float radius = (d - 22.0f) / 2.0f;
    const float arcRadius = d / 2.0f - 3.0f;
    const float angle = startAngle + sliderPos * (endAngle - startAngle);
    // Has to match q in drawKnobFace(), or the pointer no longer sits on the cap as drawn.
    const float q = radius - std::max (0.11f * radius, 2.0f); // the cap's radius

    // Everything but the value arc and the pointer stays put: at the screen's own pixel
    // size it is drawn once per knob geometry and then copied. The value arc lies between
    // the track and the body and touches neither the body nor the cap, so drawing it after
    // them changes no pixel's layering.
    const juce::Rectangle<int> bounds (x, y, width, height);

    // A face holds one image pixel per unit, so at another scale the copy would be resampled;
    // there it is drawn directly.
    if (g.getInternalContext().getPhysicalPixelScaleFactor() == 1.0f && ! bounds.isEmpty())
    {
        // The face takes nothing from the slider, so bounds and angles identify it. If it came to
        // depend on more, that would have to join this comparison.
        auto face = std::find_if (knobFaces.begin(), knobFaces.end(), [&] (const KnobFace& f)
                                  { return f.bounds == bounds && f.startAngle == startAngle && f.endAngle == endAngle; });
        if (face == knobFaces.end())
        {
            // Bounds the memory when knobs are resized: a 17th geometry empties the store, and
            // faces are drawn again as needed.
            if (knobFaces.size() >= 16)
                knobFaces.clear();

            juce::Image image (juce::Image::ARGB, width, height, true);
            {
                juce::Graphics faceGraphics (image);
                // Moves the knob's top left corner to the image's origin, so the face is drawn
                // with the same cx and cy as on screen.
                faceGraphics.setOrigin (-x, -y);
                drawKnobFace (faceGraphics, cx, cy, radius, arcRadius, startAngle, endAngle);
            }
            knobFaces.push_back ({ bounds, startAngle, endAngle, image });
            face = std::prev (knobFaces.end());
        }
        g.drawImageAt (face->image, x, y);
    }
    else
    {
        drawKnobFace (g, cx, cy, radius, arcRadius, startAngle, endAngle);
    }

    juce::Path value;
    value.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, angle, true);
    // Asks for a colour set on this slider itself; one inherited from a look and feel doesn't
    // replace cyan.
    g.setColour (slider.isColourSpecified (juce::Slider::rotarySliderFillColourId)
                     ? slider.findColour (juce::Slider::rotarySliderFillColourId)
                     : kCyan);
    g.strokePath (value, roundStroke (5.0f));

    const float u = q / 2.0f;
    // The pointer is built upright around the origin, so it must be turned before it is moved to
    // the centre.
    const auto toKnob = juce::AffineTransform::rotation (angle).translated (cx, cy);
    juce::Path pointerShadow, pointer;
    pointerShadow.addRoundedRectangle (-2.6f, 2.0f - q, 5.2f, u + 2.0f, 2.6f);
    pointer.addRoundedRectangle (-1.5f, 3.0f - q, 3.0f, u, 1.5f);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x73));
    g.fillPath (pointerShadow, toKnob);
    g.setColour (kCream);
    g.fillPath (pointer, toKnob);
}

// Paints from back to front: shadow, arc track, body, cap, rim lines. A later shape covers earlier
// ones, so the order matters.
void Look::drawKnobFace (juce::Graphics& g, float cx, float cy, float radius, float arcRadius, float startAngle,
                         float endAngle)
{
    const float shadowRadius = radius + 8.0f;

    // Soft drop shadow below the body.
    {
        const float sy = cy + 3.5f;
        juce::ColourGradient shadow (juce::Colours::black.withAlpha ((juce::uint8) 0x99), cx, sy,
                                     juce::Colours::transparentBlack, cx, sy + shadowRadius, true);
        // At a radius of 23 this stop sits at 23 / 31 * 0.92, about 0.68 of the way out: still
        // dark under the body, then fading to nothing over the rest.
        shadow.addColour (radius / shadowRadius * 0.92f, juce::Colours::black.withAlpha ((juce::uint8) 0x73));
        g.setGradientFill (shadow);
        g.fillEllipse (cx - shadowRadius, sy - shadowRadius, 2.0f * shadowRadius, 2.0f * shadowRadius);
    }

    juce::Path track;
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (kPanel.brighter (0.25f));
    g.strokePath (track, roundStroke (5.0f));

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xFF4A546C), cx, cy - radius,
                                             juce::Colour (0xFF07090D), cx, cy + radius, false));
    g.fillEllipse (cx - radius, cy - radius, 2.0f * radius, 2.0f * radius);

    const float inset = std::max (0.11f * radius, 2.0f);
    const float capDiameter = 2.0f * radius - 2.0f * inset;
    const float q = capDiameter / 2.0f;
    {
        // The centre lies up and to the left, as if lit from there. The far point is about 1.84 q
        // away and the cap's furthest edge 1.68 q, so the darkest colour is nearly but never quite
        // reached.
        juce::ColourGradient cap (juce::Colour (0xFF353D52), cx - 0.4f * q, cy - 0.55f * q,
                                  juce::Colour (0xFF10131C), cx + 0.5f * q, cy + 1.05f * q, true);
        cap.addColour (0.55, juce::Colour (0xFF1C2130));
        g.setGradientFill (cap);
        g.fillEllipse (cx - radius + inset, cy - radius + inset, capDiameter, capDiameter);
    }

    const juce::PathStrokeType rimStroke (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    juce::Path rimTop, rimBottom;
    // Light along the top, 1.25 radians to either side, and dark along the bottom, 1.1 to either
    // side. The 1.2 wide strokes end 0.2 inside the cap's edge.
    rimTop.addCentredArc (cx, cy, q - 0.8f, q - 0.8f, 0.0f, -1.25f, 1.25f, true);
    rimBottom.addCentredArc (cx, cy, q - 0.8f, q - 0.8f, 0.0f, juce::MathConstants<float>::pi - 1.1f,
                             juce::MathConstants<float>::pi + 1.1f, true);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x29));
    g.strokePath (rimTop, rimStroke);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x59));
    g.strokePath (rimBottom, rimStroke);
}
} // namespace qx
