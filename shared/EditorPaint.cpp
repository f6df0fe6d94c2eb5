/*
 * Draws the parts of the editor that are not child widgets. paint() works from back to front, and
 * paintOverChildren() then lays arcs over the knobs once the children are drawn. Meter positions
 * come from resized(), while headings and frames add the left column and the header to their grid
 * offsets themselves. Painting also changes state: it keeps the scaled logo and the latency last
 * shown, and it moves the smoothed `shown` values on by one step for each matching knob drawn, so
 * their speed depends on the repaint rate.
 */
#include "Editor.h"

#include <algorithm>
#include <cmath>

namespace qx
{
namespace
{
const juce::Colour kMeterOrange { 0xFFFF9F43 };

juce::Font font (float height, int style = juce::Font::plain)
{
    return juce::Font (juce::FontOptions (height, style));
}

void text (juce::Graphics& g, const juce::String& s, juce::Rectangle<float> box, juce::Justification j)
{
    g.drawText (s, box, j, true);
}

// The part of s before its first "\n" (all of it without one), and the part after it.
std::pair<juce::String, juce::String> splitAtNewline (const juce::String& s)
{
    const int nl = s.indexOfChar ('\n');
    if (nl < 0)
        return { s, {} };
    return { s.substring (0, nl), s.substring (nl + 1) };
}

// Bipolar bar: up in cyan from the middle for r >= 0, down in orange for r < 0, and a
// cream centre mark across it.
void paintBipolar (juce::Graphics& g, juce::Rectangle<float> r, float ratio)
{
    // `ratio` must lie in -1 to 1, which both callers ensure by clamping. With a height of 100 and
    // a ratio of 0.5 the fill runs from 25 to 50 below the top.
    const float half = r.getHeight() / 2.0f;
    const float len = std::abs (ratio) * half;

    if (ratio >= 0.0f)
    {
        g.setColour (kCyan);
        g.fillRect (juce::Rectangle<float> (r.getX(), r.getY() + half - len, r.getWidth(), len));
    }
    else
    {
        g.setColour (kMeterOrange);
        g.fillRect (juce::Rectangle<float> (r.getX(), r.getY() + half, r.getWidth(), len));
    }

    g.setColour (kCream);
    g.fillRect (juce::Rectangle<float> (r.getX() - 5.0f, r.getY() + half - 1.0f, r.getWidth() + 10.0f, 2.0f));
}

// Ticks every `step` below `range`, each a dark line across the bar, a short cream tick
// left of it and its label (`labelBase` + offset) further left.
void paintTicks (juce::Graphics& g, juce::Rectangle<float> r, float step, float range, bool downward, float labelBase)
{
    // The caller's font is put back at the end, because paintMeters() sets its font once for all
    // its captions.
    const auto saved = g.getCurrentFont();
    g.setFont (font (9.5f));

    // `step` must be above zero, or the loop would not end; callers test this. Neither end of the
    // bar gets a tick: step 12, range 60 and base -60 label -48, -36, -24 and -12. The 0.01 keeps
    // rounding from adding one at the end.
    for (float v = step; v < range - 0.01f; v += step)
    {
        const float f = std::clamp (v / range, 0.0f, 1.0f);
        const float ty = downward ? r.getY() + f * r.getHeight() : r.getBottom() - f * r.getHeight();

        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x73));
        g.fillRect (juce::Rectangle<float> (r.getX(), ty - 0.5f, r.getWidth(), 1.0f));
        g.setColour (kCream.withAlpha ((juce::uint8) 0x8C));
        g.fillRect (juce::Rectangle<float> (r.getX() - 4.0f, ty - 0.5f, 3.0f, 1.0f));
        text (g, juce::String (juce::roundToInt (labelBase + v)), { r.getX() - 25.0f, ty - 6.0f, 19.0f, 12.0f },
              juce::Justification::centredRight);
    }

    g.setFont (saved);
}
} // namespace

// 64 samples at 48000 Hz are 1.33 ms and read "1.3"; 480 are exactly 10 and lose the decimal. A
// rate of zero gives "0.0" rather than a division by zero.
juce::String Editor::latencyNote (int samples, double sampleRate)
{
    if (samples <= 0)
        return "ZERO LATENCY";

    const double ms = sampleRate > 0.0 ? samples * 1000.0 / sampleRate : 0.0;
    const auto number = ms < 10.0 ? juce::String (ms, 1) : juce::String (juce::roundToInt (ms));
    return "LATENCY " + number + " ms";
}

Editor::LatencyShown Editor::currentLatency() const
{
    if (latencyShown)
        return latencyShown();
    return { processor.getLatencySamples(), processor.getSampleRate() };
}

