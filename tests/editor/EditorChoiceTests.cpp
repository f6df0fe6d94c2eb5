// Choice buttons: two-choice toggles (and their "~" inversion) and three-choice cycles.

#include "EditorFixture.h"

#include <vector>

namespace qx::test
{
using EditorChoices = TinyFixture;

TEST_F (EditorChoices, TwoChoiceButtonTogglesAndShowsItsChoice)
{
    // The same parameter is driven through both item forms, so any difference in lighting comes
    // from the "~" alone.
    struct ToggleCase
    {
        const char* item;
        // A plain two-choice button is lit at choice 1. The "~" form is lit at choice 0 instead,
        // while its text and the value it sets stay the same.
        bool litAtChoice0;
    };
    for (const auto& t : { ToggleCase { "t2", false }, ToggleCase { "~t2", true } })
    {
        SCOPED_TRACE (t.item);
        // The processor lives through both passes and the first one ends with t2 at 1, so the
        // value is put back before the next editor is built.
        setPlain ("t2", 0.0f);
        auto editor = make ({ t.item });
        auto& b = *editor->controls[0]->button;
        EXPECT_EQ (b.getButtonText(), "Off");
        EXPECT_EQ (b.getToggleState(), t.litAtChoice0);

        GestureCounter gestures (*state.getParameter ("t2"));
        click (b);
        EXPECT_FLOAT_EQ (plain ("t2"), 1.0f);
        EXPECT_EQ (b.getButtonText(), "On");
        EXPECT_EQ (b.getToggleState(), ! t.litAtChoice0);
        EXPECT_EQ (gestures.begins, 1);
        EXPECT_EQ (gestures.ends, 1);

        click (b);
        EXPECT_FLOAT_EQ (plain ("t2"), 0.0f);
        EXPECT_EQ (b.getButtonText(), "Off");

        // Changes from elsewhere (the host) show too.
        setPlain ("t2", 1.0f);
        // No message loop has to run here: the change is made on the message thread, where the
        // JUCE attachment updates the button at once.
        EXPECT_EQ (b.getButtonText(), "On");
        EXPECT_EQ (b.getToggleState(), ! t.litAtChoice0);
    }
}

TEST_F (EditorChoices, ThreeChoiceButtonCyclesAndTurnsOrangeOnlyWithAnOffChoice)
{
    struct CycleCase
    {
        const char* item;
        const char* id;
        // Without an Off choice the clicks count up, 0, 1, 2, 0. With one they come down from the
        // top, 0, 2, 1, 0, so 24 bit is reached before 16 bit.
        std::vector<int> cycle;              // choice indices after each click, from 0
        std::vector<const char*> texts;      // button text at each of those
        std::vector<bool> lit;
        std::vector<bool> orange;
    };
    const CycleCase cases[] = {
        { "~c3", "c3", { 0, 1, 2, 0 }, { "Master", "Multiband", "Live", "Master" }, { true, true, true, true },
          { false, false, false, false } },
        { "~c3off", "c3off", { 0, 2, 1, 0 }, { "Off", "24 bit", "16 bit", "Off" }, { false, true, true, false },
          { false, true, false, false } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.item);
        auto editor = make ({ c.item });
        auto& b = *editor->controls[0]->button;
        GestureCounter gestures (*state.getParameter (c.id));
        for (size_t step = 0; step < c.cycle.size(); ++step)
        {
            // Step 0 checks the state before any click, so the four entries of a case stand for
            // three clicks, and each click must be one complete gesture.
            SCOPED_TRACE ((int) step);
            if (step > 0)
                click (b);
            EXPECT_FLOAT_EQ (plain (c.id), (float) c.cycle[step]);
            EXPECT_EQ (b.getButtonText(), c.texts[step]);
            EXPECT_EQ (b.getToggleState(), c.lit[step]);
            EXPECT_EQ (b.findColour (juce::TextButton::buttonOnColourId), c.orange[step] ? kOrange : kCyan);
        }
        EXPECT_EQ (gestures.begins, 3);
        EXPECT_EQ (gestures.ends, 3);
    }
}
} // namespace qx::test
