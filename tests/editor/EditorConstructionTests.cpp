// Construction: columns, sizes, cell positions, sections, frames and widget kinds that
// the item list gives, on a parameter tree of the tests' own.

#include "EditorFixture.h"

#include <cstdlib>
#include <vector>

namespace qx::test
{
namespace
{
    // Expected place of one control, in pixels from the first cell of the grid.
    struct Cell
    {
        int x, y, height;
    };

    // One item list and the layout it must give. A frame is the first and last index of a group in
    // the editor's controls, and a section is a heading's text with its y in the grid.
    struct SizeCase
    {
        const char* name;
        std::vector<const char*> items;
        int columns, width, height;
        std::vector<Cell> cells;
        std::vector<std::pair<int, int>> frames;
        std::vector<std::pair<const char*, int>> sections;
    };

    juce::StringArray toItems (const std::vector<const char*>& items)
    {
        juce::StringArray result;
        for (auto* s : items)
            result.add (juce::String::fromUTF8 (s));
        return result;
    }

    // Columns are 104 pixels apart and a knob is 122 high with a gap of 4 below it. Eight cells
    // fill a row, so the ninth knob starts again at x 0, y 126.
    const std::vector<Cell> kNineKnobs { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 }, { 312, 0, 122 }, { 416, 0, 122 },
                                         { 520, 0, 122 }, { 624, 0, 122 }, { 728, 0, 122 }, { 0, 126, 122 } };
} // namespace

using EditorConstruction = TinyFixture;

TEST_F (EditorConstruction, ItemListsGiveColumnsSizesCellsSectionsAndFrames)
{
    // A fader is 206 high, and the tallest control sets the height of its row: 206 plus the gap of
    // 4 puts the ninth control at 210 instead of 126.
    auto fader = kNineKnobs;
    fader[0].height = 206;
    fader[8].y = 210;

    // Columns are the cells taken by the whole list, from 1 up to 8, not the length of the longest
    // row: two knobs under one heading and one under the next still give 3.
    const SizeCase cases[] = {
        { "no grid items", { "!sw", "#Only" }, 1, 364, 220, {}, {}, { { "Only", 0 } } },
        { "nothing at all", {}, 1, 364, 220, {}, {}, {} },
        { "one knob", { "f1" }, 1, 364, 220, { { 0, 0, 122 } }, {}, {} },
        { "nine knobs wrap", { "f1", "f2", "f3", "f1", "f2", "f3", "f1", "f2", "f3" }, 8, 1092, 308, kNineKnobs, {}, {} },
        { "fader row is 210", { "|f1", "f2", "f3", "f1", "f2", "f3", "f1", "f2", "f3" }, 8, 1092, 392, fader, {}, {} },
        { "headings close rows", { "#A", "f1", "f2", "#B", "f3" }, 3, 572, 378,
          { { 0, 30, 122 }, { 104, 30, 122 }, { 0, 196, 122 } }, {}, { { "A", 0 }, { "B", 166 } } },
        { "heading after a full row", { "f1", "#B", "f2" }, 2, 468, 348, { { 0, 0, 122 }, { 0, 166, 122 } }, {}, { { "B", 136 } } },
        { "empty cells and reset buttons take cells", { "_", "*R:f1", "f1", "!sw" }, 3, 572, 220,
          { { 104, 0, 122 }, { 208, 0, 122 } }, {}, {} },
        { "closed group", { "[f1", "f2]", "f3" }, 3, 572, 220, { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 } }, { { 0, 1 } }, {} },
        { "unclosed group runs to the last control", { "f1", "[f2", "f3", "_", "f1" }, 5, 780, 220,
          { { 0, 0, 122 }, { 104, 0, 122 }, { 208, 0, 122 }, { 416, 0, 122 } }, { { 1, 3 } }, {} },
        { "stray ] is only removed", { "f1]", "f2" }, 2, 468, 220, { { 0, 0, 122 }, { 104, 0, 122 } }, {}, {} },
        { "frames add 7 pixels", { "[f1]", "f2", "f3", "f1", "f2", "f3", "f1", "f2", "f3" }, 8, 1092, 315, kNineKnobs, { { 0, 0 } }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto editor = make (toItems (c.items));
        EXPECT_EQ (editor->columns, c.columns);
        // In these cases the width is 260 plus 104 for each column: 364 for one, 572 for three,
        // 1092 for eight.
        EXPECT_EQ (editor->getWidth(), c.width);
        // The height is the bottom of the last row plus 60, and at least 220. One row gives 122 +
        // 60 = 182, which is raised to 220; two rows give 126 + 122 + 60 = 308. A frame adds 7,
        // which shows only above the minimum: 315 with two rows, but still 220 with one.
        EXPECT_EQ (editor->getHeight(), c.height);

        // An empty cell "_" moves the next control along without making one itself, while headings
        // and the power item take no cell. The counts must agree before the loop below may index
        // both lists.
        ASSERT_EQ (editor->controls.size(), (int) c.cells.size());
        for (size_t i = 0; i < c.cells.size(); ++i)
        {
            SCOPED_TRACE ((int) i);
            EXPECT_EQ (editor->controls[(int) i]->x, c.cells[i].x);
            EXPECT_EQ (editor->controls[(int) i]->y, c.cells[i].y);
            EXPECT_EQ (editor->controls[(int) i]->height, c.cells[i].height);
        }

        // Frame indices count controls, not cells. In the unclosed group the "_" takes the cell at
        // 312 but has no index, so the last control, at 416, is number 3.
        EXPECT_EQ (editor->frames, c.frames);
        ASSERT_EQ (editor->sections.size(), c.sections.size());
        for (size_t i = 0; i < c.sections.size(); ++i)
        {
            EXPECT_EQ (editor->sections[i].title, c.sections[i].first);
            // A heading ends the row before it, even a partly filled one, and takes 30 pixels.
            // Below other rows it is set 10 lower: with A at 0, its row starts at 30, the next row
            // would start at 156, so B is at 166 and its cells at 196.
            EXPECT_EQ (editor->sections[i].y, c.sections[i].second);
        }
    }
}