void Editor::paint (juce::Graphics& g)
{
    // The editor is declared opaque, so this fill has to cover all of it before anything else is
    // drawn.
    g.fillAll (kBg);

    if (backdrop)
        backdrop (g, getLocalBounds());

    paintHeader (g);
    paintSections (g);
    paintFrames (g);

    if (! meterHidden)
        paintMainMeter (g);

    paintMeters (g);
}

void Editor::paintHeader (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const int lw = std::min (w, kLeftColumnWidth);

    if (logo.isValid())
    {
        // Scaled to fit its box, aspect ratio kept, centred. The resampled picture is kept
        // for as long as the box keeps its size: resampling costs more than the rest of
        // the panel.
        const juce::Rectangle<int> box (12, 12, std::max (lw - 24, 0), std::max (h - 24, 0));
        const auto placed = juce::RectanglePlacement (juce::RectanglePlacement::centred)
                                .appliedTo (logo.getBounds().toFloat(), box.toFloat());
        const auto target = placed.toNearestInt();

        if (! target.isEmpty())
        {
            if (logoScaled.getWidth() != target.getWidth() || logoScaled.getHeight() != target.getHeight())
                logoScaled = logo.rescaled (target.getWidth(), target.getHeight(), juce::Graphics::highResamplingQuality);
            g.drawImageAt (logoScaled, target.getX(), target.getY());
        }
    }

    const auto titleFont = font (22.0f, juce::Font::bold);
    g.setColour (kCyan);
    g.setFont (titleFont);
    text (g, title, { (float) lw + 8.0f, 0.0f, (float) std::max (w - lw - 8, 0), (float) std::min (h, 44) },
          juce::Justification::centredLeft);

    // The width in the title's own font puts the latency text 14 pixels after the title: the title
    // starts at lw + 8, the note at lw + 22 plus this width.
    const float tw = title.isEmpty() ? 0.0f : juce::GlyphArrangement::getStringWidth (titleFont, title);

    const auto latency = currentLatency();
    shownLatency = latency.samples;
    g.setColour (kCream.withAlpha ((juce::uint8) 0x73));
    g.setFont (font (10.5f, juce::Font::bold));
    text (g, latencyNote (latency.samples, latency.sampleRate),
          { (float) (lw + juce::roundToInt (tw) + 22), 15.0f, 150.0f, 14.0f }, juce::Justification::centredLeft);
}

void Editor::paintSections (juce::Graphics& g)
{
    // Headings sit 6 pixels inside the grid, which starts at x = 190. For a section at y = 0 the
    // line is at 71, inside the 30 pixels the constructor reserves, and the cells begin at 78.
    const int width = columns * kCellWidth - 12;

    for (const auto& section : sections)
    {
        g.setColour (kCyan);
        g.setFont (font (15.0f, juce::Font::bold));
        text (g, section.title.toUpperCase(), { 196.0f, (float) section.y + 48.0f, (float) width, 24.0f },
              juce::Justification::centredLeft);

        g.setColour (kCyan.withAlpha ((juce::uint8) 0x59));
        g.fillRect (196, section.y + 71, width, 1);
    }
}

bool Editor::frameIsNotched (int first, int last) const
{
    // OwnedArray returns null for an index out of range, so the null test also covers a bad
    // `first`. A frame around one control is not notched.
    if (first >= last || controls[first] == nullptr || controls[first]->knob == nullptr)
        return false;

    for (int i = first + 1; i <= last; ++i)
        if (i >= controls.size() || controls[i]->button == nullptr)
            return false;

    return true;
}

