/*
 * Brings what the editor shows up to date from polled values. Each timer tick asks for the
 * latency, the rule conditions, the caption and status texts and the levels, then places rings and
 * small buttons around the knobs and labels they belong to. Rules and button statuses store their
 * last state, so enabling and colours are touched on a change and not on every tick. Ring levels
 * settle in the tick and are drawn afterwards, when a ring paints itself from its stored value.
 */
#include "Editor.h"

#include <algorithm>

namespace qx
{
void Editor::Ring::paint (juce::Graphics& g)
{
    if (shown <= 0.0f)
        return;

    const auto area = getLocalBounds().toFloat().reduced (2.0f);
    const float radius = std::min (area.getWidth(), area.getHeight()) / 2.0f;
    const float start = juce::MathConstants<float>::pi * 1.25f;
    juce::Path arc;
    // JUCE measures angles clockwise from 12 o'clock. The arc starts at -0.75 pi, lower left, and
    // spans 1.5 pi times the level: 0.5 ends it at 0, straight up, and 1.0 at +0.75 pi, lower
    // right.
    arc.addCentredArc (area.getCentreX(), area.getCentreY(), radius, radius, 0.0f, -start + juce::MathConstants<float>::pi * 0.5f,
                       -start + juce::MathConstants<float>::pi * (0.5f + 1.5f * std::clamp (shown, 0.0f, 1.0f)), true);
    g.setColour (juce::Colour (0xFFFF9F43));
    g.strokePath (arc, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Red 255, green 159 and blue 67 lie 188 apart at most, which gives saturation 188 / 255 and hue
// (159 - 67) / (6 * 188) = 92 / 1128.
juce::Colour Editor::alertColour (bool dim)
{
    // The hue and saturation of orange 0xFFFF9F43, at full or dimmed brightness.
    return juce::Colour (92.0f / 1128.0f, 188.0f / 255.0f, dim ? 0.45f : 1.0f, (juce::uint8) 255);
}

void Editor::timerCallback()
{
    const int w = getWidth();
    const int h = getHeight();

    // 1. A new latency repaints the header once; paint() stores what it showed.
    if (currentLatency().samples != shownLatency)
    {
        const juce::Rectangle<int> header (0, 0, w, std::min (h, kHeaderHeight));
        if (! header.isEmpty())
            repaint (header);
    }

    // 2. Rings ride 4 pixels outside their knobs.
    for (auto& ref : rings)
    {
        if (ref.control == nullptr || ref.control->knob == nullptr)
            continue;
        const auto& knob = *ref.control->knob;
        const auto k = knob.getBounds();
        // A 60 wide knob at x 100 gets a ring at x 96, 68 wide. The lower limit of -8 keeps the
        // size from going below 0.
        ref.ring->setBounds (k.getX() - 4, k.getY() - 4, std::max (k.getWidth(), -8) + 8, std::max (k.getHeight(), -8) + 8);
        ref.ring->setVisible (knob.isVisible());
    }

    // 3. Small buttons beside captions: the first right of the text, a second one left of it.
    for (size_t i = 0; i < minis.size(); ++i)
    {
        auto& ref = minis[i];
        if (ref.control == nullptr)
            continue;

        const int chars = ref.button->getButtonText().length();
        const int wm = chars < 2 ? 18 : (chars <= 4 ? 32 : 40);
        const auto& label = ref.control->label;
        const auto l = label.getBounds();
        const int tw = juce::roundToInt (juce::GlyphArrangement::getStringWidth (label.getFont(), label.getText()));
        const int cx = l.getX() + l.getWidth() / 2;

        const bool second = std::any_of (minis.begin(), minis.begin() + (std::ptrdiff_t) i,
                                         [&ref] (const MiniRef& earlier) { return earlier.control == ref.control; });
        // The label's text is taken as centred. For a label at x 100, 80 wide, with 40 pixels of
        // text and an 18 wide button, the first lands at max (164, 166) = 166 and the second at
        // min (98, 96) = 96. Longer text pushes both outwards, so they don't cover it.
        const int x = second ? std::min (cx - tw / 2 - wm - 4, l.getX() - 4)
                             : std::max (cx + tw / 2 + 4, l.getX() + l.getWidth() - wm + 4);
        ref.button->setBounds (x, l.getY() + 2, wm, 14);
        ref.button->setVisible (label.isVisible());
    }

    // 4. Enable rules act only when their condition changes.
    for (auto& rule : enableWhens)
    {
        const bool b = rule.condition();
        if ((int) b == rule.lastState)
            continue;
        // Stored before the search, so a control that joins later with this id stays as it is
        // until the condition flips.
        rule.lastState = (int) b;

        for (auto* c : controls)
        {
            if (c->id != rule.id || c->knob == nullptr)
                continue;
            c->knob->setEnabled (b);
            c->knob->setAlpha (b ? 1.0f : 0.3f);
            c->label.setAlpha (b ? 1.0f : 0.45f);
            if (c->button != nullptr)
            {
                c->button->setEnabled (b);
                c->button->setAlpha (b ? 1.0f : 0.3f);
            }
        }
    }

    // 5. Caption texts.
    for (const auto& [id, getter] : labelTexts)
    {
        for (auto* c : controls)
        {
            if (c->id != id)
                continue;
            const auto s = getter();
            if (s != c->label.getText())
                c->label.setText (s, juce::dontSendNotification);
        }
    }

    // 6. Ring levels: instant attack, release by 0.8 per tick.
    for (auto& ref : rings)
    {
        auto& ring = *ref.ring;
        const float f = std::clamp (ring.value() / ring.fullScale, 0.0f, 1.0f);
        // With the value gone to 0, a full ring falls 1.0, 0.8, 0.64, 0.512 on successive ticks.
        ring.shown = f > ring.shown ? f : ring.shown * 0.8f + f * 0.2f;
        ring.repaint();
    }

    // 7. Button statuses: "!" marks an alert, which blinks the button orange every 400 ms.
    const int phase = (int) ((juce::Time::getMillisecondCounter() / 400) % 2);

    for (auto& status : buttonStatuses)
    {
        for (auto* c : controls)
        {
            if (c->id != status.id || c->button == nullptr)
                continue;

            auto& button = *c->button;
            auto s = status.status();
            const bool alert = s.startsWithChar ('!');
            if (alert)
                s = s.substring (1);

            // An empty status keeps the present text, so a lone "!" blinks the button without
            // renaming it.
            if (s.isNotEmpty() && s != button.getButtonText())
                button.setButtonText (s);

            // During an alert the colours change on its first tick and at each phase flip; without
            // one, just on the tick that ends it.
            const bool apply = alert ? (alert != status.lastAlert || (phase == 1) != status.lastPhase)
                                     : alert != status.lastAlert;
            if (! apply)
                continue;

            if (! status.coloursSaved)
            {
                // Must be read before the first setColour below, otherwise the orange would be
                // saved and put back as the normal colour.
                status.savedColour = button.findColour (juce::TextButton::buttonColourId);
                status.savedTextColour = button.findColour (juce::TextButton::textColourOffId);
                status.coloursSaved = true;
            }

            status.lastAlert = alert;
            status.lastPhase = phase == 1;

            const auto colour = alert ? alertColour (phase == 1) : kCyan;
            button.setColour (juce::TextButton::buttonOnColourId, colour);
            button.setColour (juce::TextButton::buttonColourId, alert ? colour : status.savedColour);
            button.setColour (juce::TextButton::textColourOffId,
                              alert ? button.findColour (juce::TextButton::textColourOnId) : status.savedTextColour);
            button.repaint();
        }
    }

    // 8. Main meter: bipolar follows its getter, otherwise instant attack and a 0.8 release.
    if (meterScale)
    {
        meterLevel = meterValue();
    }
    else
    {
        const float v = std::max (meterValue(), 0.0f);
        meterLevel = v > meterLevel ? v : meterLevel * 0.8f + v * 0.2f;
    }

    // 9. Vertical meters and knob decorations read their getters while painting.
    if (! meters.empty() || ! knobMeters.empty() || ! knobThresholds.empty() || ! knobLevels.empty())
        repaint();
    else
        repaint (meterBounds.getX() - 30, meterBounds.getY() - 22, std::max (meterBounds.getWidth(), -60) + 60,
                 std::max (meterBounds.getHeight(), -44) + 44);
}
} // namespace qx