TEST_F (EditorConstruction, GroupMembershipAndIdsAfterDecorationsAreRemoved)
{
    // Brackets come off in addition to the one prefix, so "[=c3" becomes c3. A ">" part is cut
    // from the id as well, and a reset button has an empty id.
    auto editor = make ({ "[=c3", "?f1]", "f2", "|f3>sw", "=~t2", "?|f1", "*Reset:f1" });
    const char* ids[] = { "c3", "f1", "f2", "f3", "~t2", "|f1", "" };
    const bool inGroup[] = { true, true, false, false, false, false, false };
    ASSERT_EQ (editor->controls.size(), 7);
    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (editor->controls[i]->id, ids[i]);
        EXPECT_EQ (editor->controls[i]->inGroup, inGroup[i]);
    }

    // Only one prefix is read: "=~t2" and "?|f1" name no parameter, so they keep their
    // cells but get no caption and no widget.
    for (int i : { 4, 5 })
    {
        const auto& c = *editor->controls[i];
        EXPECT_TRUE (c.label.getText().isEmpty());
        EXPECT_EQ (c.knob, nullptr);
        EXPECT_EQ (c.combo, nullptr);
        EXPECT_EQ (c.button, nullptr);
    }
}

// Covers what each prefix does to each type of parameter. Two choices give a button by default and
// "=" turns it into a list; three choices give a list and "~" turns it into a button; with four
// choices "~" changes nothing. A boolean without a prefix is a rotary knob.
TEST_F (EditorConstruction, EachItemKindGetsItsWidgets)
{
    enum Kind { rotary, fader, combo, button, knobWithSwitch };
    struct KindCase
    {
        const char* item;
        Kind kind;
        // The fixture names most parameters with their id in upper case, so the caption comes from
        // the parameter's name and not from the item text.
        const char* caption;
    };
    const KindCase cases[] = {
        { "f1", rotary, "F1" },        { "|f2", fader, "F2" },       { "flag", rotary, "Flag" },
        { "t2", button, "T2" },        { "~t2", button, "T2" },      { "=t2", combo, "T2" },
        { "c3", combo, "C3" },         { "~c3", button, "C3" },      { "=c3", combo, "C3" },
        { "c4", combo, "C4" },         { "~c4", combo, "C4" },       { "f1>sw", knobWithSwitch, "F1" },
        { "f2>swoff", knobWithSwitch, "F2" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.item);
        auto editor = make ({ k.item });
        ASSERT_EQ (editor->controls.size(), 1);
        const auto& c = *editor->controls[0];
        EXPECT_EQ (c.label.getText(), k.caption);
        EXPECT_EQ (c.label.getParentComponent(), editor.get());
        EXPECT_EQ (c.label.getJustificationType(), juce::Justification::centred);
        EXPECT_FLOAT_EQ (c.label.getFont().getHeight(), 13.0f);

        // A knob with a switch is the one kind that has two widgets, and so two attachments: the
        // knob's own and the button's.
        EXPECT_EQ (c.knob != nullptr, k.kind == rotary || k.kind == fader || k.kind == knobWithSwitch);
        EXPECT_EQ (c.combo != nullptr, k.kind == combo);
        EXPECT_EQ (c.button != nullptr, k.kind == button || k.kind == knobWithSwitch);
        EXPECT_EQ (c.hasSwitch, k.kind == knobWithSwitch);
        EXPECT_EQ (c.knobAttachment != nullptr, c.knob != nullptr);
        EXPECT_EQ (c.comboAttachment != nullptr, c.combo != nullptr);
        EXPECT_EQ (c.buttonAttachment != nullptr, c.button != nullptr);
        EXPECT_EQ (c.height, k.kind == fader ? 206 : 122);

        if (c.knob != nullptr)
        {
            EXPECT_EQ (c.knob->getSliderStyle(), k.kind == fader ? juce::Slider::LinearVertical
                                                                 : juce::Slider::RotaryHorizontalVerticalDrag);
            EXPECT_EQ (c.knob->getTextBoxPosition(), k.kind == knobWithSwitch ? juce::Slider::NoTextBox
                                                                              : juce::Slider::TextBoxBelow);
            // The text box settings are checked for the knob with a switch too: a JUCE slider
            // keeps them even while the box is not shown.
            EXPECT_TRUE (c.knob->isTextBoxEditable());
            EXPECT_EQ (c.knob->getTextBoxWidth(), 76);
            EXPECT_EQ (c.knob->getTextBoxHeight(), 18);
        }
        if (k.kind == rotary)
        {
            // JUCE measures these angles clockwise from the top. 1.2 pi is 216 degrees and 2.8 pi
            // is 504, a sweep of 288 degrees centred on the top.
            const auto rp = c.knob->getRotaryParameters();
            EXPECT_FLOAT_EQ (rp.startAngleRadians, 1.2f * juce::MathConstants<float>::pi);
            EXPECT_FLOAT_EQ (rp.endAngleRadians, 2.8f * juce::MathConstants<float>::pi);
            EXPECT_TRUE (rp.stopAtEnd);
        }
        if (k.kind == fader)
        {
            EXPECT_EQ (c.knob->findColour (juce::Slider::trackColourId), kCyan);
            EXPECT_EQ (c.knob->findColour (juce::Slider::backgroundColourId), juce::Colour (0xff3a3f4d));
            EXPECT_EQ (c.knob->findColour (juce::Slider::thumbColourId), kCream);
        }
        if (c.combo != nullptr)
        {
            // The list must hold the choices in the parameter's own order, because the attachment
            // maps by position. Ids start at 1, as JUCE keeps 0 for no selection.
            const auto names = state.getParameter (c.id)->getAllValueStrings();
            ASSERT_EQ (c.combo->getNumItems(), names.size());
            for (int i = 0; i < names.size(); ++i)
            {
                EXPECT_EQ (c.combo->getItemId (i), i + 1);
                EXPECT_EQ (c.combo->getItemText (i), names[i]);
            }
        }
    }
}