juce::Path Editor::framePath (int first, int last) const
{
    // Both indices must be valid. Only the first control's y and height are used, so a group has
    // to stay in one row. A single knob at 0, 0 gets x = 193, width 98 and height 132: 3 pixels
    // inside its cell at the sides and slightly past it at top and bottom.
    const auto& c0 = *controls[first];
    const auto& cl = *controls[last];
    const float x1 = (float) c0.x + 193.0f;
    const float y1 = (float) c0.y + 47.0f;
    const float w = (float) (cl.x - c0.x + 98);
    const float h = (float) c0.height + 10.0f;
    const float right = x1 + w;
    const float bottom = y1 + h;

    juce::Path p;

    if (! frameIsNotched (first, last))
    {
        p.addRoundedRectangle (x1, y1, w, h, 8.0f);
        return p;
    }

    // Full height around the knob column, a narrower band to the right around the buttons.
    const float cy = (float) c0.y + 66.0f + (float) (c0.height - 18) / 2.0f;
    // For a cell 122 high at y = 0, cy is 118, the middle of the area below the label, and the
    // band runs from 72 to 144. resized() puts the captions at 82 and the buttons at 104 to 132,
    // so the band holds both.
    const float nT = cy - 46.0f;
    const float nB = cy + 26.0f;
    const float nx = (float) c0.x + 286.0f;
    const float nx2 = nx + 40.0f;
    const float mx = nx + 20.0f;

    p.startNewSubPath (x1 + 8.0f, y1);
    p.lineTo (nx, y1);
    p.cubicTo (mx, y1, mx, nT, nx2, nT);
    p.lineTo (right - 8.0f, nT);
    p.quadraticTo (right, nT, right, nT + 8.0f);
    p.lineTo (right, nB - 8.0f);
    p.quadraticTo (right, nB, right - 8.0f, nB);
    p.lineTo (nx2, nB);
    p.cubicTo (mx, nB, mx, bottom, nx, bottom);
    p.lineTo (x1 + 8.0f, bottom);
    p.quadraticTo (x1, bottom, x1, bottom - 8.0f);
    p.lineTo (x1, y1 + 8.0f);
    p.quadraticTo (x1, y1, x1 + 8.0f, y1);
    p.closeSubPath();
    return p;
}

