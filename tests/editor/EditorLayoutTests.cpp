// Layout: grid placement, the header buttons, the main meter and the meter columns.

#include "EditorFixture.h"

#include "LimiterUnderTest.h"

namespace qx::test
{
namespace
{
    using R = juce::Rectangle<int>;

    // What the limiter's configurer does after appending a meter.
    Editor::Meter meterNamed (const char* name, float lo, float hi)
    {
        // Only the name and range vary between meters, and the constant getter means the positions
        // asserted here depend on layout alone.
        Editor::Meter m;
        m.name = name;
        m.value = [] { return 0.0f; };
        m.lo = lo;
        m.hi = hi;
        return m;
    }
} // namespace

TEST (EditorLayout, LimiterListGivesOneRowOfEightAndItsMeters)
{
    // The editor is built on the processor, so the processor is declared first and therefore
    // destroyed last.
    auto processor = makeLimiter();
    // Nine items give eight controls: "!bypass" becomes the header's power button and takes no
    // cell, so controls[0] is "gain" and controls[3] is "~mode".
    auto editor = makeEditor (*processor, limiterParameters (*processor),
                              { "!bypass", "gain", "ceil", "rel", "~mode", "tp", "dither", "target", "learn" });
    EXPECT_EQ (editor->columns, 8);
    // 190 px for the left column, eight cells of 104 px (832) and 70 px for the main meter make
    // 1092.
    EXPECT_EQ (editor->getWidth(), 1092);
    EXPECT_EQ (editor->getHeight(), 220);

    // Each appended meter widens the editor by 76 px, so two take it from 1092 to 1244 while the
    // height stays. The bars keep the same spacing: 1119 + 76 = 1195.
    appendMeter (*editor, meterNamed ("Out", -24.0f, 0.0f));
    appendMeter (*editor, meterNamed ("LUFS", -40.0f, -6.0f));
    ASSERT_EQ (editor->getWidth(), 1244);
    ASSERT_EQ (editor->getHeight(), 220);

    EXPECT_EQ (editor->gridArea.getX(), 190);
    EXPECT_EQ (editor->gridArea.getRight(), 1022);
    // The main meter's bar starts 24 px right of the grid, 1022 + 24 = 1046, and appended meters
    // do not move it.
    EXPECT_EQ (editor->meterBounds, R (1046, 66, 22, 128));
    EXPECT_EQ (editor->meters[0].bounds, R (1119, 66, 22, 128));
    EXPECT_EQ (editor->meters[1].bounds, R (1195, 66, 22, 128));
    ASSERT_NE (editor->powerButton, nullptr);
    // The power button ends 8 px before the grid's right edge: 916 + 98 = 1014, against 1022.
    EXPECT_EQ (editor->powerButton->getBounds(), R (916, 11, 98, 24));

    struct Placed
    {
        const char* id;
        R label, widget;
    };
    // Cells advance by 104 px. Knobs fill the width below an 18 px caption, while buttons and the
    // combo are inset by 6 px a side and centred on the knobs' middle, y = 118: a button covers
    // 104 to 132, the combo 105 to 131. Their captions move down with them to y = 82.
    const Placed placed[] = {
        { "gain", { 190, 48, 104, 18 }, { 190, 66, 104, 104 } },
        { "ceil", { 294, 48, 104, 18 }, { 294, 66, 104, 104 } },
        { "rel", { 398, 48, 104, 18 }, { 398, 66, 104, 104 } },
        { "mode", { 502, 82, 104, 18 }, { 508, 104, 92, 28 } },
        { "tp", { 606, 82, 104, 18 }, { 612, 104, 92, 28 } },
        { "dither", { 710, 82, 104, 18 }, { 716, 105, 92, 26 } },
        { "target", { 814, 48, 104, 18 }, { 814, 66, 104, 104 } },
        { "learn", { 918, 82, 104, 18 }, { 924, 104, 92, 28 } },
    };
    // A wrong count has to stop the test here, because the loop indexes controls up to 7.
    ASSERT_EQ (editor->controls.size(), 8);
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (placed[i].id);
        const auto& c = *editor->controls[i];
        EXPECT_EQ (c.id, placed[i].id);
        EXPECT_EQ (c.label.getBounds(), placed[i].label);
        // The casts give all three branches one pointer type, which the conditional operator
        // needs.
        juce::Component* widget = c.knob != nullptr ? static_cast<juce::Component*> (c.knob.get())
                                : c.combo != nullptr ? static_cast<juce::Component*> (c.combo.get())
                                                     : static_cast<juce::Component*> (c.button.get());
        ASSERT_NE (widget, nullptr);
        EXPECT_EQ (widget->getBounds(), placed[i].widget);
    }

