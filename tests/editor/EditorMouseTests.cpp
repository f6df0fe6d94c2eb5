// Mouse: dragging a meter's marker, unlocking dimmed knobs, switching knob bypass off.

#include "EditorFixture.h"

#include <optional>
#include <vector>

namespace qx::test
{
namespace
{
    // Records what a draggable meter is told.
    struct MarkLog
    {
        // Values in the order they were set, so a test can check the sequence as well as the
        // count.
        std::vector<float> marks;
        int begins = 0, ends = 0;

        Editor::Meter meter (float lo, float hi)
        {
            Editor::Meter m;
            m.value = [] { return 0.0f; };
            m.lo = lo;
            m.hi = hi;
            // Both callbacks hold a pointer to this log, so it must stay at the same address for
            // as long as the meter may call them.
            m.setMark = [this] (float v) { marks.push_back (v); };
            // The conditional yields the counter itself, not a copy, so the increment lands in
            // begins for true and in ends for false.
            m.markGesture = [this] (bool starting) { (starting ? begins : ends)++; };
            return m;
        }
    };

    // Press and release at one point without a drag between, for tests that look only at the
    // outcome. Tests of the state during a press call the handlers themselves.
    void press (Editor& editor, int x, int y)
    {
        const auto e = mouseAt (editor, x, y);
        editor.mouseDown (e);
        editor.mouseUp (e);
    }
} // namespace

struct EditorMouse : public TinyFixture
{
    // One knob, then a meter from -40 to -6 whose bar is (391, 66, 22, 128).
    void SetUp() override
    {
        editor = make ({ "f1" });
        appendMeter (*editor, log.meter (-40.0f, -6.0f));
        // A fatal failure in SetUp keeps the test body from running, so no test clicks at
        // coordinates that miss the bar.
        ASSERT_EQ (editor->meters[0].bounds, juce::Rectangle<int> (391, 66, 22, 128));
    }

