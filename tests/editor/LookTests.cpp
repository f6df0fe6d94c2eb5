// Look and feel: the colour scheme, and the geometry of buttons, combo boxes and knobs
// as rendered into images (a few pixels each, never whole images).

#include "EditorFixture.h"

#include "Look.h"

#include <optional>

namespace qx::test
{
namespace
{
    juce::Image render (juce::Component& c)
    {
        juce::Image image (juce::Image::ARGB, c.getWidth(), c.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        c.paintEntireComponent (g, true);
        return image;
    }

    bool isCyanish (juce::Colour c) { return c.getGreen() > c.getRed() + 60; }
    bool isCream (juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 190 && c.getBlue() > 160; }

    void expectNear (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance) << actual.toDisplayString (true).toStdString();
        EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance) << actual.toDisplayString (true).toStdString();
        EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance) << actual.toDisplayString (true).toStdString();
    }

    // Owns a look and feel and a component that uses it, in that order.
    template <typename ComponentType>
    struct Styled
    {
        Look look;
        ComponentType component;

        Styled (int w, int h)
        {
            component.setLookAndFeel (&look);
            component.setSize (w, h);
        }
        ~Styled() { component.setLookAndFeel (nullptr); }
    };
} // namespace

TEST (Look, ColourScheme)
{
    Look look;
    const std::pair<int, juce::Colour> scheme[] = {
        { juce::Slider::textBoxTextColourId, juce::Colour (0xFFF7ECD2) },
        { juce::Slider::textBoxOutlineColourId, juce::Colour (0x00000000) },
        { juce::Label::textColourId, juce::Colour (0xFFF7ECD2) },
        { juce::ComboBox::backgroundColourId, juce::Colour (0xFF181D2A) },
        { juce::ComboBox::textColourId, juce::Colour (0xFFF7ECD2) },
        { juce::ComboBox::outlineColourId, juce::Colour (0x8019F0D8) },
        { juce::ComboBox::arrowColourId, juce::Colour (0xFF19F0D8) },
        { juce::PopupMenu::backgroundColourId, juce::Colour (0xFF181D2A) },
        { juce::PopupMenu::textColourId, juce::Colour (0xFFF7ECD2) },
        { juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0x4C19F0D8) },
        { juce::TextButton::buttonColourId, juce::Colour (0xFF181D2A) },
        { juce::TextButton::buttonOnColourId, juce::Colour (0xFF19F0D8) },
        { juce::TextButton::textColourOffId, juce::Colour (0xFFF7ECD2) },
        { juce::TextButton::textColourOnId, juce::Colour (0xFF10131C) },
        { juce::ComboBox::buttonColourId, juce::Colour (0xFF181D2A) },
    };
    for (const auto& [id, colour] : scheme)
    {
        SCOPED_TRACE (id);
        EXPECT_EQ (look.findColour (id).getARGB(), colour.getARGB());
    }

    EXPECT_EQ (kBlue.getARGB(), 0xFF3D8BFFu);
    EXPECT_EQ (kBg.getARGB(), 0xFF10131Cu);
    // The knob track's colour, from JUCE's colour arithmetic.
    EXPECT_EQ (kPanel.brighter (0.25f).getARGB(), 0xFF464A54u);
}