TEST_F (EditorConstruction, LongNamesAreShortenedTo64Characters)
{
    // The fixture gives this parameter a name of 70 characters, so six must be cut.
    auto editor = make ({ "long" });
    EXPECT_EQ (editor->controls[0]->label.getText(), juce::String::repeatedString ("n", 64));
}

TEST_F (EditorConstruction, KnobsBindToTheirParameters)
{
    // Set before the editor exists, so the knob must take its starting value from the parameter.
    // The second half checks the other direction. Both 4.5 and -3 lie on the 0.5 steps of the
    // range and are not rounded.
    setPlain ("f2", 4.5f);
    auto editor = make ({ "f1", "f2" });
    EXPECT_DOUBLE_EQ (editor->controls[1]->knob->getValue(), 4.5);
    editor->controls[0]->knob->setValue (-3.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (plain ("f1"), -3.0f);
}

TEST_F (EditorConstruction, DimmedKnobStartsLockedAndFaded)
{
    auto editor = make ({ "?f1", "f2" });
    const auto& dimmed = *editor->controls[0];
    EXPECT_TRUE (dimmed.dimmed);
    expectAlpha (dimmed.knob->getAlpha(), 0.38f);
    expectAlpha (dimmed.label.getAlpha(), 0.55f);
    // Both flags start as true, so the false results below can only have been written by the call.
    bool self = true, children = true;
    dimmed.knob->getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);

    const auto& plainKnob = *editor->controls[1];
    EXPECT_FALSE (plainKnob.dimmed);
    expectAlpha (plainKnob.knob->getAlpha(), 1.0f);
}