    // Declared before the editor and so destroyed after it, because the editor's meter calls into
    // this log.
    MarkLog log;
    std::unique_ptr<Editor> editor;
};

// The drag zone is the bar widened by 16 px on each side and 8 px above and below: x from 375 to
// 428 and y from 58 to 201, both inclusive. The cases probe the last pixel inside and the first
// outside. In the middle, (194 - 130) / 128 = 0.5 gives -40 + 34 * 0.5 = -23.
TEST_F (EditorMouse, PressInTheDragZoneJumpsTheMarkWithOneGesture)
{
    struct PressCase
    {
        const char* name;
        int x, y;
        // Empty for a press outside the zone, which must set no mark, start no gesture and leave
        // the cursor alone.
        std::optional<float> mark;
    };
    const PressCase cases[] = {
        { "above the bar", 400, 58, -6.0f },
        { "below the bar", 400, 201, -40.0f },
        { "middle", 400, 130, -23.0f },
        { "left edge of the zone", 375, 130, -23.0f },
        { "right edge of the zone", 428, 130, -23.0f },
        { "left of the zone", 374, 130, std::nullopt },
        { "right of the zone", 429, 130, std::nullopt },
        { "above the zone", 400, 57, std::nullopt },
        { "below the zone", 400, 202, std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Assigning clears the contents but keeps the object in place, so the meter's callbacks
        // still reach it.
        log = {};
        editor->mouseMove (mouseAt (*editor, c.x, c.y));
        EXPECT_EQ (editor->getMouseCursor() == juce::MouseCursor::UpDownResizeCursor, c.mark.has_value());

        editor->mouseDown (mouseAt (*editor, c.x, c.y));
        if (c.mark)
        {
            ASSERT_EQ (log.marks.size(), 1u);
            EXPECT_FLOAT_EQ (log.marks[0], *c.mark);
            // draggedMeter is an index into meters, with -1 meaning that no drag is running.
            EXPECT_EQ (editor->draggedMeter, 0);
        }
        else
        {
            EXPECT_TRUE (log.marks.empty());
            EXPECT_EQ (editor->draggedMeter, -1);
        }
        EXPECT_EQ (log.begins, c.mark ? 1 : 0);
        // The gesture stays open while the button is held; only the release closes it.
        EXPECT_EQ (log.ends, 0);

        editor->mouseUp (mouseAt (*editor, c.x, c.y));
        EXPECT_EQ (log.ends, c.mark ? 1 : 0);
        EXPECT_EQ (editor->draggedMeter, -1);
    }
}

TEST_F (EditorMouse, DragFollowsTheVerticalPositionOnlyAndEndsTheGestureOnRelease)
{
    // y = 194 is the bar's lower edge and gives lo.
    editor->mouseDown (mouseAt (*editor, 400, 66 + 128));
    editor->mouseDrag (mouseAt (*editor, 5, 66 + 32));  // x is not used
    editor->mouseDrag (mouseAt (*editor, 400, 0));       // far above: clamped to hi
    EXPECT_EQ (log.begins, 1);
    EXPECT_EQ (log.ends, 0);
    editor->mouseUp (mouseAt (*editor, 400, 0));
    EXPECT_EQ (log.ends, 1);

    // One mark for the press and one for each drag; the release adds none. The first drag is at y
    // = 98, and (194 - 98) / 128 = 0.75 gives -14.5.
    const std::vector<float> expected { -40.0f, -40.0f + 34.0f * 0.75f, -6.0f };
    ASSERT_EQ (log.marks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ (log.marks[i], expected[i]);

    // After the release, drags do nothing.
    editor->mouseDrag (mouseAt (*editor, 400, 100));
    EXPECT_EQ (log.marks.size(), expected.size());
}

TEST_F (EditorMouse, MetersWithoutSetterAreNotDraggedAndTheLaterOfTwoOverlappingWins)
{
    MarkLog second;
    appendMeter (*editor, second.meter (0.0f, 1.0f));
    // No setMark is given, and that alone makes a meter display-only.
    Editor::Meter plainMeter;
    plainMeter.value = [] { return 0.0f; };
    appendMeter (*editor, plainMeter);

    // The setter-less meter's zone changes neither the cursor nor anything else.
    const auto bar = editor->meters[2].bounds;
    editor->mouseMove (mouseAt (*editor, bar.getCentreX(), bar.getCentreY()));
    EXPECT_FALSE (editor->getMouseCursor() == juce::MouseCursor::UpDownResizeCursor);
    press (*editor, bar.getCentreX(), bar.getCentreY());
    EXPECT_EQ (editor->draggedMeter, -1);

    // Overlap the first two bars' zones (the configurer never does; the rule still holds).
    editor->meters[0].bounds = { 400, 66, 22, 128 };
    // The zones now cover x from 384 to 437 and from 404 to 457, so the press at 415 lies in both
    // and the higher index must take it.
    editor->meters[1].bounds = { 420, 66, 22, 128 };
    editor->mouseDown (mouseAt (*editor, 415, 130));
    EXPECT_EQ (editor->draggedMeter, 1);
    editor->mouseUp (mouseAt (*editor, 415, 130));
    EXPECT_TRUE (log.marks.empty());
    EXPECT_EQ (log.begins, 0);
    ASSERT_EQ (second.marks.size(), 1u);
    EXPECT_EQ (second.begins, 1);
    EXPECT_EQ (second.ends, 1);
}

TEST_F (EditorMouse, PressOnADimmedKnobOnlyUnlocksIt)
{
    auto dimmed = make ({ "?f1" });
    appendMeter (*dimmed, log.meter (-40.0f, -6.0f));
    auto& c = *dimmed->controls[0];
    // A drag zone under the knob must not start with the unlocking press.
    dimmed->meters[0].bounds = c.knob->getBounds();

    // Remembered to show that the unlocking press does not also change the parameter.
    const auto before = plain ("f1");
    press (*dimmed, 240, 110);
    EXPECT_FALSE (c.dimmed);
    expectAlpha (c.knob->getAlpha(), 1.0f);
    expectAlpha (c.label.getAlpha(), 1.0f);
    bool self = false, children = false;
    // Once the knob intercepts clicks again, JUCE delivers the next press to it directly instead
    // of to the editor.
    c.knob->getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self && children);
    EXPECT_FLOAT_EQ (plain ("f1"), before);
    EXPECT_TRUE (log.marks.empty());
    EXPECT_EQ (log.begins, 0);

    // A press beside the knob does not unlock it.
    auto other = make ({ "?f1" });
    // The knob covers x from 190 to 293, so 189 and 294 are the nearest misses on either side.
    press (*other, 189, 110);
    press (*other, 294, 110);
    EXPECT_TRUE (other->controls[0]->dimmed);
}

TEST_F (EditorMouse, PressOnAKnobWhoseSwitchIsOnOnlySwitchesItOff)
{
    // A value set beforehand, so that the check after the press can tell an untouched knob from a
    // reset one.
    setPlain ("f1", 3.0f);
    setPlain ("sw", 1.0f);
    auto switched = make ({ "f1>sw" });
    appendMeter (*switched, log.meter (-40.0f, -6.0f));
    auto& c = *switched->controls[0];
    // The meter's zone is laid under the knob to catch a press that does both things at once.
    switched->meters[0].bounds = c.knob->getBounds();
    expectAlpha (c.knob->getAlpha(), 0.35f);

    // The host must see the switch change as one complete gesture, so begins and ends are counted
    // on the parameter itself.
    GestureCounter gestures (*state.getParameter ("sw"));
    press (*switched, 240, 100);
    EXPECT_FLOAT_EQ (plain ("sw"), 0.0f);
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
    EXPECT_FLOAT_EQ (plain ("f1"), 3.0f);
    expectAlpha (c.knob->getAlpha(), 1.0f);
    EXPECT_TRUE (log.marks.empty());

    // With the switch off the press goes on to the meters as usual.
    press (*switched, 240, 100);
    EXPECT_FLOAT_EQ (plain ("sw"), 0.0f);
    // Exactly one mark in total: the first press was used up by the switch, and the second neither
    // turned the switch back on nor got lost.
    EXPECT_EQ (log.marks.size(), 1u);
}
} // namespace qx::test