TEST (Look, NormalButtonShadowOutlineAndPressedBody)
{
    // What the bottom row (y 27) shows: the black shadow one pixel under the body, the
    // outline of a body sunk by half a pixel, or nothing.
    enum class Bottom { shadow, outline, empty };
    struct ButtonCase
    {
        const char* name;
        bool on, down;
        Bottom bottom;
        bool outlineTop, lighterTop;
    };
    const ButtonCase cases[] = {
        { "off", false, false, Bottom::shadow, true, true },
        { "off, pressed", false, true, Bottom::outline, true, false },
        { "lit", true, false, Bottom::shadow, false, true },
        { "lit, pressed", true, true, Bottom::empty, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Styled<juce::TextButton> b (92, 28);
        // The lit colour is the unlit one, so only the outline can tell them apart.
        b.component.setColour (juce::TextButton::buttonOnColourId, kPanel);
        b.component.setToggleState (c.on, juce::dontSendNotification);
        b.component.setState (c.down ? juce::Button::buttonDown : juce::Button::buttonNormal);
        const auto image = render (b.component);
        ASSERT_EQ (image.getWidth(), 92);
        ASSERT_EQ (image.getHeight(), 28);

        const auto bottom = image.getPixelAt (46, 27);
        switch (c.bottom)
        {
            case Bottom::shadow:  EXPECT_TRUE (bottom.getAlpha() > 20 && ! isCyanish (bottom)); break;
            case Bottom::outline: EXPECT_TRUE (bottom.getAlpha() > 20 && isCyanish (bottom)); break;
            case Bottom::empty:   EXPECT_EQ (bottom.getAlpha(), 0); break;
        }
        EXPECT_EQ (isCyanish (image.getPixelAt (46, 0)), c.outlineTop);
        EXPECT_EQ (image.getPixelAt (46, 4).getPerceivedBrightness() > image.getPixelAt (46, 23).getPerceivedBrightness(),
                   c.lighterTop);
        EXPECT_EQ (image.getPixelAt (46, 13).getAlpha(), 255);
    }
}

TEST (Look, DisabledButtonsDrawAtHalfAlpha)
{
    // The normal style's shadow (black at 0x61) is not faded: under a body at half alpha
    // the pixel's alpha is 1 - (1 - 0.5)(1 - 0x61 / 255) = 0.69, that is 176.
    for (const bool flat : { false, true })
    {
        SCOPED_TRACE (flat ? "flat" : "normal");
        juce::Component parent;
        Styled<juce::TextButton> b (92, 28);
        if (flat)
            b.component.getProperties().set ("qxFlat", false); // only the name counts
        parent.addAndMakeVisible (b.component);
        EXPECT_EQ (render (b.component).getPixelAt (46, 13).getAlpha(), 255);

        parent.setEnabled (false);
        EXPECT_NEAR (render (b.component).getPixelAt (46, 13).getAlpha(), flat ? 128 : 176, 2);
    }
}

TEST (Look, FlatButtonIsOneColourAndBrightensWhenPressed)
{
    Styled<juce::TextButton> b (98, 24);
    b.component.getProperties().set ("qxFlat", true);
    expectNear (render (b.component).getPixelAt (49, 12), kPanel, 1);

    b.component.setState (juce::Button::buttonDown);
    const auto down = render (b.component).getPixelAt (49, 12);
    expectNear (down, kPanel.brighter (0.12f), 1);
    EXPECT_GT (down.getRed(), kPanel.getRed() + 20);
}

TEST (Look, PowerButtonIconAndText)
{
    struct IconCase
    {
        const char* name;
        int height;
        bool on;
        juce::Point<int> onRing, offRing; // a pixel on the icon's ring, one in its opening or inside
    };
    const IconCase cases[] = {
        // 13-pixel icon around (15.5, 12.5): right of the ring at x 22, open at the top.
        { "24 high, off", 24, false, { 21, 12 }, { 17, 6 } },
        { "24 high, lit", 24, true, { 21, 12 }, { 17, 6 } },
        // 8-pixel icon around (13, 9.5): its ring passes x 17, which the large ring would not.
        { "18 high", 18, false, { 16, 9 }, { 20, 9 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Styled<juce::TextButton> b (98, c.height);
        b.component.setButtonText ("BYPASS");
        b.component.getProperties().set ("qxFlat", true);
        b.component.getProperties().set ("qxPower", true);
        b.component.setColour (juce::TextButton::buttonOnColourId, kBlue);
        b.component.setColour (juce::TextButton::textColourOnId, juce::Colours::white);
        b.component.setToggleState (c.on, juce::dontSendNotification);
        const auto image = render (b.component);

        // White over blue when lit, cyan over the panel colour when not.
        auto isIcon = [&c] (juce::Colour p) { return c.on ? p.getRed() > 180 : isCyanish (p); };
        const auto ring = image.getPixelAt (c.onRing.x, c.onRing.y);
        EXPECT_TRUE (isIcon (ring)) << ring.toDisplayString (true).toStdString();
        const auto gap = image.getPixelAt (c.offRing.x, c.offRing.y);
        EXPECT_FALSE (isIcon (gap)) << gap.toDisplayString (true).toStdString();

        if (c.height == 24)
        {
            // The stem runs from y 4.5 to 12 at x 15.5.
            EXPECT_TRUE (isIcon (image.getPixelAt (15, 8)));
            EXPECT_FALSE (isIcon (image.getPixelAt (15, 16)));

            // The caption sits in (25, 0, 68, 24), centred: some text pixels on each side of x 59.
            int left = 0, right = 0;
            for (int y = 6; y < 18; ++y)
                for (int x = 26; x < 92; ++x)
                    if (image.getPixelAt (x, y).getPerceivedBrightness() > 0.6f)
                        ++(x < 59 ? left : right);
            EXPECT_GT (left, 10);
            EXPECT_GT (right, 10);
            EXPECT_LT (std::abs (left - right), (left + right) / 3);
        }
    }
}

TEST (Look, ComboBoxBodyAndArrow)
{
    for (const bool enabled : { true, false })
    {
        SCOPED_TRACE (enabled ? "enabled" : "disabled");
        Styled<juce::ComboBox> box (92, 26);
        box.component.setEnabled (enabled);
        const auto image = render (box.component);
        expectNear (image.getPixelAt (30, 13), kPanel, 1);
        EXPECT_TRUE (isCyanish (image.getPixelAt (30, 0))); // outline at the top edge

        // The arrow runs from (73, 11) down to (77, 15) and up to (81, 11).
        const auto arrow = image.getPixelAt (76, 14);
        if (enabled)
            EXPECT_GT (arrow.getGreen(), 170);
        else
            EXPECT_TRUE (arrow.getGreen() > 40 && arrow.getGreen() < 110) << arrow.toDisplayString (true).toStdString();
        expectNear (image.getPixelAt (77, 11), kPanel, 3); // inside the V, above its tip
    }
}

TEST (Look, KnobArcsAndPointer)
{
    struct KnobCase
    {
        const char* name;
        double value;
        std::optional<juce::Colour> fill;
        juce::Colour left, right; // arc pixels at nine and at three o'clock
        juce::Point<int> pointer, notPointer;
    };
    const auto track = juce::Colour (0xFF464A54);
    const KnobCase cases[] = {
        { "at the start", 0.0, std::nullopt, track, track, { 40, 68 }, { 63, 68 } },
        { "half way", 0.5, std::nullopt, kCyan, track, { 52, 32 }, { 40, 68 } },
        { "at the end", 1.0, std::nullopt, kCyan, kCyan, { 63, 68 }, { 40, 68 } },
        { "own fill colour", 1.0, kOrange, kOrange, kOrange, { 63, 68 }, { 40, 68 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Styled<juce::Slider> knob (104, 104);
        knob.component.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        knob.component.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        knob.component.setRange (0.0, 1.0);
        knob.component.setValue (c.value, juce::dontSendNotification);
        if (c.fill)
            knob.component.setColour (juce::Slider::rotarySliderFillColourId, *c.fill);
        const auto image = render (knob.component);

        // Area (6, 6, 92, 92): arcs of radius 43 around (52, 52), 5 wide.
        expectNear (image.getPixelAt (9, 52), c.left, 3);
        expectNear (image.getPixelAt (94, 52), c.right, 3);
        // The pointer lies 12.6 to 28.2 pixels from the centre along the knob's angle.
        EXPECT_TRUE (isCream (image.getPixelAt (c.pointer.x, c.pointer.y)))
            << image.getPixelAt (c.pointer.x, c.pointer.y).toDisplayString (true).toStdString();
        EXPECT_FALSE (isCream (image.getPixelAt (c.notPointer.x, c.notPointer.y)));
        // The body (radius 35) is a vertical gradient, mid-way at the centre line; just
        // outside it only the black shadow shows.
        expectNear (image.getPixelAt (85, 52), juce::Colour (0xFF282E3C), 6);
        EXPECT_LT (image.getPixelAt (88, 52).getBlue(), 10);
        EXPECT_GT (image.getPixelAt (88, 52).getAlpha(), 30);
        // Outside the shadow and the arcs nothing is drawn.
        EXPECT_EQ (image.getPixelAt (2, 2).getAlpha(), 0);
    }
}
TEST (Look, KnobFaceKeptAcrossValuesMatchesTheScaledDrawing)
{
    // At scale 1 a knob's face (shadow, track, body, cap) is drawn once and reused while
    // the value moves; scaled, everything is drawn directly. Same pictures either way.
    Styled<juce::Slider> knob (104, 104);
    knob.component.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    knob.component.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    knob.component.setRange (0.0, 1.0);

    const auto paintAt = [&knob] (float scale)
    {
        const int size = juce::roundToInt (104.0f * scale);
        juce::Image image (juce::Image::ARGB, size, size, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        knob.component.paintEntireComponent (g, true);
        return image;
    };

    for (const double value : { 0.0, 0.7, 0.2 })
    {
        SCOPED_TRACE (value);
        knob.component.setValue (value, juce::dontSendNotification);
        const auto kept = paintAt (1.0f);
        const auto scaled = paintAt (2.0f);

        int compared = 0;
        for (int y = 4; y < 100; y += 6)
            for (int x = 4; x < 100; x += 6)
            {
                const auto a = kept.getPixelAt (x, y);
                const auto b = scaled.getPixelAt (2 * x + 1, 2 * y + 1);
                // Edges differ with the resolution; compare where the picture is smooth.
                const auto n = kept.getPixelAt (x + 1, y + 1);
                if (std::abs (a.getBrightness() - n.getBrightness()) > 0.02f || std::abs (a.getAlpha() - n.getAlpha()) > 4)
                    continue;
                ++compared;
                EXPECT_NEAR (a.getRed(), b.getRed(), 12) << x << ", " << y;
                EXPECT_NEAR (a.getGreen(), b.getGreen(), 12) << x << ", " << y;
                EXPECT_NEAR (a.getBlue(), b.getBlue(), 12) << x << ", " << y;
                EXPECT_NEAR (a.getAlpha(), b.getAlpha(), 12) << x << ", " << y;
            }
        EXPECT_GT (compared, 100);
    }
}

} // namespace qx::test