// Checks both directions: a click sets the parameter as one gesture, and a change made at the
// parameter moves the button without a click.
TEST_F (EditorConstruction, PowerButtonFollowsAndTogglesItsParameter)
{
    auto editor = make ({ "!sw", "f1" });
    ASSERT_NE (editor->powerButton, nullptr);
    auto& b = *editor->powerButton;
    EXPECT_EQ (b.getButtonText(), "BYPASS");
    EXPECT_TRUE (b.getProperties().contains ("qxFlat"));
    EXPECT_TRUE (b.getProperties().contains ("qxPower"));
    EXPECT_EQ (b.findColour (juce::TextButton::buttonOnColourId), kBlue);
    EXPECT_EQ (b.findColour (juce::TextButton::textColourOnId), juce::Colours::white);
    EXPECT_EQ (b.getParentComponent(), editor.get());
    EXPECT_FALSE (b.getToggleState());

    GestureCounter gestures (*state.getParameter ("sw"));
    click (b);
    EXPECT_FLOAT_EQ (plain ("sw"), 1.0f);
    EXPECT_TRUE (b.getToggleState());
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);

    setPlain ("sw", 0.0f);
    EXPECT_FALSE (b.getToggleState());
}

TEST_F (EditorConstruction, SecondPowerItemReplacesTheFirst)
{
    // With t2 on and sw off, a button still tied to the first item would be lit.
    setPlain ("t2", 1.0f);
    auto editor = make ({ "!t2", "!sw" });
    // The replaced button must also leave the editor, so the children that carry the power mark
    // are counted.
    int powerButtons = 0;
    for (auto* child : editor->getChildren())
        if (child->getProperties().contains ("qxPower"))
            ++powerButtons;
    EXPECT_EQ (powerButtons, 1);
    EXPECT_FALSE (editor->powerButton->getToggleState()); // follows sw, not t2

    // Going through 0 makes the step to 1 a real change, which would light the button if the first
    // item's attachment were still at work.
    setPlain ("t2", 0.0f);
    setPlain ("t2", 1.0f);
    EXPECT_FALSE (editor->powerButton->getToggleState());
    setPlain ("sw", 1.0f);
    EXPECT_TRUE (editor->powerButton->getToggleState());
}

TEST_F (EditorConstruction, ResetButtonResetsItsParametersAsGesturesAndSkipsUnknownIds)
{
    // The ids are split at commas and "nope" matches no parameter; it must not stop f2, which
    // follows it. A reset item without a colon, or with nothing after it, still gives a button
    // with its text, but one that changes nothing.
    auto editor = make ({ "*Defaults:f1, nope ,f2", "*Nothing", "*Empty:" });
    ASSERT_EQ (editor->controls.size(), 3);
    const char* texts[] = { "Defaults", "Nothing", "Empty" };
    for (int i = 0; i < 3; ++i)
    {
        const auto& c = *editor->controls[i];
        EXPECT_EQ (c.button->getButtonText(), texts[i]);
        EXPECT_TRUE (c.id.isEmpty());
        EXPECT_EQ (c.label.getParentComponent(), nullptr);
    }

    // All three values are away from their defaults of 0, 1 and -1. The counters are made
    // afterwards, so they count only what the clicks cause.
    setPlain ("f1", 5.0f);
    setPlain ("f2", -5.0f);
    setPlain ("f3", 7.0f);
    GestureCounter g1 (*state.getParameter ("f1")), g2 (*state.getParameter ("f2")), g3 (*state.getParameter ("f3"));

    // The two buttons without ids are clicked first, while a wrong reset would still show in the
    // values.
    click (*editor->controls[1]->button);
    click (*editor->controls[2]->button);
    EXPECT_FLOAT_EQ (plain ("f1"), 5.0f);
    EXPECT_FLOAT_EQ (plain ("f2"), -5.0f);

    click (*editor->controls[0]->button);
    EXPECT_FLOAT_EQ (plain ("f1"), 0.0f);
    EXPECT_FLOAT_EQ (plain ("f2"), 1.0f);
    EXPECT_FLOAT_EQ (plain ("f3"), 7.0f);
    for (auto* g : { &g1, &g2 })
    {
        EXPECT_EQ (g->begins, 1);
        EXPECT_EQ (g->ends, 1);
        // One change each also shows that the two earlier clicks did not write to these
        // parameters.
        EXPECT_EQ (g->changes, 1);
    }
    EXPECT_EQ (g3.changes, 0);
}