    // mode cycles with a button, tp is lit on "On", learn reads its first choice.
    EXPECT_EQ (editor->controls[3]->button->getButtonText(), "Master");
    EXPECT_EQ (editor->controls[4]->button->getButtonText(), "On");
    EXPECT_TRUE (editor->controls[4]->button->getToggleState());
    EXPECT_EQ (editor->controls[7]->button->getButtonText(), "Learn");
    EXPECT_FALSE (editor->powerButton->getToggleState());
}

using EditorCells = TinyFixture;

TEST_F (EditorCells, WidgetsArePlacedInTheirCells)
{
    // One item string with the bounds expected for its caption, its main widget and, for a knob
    // with a switch, the button below the knob.
    struct CellCase
    {
        const char* item;
        int height; // 0 keeps the constructor's height
        R label, widget, switchButton;
    };
    // The default cell runs from y = 48 to 170. The area under the caption is shared out first,
    // and fixed-height buttons are then centred in what is left, even if it is too small. At
    // height 30 the caption leaves 66 to 78, so the 20 px switch is centred on 72 and starts at
    // 62; at height 10 nothing is left at 58, and it starts at 48.
    const CellCase cases[] = {
        { "f1", 0, { 190, 48, 104, 18 }, { 190, 66, 104, 104 }, {} },
        { "|f1", 0, { 190, 48, 104, 18 }, { 190, 66, 104, 188 }, {} },
        { "t2", 0, { 190, 82, 104, 18 }, { 196, 104, 92, 28 }, {} },
        { "[t2]", 0, { 190, 82, 104, 18 }, { 200, 104, 84, 28 }, {} },
        { "*Reset:f1", 0, { 190, 82, 104, 18 }, { 196, 104, 92, 28 }, {} },
        { "c4", 0, { 190, 82, 104, 18 }, { 196, 105, 92, 26 }, {} },
        { "f1>sw", 0, { 190, 48, 104, 18 }, { 190, 66, 104, 84 }, { 204, 150, 76, 20 } },
        // Cells shorter than a caption: the caption takes the whole cell, the body is empty.
        { "f1", 10, { 190, 48, 104, 10 }, { 190, 58, 104, 0 }, {} },
        { "t2", 10, { 190, 22, 104, 18 }, { 196, 44, 92, 28 }, {} },
        { "f1>sw", 10, { 190, 48, 104, 10 }, { 190, 58, 104, 0 }, { 204, 48, 76, 20 } },
        { "f1>sw", 30, { 190, 48, 104, 18 }, { 190, 66, 104, 0 }, { 204, 62, 76, 20 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.item) + " height " + juce::String (c.height));
        auto editor = make ({ c.item });
        auto& control = *editor->controls[0];
        if (c.height > 0)
            control.height = c.height;
        // The constructor has already laid the cells out, so a changed height shows only after
        // another pass.
        editor->resized();

        EXPECT_EQ (control.label.getBounds(), c.label);
        // This case comes first because such a control owns both a knob and a button, and each has
        // its own expected bounds.
        if (control.hasSwitch)
        {
            EXPECT_EQ (control.knob->getBounds(), c.widget);
            EXPECT_EQ (control.button->getBounds(), c.switchButton);
        }
        else if (control.knob != nullptr)
            EXPECT_EQ (control.knob->getBounds(), c.widget);
        else if (control.combo != nullptr)
            EXPECT_EQ (control.combo->getBounds(), c.widget);
        else
            EXPECT_EQ (control.button->getBounds(), c.widget);
    }
}