void Editor::paintFrames (juce::Graphics& g)
{
    for (const auto& [first, last] : frames)
    {
        const auto path = framePath (first, last);
        g.setColour (kCyan.withAlpha ((juce::uint8) 0x08));
        g.fillPath (path);
        g.setColour (kCyan.withAlpha ((juce::uint8) 0x2E));
        g.strokePath (path, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
}

void Editor::paintMainMeter (juce::Graphics& g)
{
    const auto r = meterBounds.toFloat();

    g.setColour (kPanel);
    g.fillRoundedRectangle (r, 4.0f);

    if (meterScale)
    {
        // The floor of 1 avoids dividing by zero. A level of -3 on a scale of 12 gives -0.25, a
        // quarter of the lower half in orange.
        const float s = std::max (meterScale(), 1.0f);
        paintBipolar (g, r, std::clamp (meterLevel / s, -1.0f, 1.0f));
    }
    else
    {
        // `meterMax` is a divisor and must not be zero here. A level of 6 out of 24 fills a
        // quarter, hanging from the top unless `meterFromBottom` is set; ticks and the hold line
        // follow the same direction.
        const float f = std::clamp (meterLevel / meterMax, 0.0f, 1.0f);
        g.setColour (kCyan);
        if (meterFromBottom)
            g.fillRoundedRectangle (r.getX(), r.getY() + (1.0f - f) * r.getHeight(), r.getWidth(), f * r.getHeight(), 4.0f);
        else
            g.fillRoundedRectangle (r.getX(), r.getY(), r.getWidth(), f * r.getHeight(), 4.0f);

        if (meterTickStep > 0.0f)
            paintTicks (g, r, meterTickStep, meterMax, ! meterFromBottom, 0.0f);

        if (meterHold)
        {
            const float p = meterHold();
            if (p > 0.05f)
            {
                const float fh = std::clamp (p / meterMax, 0.0f, 1.0f);
                const float ty = meterFromBottom ? r.getBottom() - fh * r.getHeight() : r.getY() + fh * r.getHeight();
                g.setColour (kMeterOrange);
                g.fillRect (juce::Rectangle<float> (r.getX() - 3.0f, ty - 1.0f, r.getWidth() + 6.0f, 2.0f));
            }
        }
    }

    auto value = juce::String (-meterLevel, 1) + " dB";
    auto caption = meterLabel;
    if (meterText)
    {
        const auto s = meterText();
        auto [before, after] = splitAtNewline (s);
        value = before;
        // The test is for the newline and not for an empty `after`, so a text that ends in a
        // newline blanks the caption.
        if (s.containsChar ('\n'))
            caption = after;
    }

    const float wide = (float) std::max (meterBounds.getWidth(), -48) + 48.0f;
    g.setColour (kCream);
    g.setFont (font (12.0f));
    text (g, caption, { r.getX() - 24.0f, r.getBottom() + 2.0f, wide, 16.0f }, juce::Justification::centred);
    text (g, value, { r.getX() - 24.0f, r.getY() - 18.0f, wide, 16.0f }, juce::Justification::centred);
}

void Editor::paintMeters (juce::Graphics& g)
{
    g.setColour (kCream);
    g.setFont (font (12.0f));

    for (const auto& m : meters)
    {
        const auto r = m.bounds.toFloat();
        // `hi` and `lo` must differ, since `range` divides below. A bipolar meter ignores `lo` for
        // its bar and divides by `hi`.
        const float range = m.hi - m.lo;

        g.setColour (kPanel);
        g.fillRoundedRectangle (r, 4.0f);

        if (m.bipolar)
        {
            paintBipolar (g, r, std::clamp (m.value() / m.hi, -1.0f, 1.0f));
        }
        else
        {
            if (m.band)
            {
                // The pair is low edge first, high edge second, since y0 - y1 is used as the
                // height. On -60 to 0, a band of -18 to -12 covers 70 to 80 percent of the bar. It
                // is drawn before the level, which covers it.
                const auto [b0, b1] = m.band();
                const auto toY = [&] (float b) { return r.getBottom() - std::clamp ((b - m.lo) / range, 0.0f, 1.0f) * r.getHeight(); };
                const float y0 = toY (b0);
                const float y1 = toY (b1);

                g.setColour (kCream.withAlpha ((juce::uint8) 0x1A));
                g.fillRect (juce::Rectangle<float> (r.getX(), y1, r.getWidth(), y0 - y1));
                g.setColour (kCream.withAlpha ((juce::uint8) 0x73));
                g.fillRect (juce::Rectangle<float> (r.getX() - 4.0f, y1, 3.0f, y0 - y1));
                g.fillRect (juce::Rectangle<float> (r.getRight() + 1.0f, y1, 3.0f, y0 - y1));

                if (m.bandLabel.isNotEmpty())
                {
                    g.fillRect (juce::Rectangle<float> (r.getX() - 8.0f, y1 - 1.0f, r.getWidth() + 16.0f, 2.0f));
                    const auto saved = g.getCurrentFont();
                    g.setColour (kCream.withAlpha ((juce::uint8) 0xCC));
                    g.setFont (font (10.5f, juce::Font::bold));
                    text (g, m.bandLabel, { r.getX() - 44.0f, y1 - 7.0f, 33.0f, 14.0f }, juce::Justification::centredRight);
                    g.setFont (saved);
                }
            }

            g.setColour (m.alert && m.alert() ? kMeterOrange : kCyan);

            const float f = (m.value() - m.lo) / range;
            // `empty` is the unfilled part: on -60 to 0 a value of -15 gives f = 0.75 and leaves a
            // quarter empty. Values outside the range give an empty or a full bar.
            const float empty = f < 0.0f ? r.getHeight() : (1.0f - std::min (f, 1.0f)) * r.getHeight();
            const float barHeight = std::max (r.getHeight() - empty, 0.0f);
            g.fillRoundedRectangle (r.getX(), m.fromTop ? r.getY() : r.getY() + empty, r.getWidth(), barHeight, 4.0f);

            if (m.tickStep > 0.0f)
                paintTicks (g, r, m.tickStep, range, m.fromTop, m.lo);
        }

        if (m.mark)
        {
            // The mark is measured from the bottom even when the bar hangs from the top, as
            // mouseDrag() measures it. One that can be dragged is thicker and reaches further out.
            const float p = m.mark();
            const float f = std::clamp ((p - m.lo) / range, 0.0f, 1.0f);
            const float a = m.setMark ? 4.0f : 2.0f;
            const float b = m.setMark ? 9.0f : 5.0f;
            g.setColour (m.tickStep > 0.0f ? kMeterOrange : kCream);
            g.fillRoundedRectangle (r.getX() - b, r.getBottom() - f * r.getHeight() - a / 2.0f, r.getWidth() + 2.0f * b, a, 1.5f);
        }

        g.setColour (kCream);
        const auto s = m.text ? m.text() : juce::String (m.value(), 1) + " dB";
        auto [before, after] = splitAtNewline (s);
        const auto caption = s.containsChar ('\n') ? after : m.name;
        const float wide = (float) std::max (m.bounds.getWidth(), -52) + 52.0f;
        text (g, caption, { r.getX() - 26.0f, r.getBottom() + 2.0f, wide, 16.0f }, juce::Justification::centred);
        text (g, before, { r.getX() - 26.0f, r.getY() - 18.0f, wide, 16.0f }, juce::Justification::centred);
    }
}

void Editor::paintOverChildren (juce::Graphics& g)
{
    struct Arc
    {
        juce::Point<float> centre;
        float base = 0.0f, a0 = 0.0f, a1 = 0.0f, position = 0.0f;

        void stroke (juce::Graphics& gc, float radius, float width, float from, float to, juce::Colour colour) const
        {
            juce::Path p;
            p.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, from, to, true);
            gc.setColour (colour);
            gc.strokePath (p, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }
    };

    // Calls `draw` with the arc geometry of every visible knob whose control has this id.
    const auto forEachKnob = [this] (const juce::String& id, auto&& draw)
    {
        for (auto* c : controls)
        {
            if (c->id != id || c->knob == nullptr || ! c->knob->isVisible())
                continue;

            auto& knob = *c->knob;
            // sliderBounds is relative to the knob, so its position is added to reach editor
            // coordinates. An area of 100 by 66 shrinks to 88 by 54 and gives a base radius of 27.
            const auto area = knob.getLookAndFeel().getSliderLayout (knob).sliderBounds + knob.getPosition();
            const float iw = (float) std::max (area.getWidth() - 12, 0);
            const float ih = (float) std::max (area.getHeight() - 12, 0);
            const auto rotary = knob.getRotaryParameters();

            Arc arc;
            arc.centre = { (float) area.getX() + 6.0f + iw / 2.0f, (float) area.getY() + 6.0f + ih / 2.0f };
            arc.base = std::min (iw, ih) / 2.0f;
            arc.a0 = rotary.startAngleRadians;
            arc.a1 = rotary.endAngleRadians;
            arc.position = (float) knob.valueToProportionOfLength (knob.getValue());
            draw (arc, knob);
        }
    };

    for (auto& t : knobThresholds)
    {
        forEachKnob (t.id, [&] (const Arc& arc, juce::Slider&)
        {
            const float v = std::clamp (t.value(), 0.0f, 1.0f);
            // Rises at once and falls by 15 percent of the gap per draw: from 1 towards 0 it goes
            // 0.85, then 0.72.
            t.shown = v > t.shown ? v : t.shown * 0.85f + v * 0.15f;
            if (t.shown <= 0.004f)
                return;

            const float span = arc.a1 - arc.a0;
            // The amount is laid back from the end of the range: shown 0.4 gives q = 0.6. With the
            // knob at 0.8, 0.8 to 1 is cream and 0.6 to 0.8 orange; at 0.5, 0.6 to 1 is cream and
            // nothing is orange.
            const float q = 1.0f - t.shown;
            const float e = std::max (arc.position, q);
            if (e < 0.999f)
                arc.stroke (g, arc.base - 3.0f, 5.0f, arc.a0 + e * span, arc.a1, kCream.withAlpha ((juce::uint8) 0x8C));
            if (arc.position > q + 0.004f)
                arc.stroke (g, arc.base - 3.0f, 5.0f, arc.a0 + q * span, arc.a0 + arc.position * span, kMeterOrange);
        });
    }

    for (auto& l : knobLevels)
    {
        forEachKnob (l.id, [&] (const Arc& arc, juce::Slider& knob)
        {
            // The value is in the knob's own units and goes through the knob's scale, so the arc
            // lines up with the pointer. It falls by 0.02 a draw, from full to empty in about 50.
            const auto v = std::clamp ((double) l.value(), knob.getMinimum(), knob.getMaximum());
            const float p = (float) knob.valueToProportionOfLength (v);
            l.shown = p > l.shown ? p : std::max (l.shown - 0.02f, p);
            if (l.shown < 0.004f)
                return;

            const float span = arc.a1 - arc.a0;
            arc.stroke (g, arc.base + 3.5f, 3.0f, arc.a0, arc.a0 + std::min (arc.position, l.shown) * span,
                        kCream.withAlpha ((juce::uint8) 0x99));
            if (l.shown > arc.position + 0.004f)
                arc.stroke (g, arc.base + 3.5f, 3.0f, arc.a0 + arc.position * span, arc.a0 + l.shown * span, kMeterOrange);
        });
    }

    for (auto& k : knobMeters)
    {
        forEachKnob (k.id, [&] (const Arc& arc, juce::Slider&)
        {
            // `fullScale` is a divisor and must not be zero. The fall keeps 80 percent of the gap
            // each time: 1, 0.8, 0.64 towards 0.
            const float f = std::clamp (k.value() / k.fullScale, 0.0f, 1.0f);
            k.shown = f > k.shown ? f : k.shown * 0.8f + f * 0.2f;

            const float span = arc.a1 - arc.a0;
            // The track is drawn even at rest; the orange part grows backwards from the end, so
            // 0.25 covers the last quarter.
            arc.stroke (g, arc.base + 3.5f, 2.5f, arc.a0, arc.a1, kPanel.brighter (0.12f));
            if (k.shown > 0.004f)
                arc.stroke (g, arc.base + 3.5f, 2.5f, arc.a1 - k.shown * span, arc.a1, kMeterOrange);
        });
    }
}
} // namespace qx