// The knob's button has two roles. While the switch is off it shows the knob's value; while it is
// on it shows a caption, and the knob is faded and locked.
TEST_F (EditorConstruction, KnobBypassSwitchCaptionsColoursAndRefresh)
{
    auto editor = make ({ "f1>sw", "f2>swoff", "f3>flag" });
    struct SwitchCase
    {
        int index;
        const char* id;
        const char* caption;
        juce::Colour onColour, onText;
    };
    // The caption and colours depend on the switch parameter: swoff, whose second choice is "Off",
    // gets OFF in grey, while sw and the boolean get BYPASS in blue.
    const SwitchCase cases[] = {
        { 0, "sw", "BYPASS", kBlue, juce::Colours::white },
        { 1, "swoff", "OFF", juce::Colour (0xff3a4050), kCream.withAlpha ((juce::uint8) 0xcc) },
        { 2, "flag", "BYPASS", kBlue, juce::Colours::white },
    };

    for (const auto& s : cases)
    {
        SCOPED_TRACE (s.id);
        auto& c = *editor->controls[s.index];
        EXPECT_EQ (c.switchParam, state.getParameter (s.id));
        EXPECT_EQ (c.button->findColour (juce::TextButton::buttonOnColourId), s.onColour);
        EXPECT_EQ (c.button->findColour (juce::TextButton::textColourOnId), s.onText);

        // Off: the button shows the knob's value and the knob takes the mouse.
        EXPECT_EQ (c.button->getButtonText(), c.knob->getTextFromValue (c.knob->getValue()));
        EXPECT_FALSE (c.button->getToggleState());
        expectAlpha (c.knob->getAlpha(), 1.0f);

        const auto before = c.button->getButtonText();
        // The maximum of 10 differs from the starting values 0, 1 and -1, so the text has to
        // change. The synchronous notification makes it do so before the next line reads it.
        c.knob->setValue (c.knob->getMaximum(), juce::sendNotificationSync);
        EXPECT_NE (c.button->getButtonText(), before);
        EXPECT_EQ (c.button->getButtonText(), c.knob->getTextFromValue (c.knob->getMaximum()));

        click (*c.button);
        // This is the normalised value, so 1 means the second choice as well as true for the
        // boolean.
        EXPECT_FLOAT_EQ (state.getParameter (s.id)->getValue(), 1.0f);
        EXPECT_EQ (c.button->getButtonText(), s.caption);
        EXPECT_TRUE (c.button->getToggleState());
        expectAlpha (c.knob->getAlpha(), 0.35f);
        bool self = true, children = true;
        c.knob->getInterceptsMouseClicks (self, children);
        EXPECT_FALSE (self || children);

        click (*c.button);
        EXPECT_FLOAT_EQ (state.getParameter (s.id)->getValue(), 0.0f);
        expectAlpha (c.knob->getAlpha(), 1.0f);
        // The flags hold false from the call above, so true here shows that the knob takes the
        // mouse again.
        c.knob->getInterceptsMouseClicks (self, children);
        EXPECT_TRUE (self && children);
    }
}

TEST_F (EditorConstruction, TimerRunsEvery33MsAndNeonNeedsOnlyTheVariableSet)
{
    ::unsetenv ("QX_NEON");
    {
        // The inner block destroys this editor before the variable is set for the second one.
        auto editor = make ({ "f1" });
        EXPECT_TRUE (editor->isTimerRunning());
        EXPECT_EQ (editor->getTimerInterval(), 33);
        EXPECT_FALSE (editor->backdrop);
        EXPECT_EQ (editor->shownLatency, -1);
        EXPECT_EQ (editor->draggedMeter, -1);
        EXPECT_EQ (&editor->getLookAndFeel(), &editor->look);
        EXPECT_TRUE (editor->logo.isValid());
    }

    ::setenv ("QX_NEON", "", 1);
    // An empty value is enough, since only the presence of the variable counts. It is removed
    // straight after construction, which keeps it from later tests and shows that the editor holds
    // on to what it found.
    auto editor = make ({ "f1" });
    ::unsetenv ("QX_NEON");
    EXPECT_TRUE (editor->backdrop);
}
} // namespace qx::test