TEST_F (EditorCells, SecondRowAndSectionOffsetsMoveCells)
{
    // The heading takes no control index but pushes the cells down by 30 px, so the first knob is
    // at 96 instead of 66. Nine knobs on eight columns put controls[8] back at x = 190 in the
    // second row, 126 px below the first.
    auto editor = make ({ "#Head", "f1", "f2", "f3", "f1", "f2", "f3", "f1", "f2", "f3" });
    EXPECT_EQ (editor->controls[0]->knob->getBounds(), R (190, 96, 104, 104));
    EXPECT_EQ (editor->controls[7]->label.getBounds(), R (918, 78, 104, 18));
    EXPECT_EQ (editor->controls[8]->label.getBounds(), R (190, 204, 104, 18));
}

TEST_F (EditorCells, ComboWidthsAddUpAndClamp)
{
    struct WidthCase
    {
        const char* name;
        // A list of pairs rather than a map, so that one id can occur twice and its entries be
        // summed.
        std::vector<std::pair<juce::String, int>> widths;
        R combo, label;
    };
    // The extra width grows to the left and the right edge stays at 288: 40 more gives x = 156 and
    // width 132. The caption is centred on the combo, 156 + 66 - 52 = 170. With -200 the width
    // stops at 0, yet x still moves by the full amount, 196 + 200 = 396.
    const WidthCase cases[] = {
        { "none", {}, { 196, 105, 92, 26 }, { 190, 82, 104, 18 } },
        { "40 wider", { { "c4", 40 } }, { 156, 105, 132, 26 }, { 170, 82, 104, 18 } },
        { "other ids ignored", { { "c3", 40 }, { "c4x", 40 } }, { 196, 105, 92, 26 }, { 190, 82, 104, 18 } },
        { "entries add up", { { "c4", 40 }, { "c4", 10 } }, { 146, 105, 142, 26 }, { 165, 82, 104, 18 } },
        { "large negative gives 0", { { "c4", -200 } }, { 396, 105, 0, 26 }, { 344, 82, 104, 18 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto editor = make ({ "c4" });
        editor->comboWidths = c.widths;
        editor->resized();
        EXPECT_EQ (editor->controls[0]->combo->getBounds(), c.combo);
        EXPECT_EQ (editor->controls[0]->label.getBounds(), c.label);
    }
}

TEST_F (EditorCells, HeaderPiecesAndSmallEditors)
{
    auto editor = make ({ "!sw", "f1", "f2" });
    // Set after construction, so it has no bounds until the next resized().
    editor->headerComponent = std::make_unique<juce::Component>();
    editor->resized();
    EXPECT_EQ (editor->headerComponent->getBounds(), R (206, 11, 88, 24));
    EXPECT_EQ (editor->powerButton->getBounds(), R (292, 11, 98, 24));
    EXPECT_EQ (editor->meterBounds, R (422, 66, 22, 128));

    editor->meterHidden = true;
    editor->resized();
    // A hidden meter gets an empty rectangle instead of keeping its old place.
    EXPECT_EQ (editor->meterBounds, R());

    // Narrower than the left column: the grid origin is the right edge, gridArea stays.
    editor->meterHidden = false;
    appendMeter (*editor, meterNamed ("M", -1.0f, 0.0f));
    // setSize() runs resized() itself. The 48 px header does not fit in 40 px either, so cells
    // start at y = 40, and bars shrink to nothing instead of getting negative sizes.
    editor->setSize (150, 40);
    EXPECT_EQ (editor->gridArea, R (190, 48, 208, -16));
    EXPECT_EQ (editor->controls[0]->label.getBounds(), R (150, 40, 104, 18));
    EXPECT_EQ (editor->controls[1]->knob->getBounds(), R (254, 58, 104, 104));
    EXPECT_EQ (editor->meters[0].bounds, R (177, 58, 0, 0));
    EXPECT_EQ (editor->meterBounds, R (174, 58, 0, 0));
}
} // namespace qx::test
