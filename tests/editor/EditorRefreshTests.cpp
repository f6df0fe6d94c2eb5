// The 30 Hz refresh cycle: main meter ballistics, what gets repainted, enable rules,
// small caption buttons, rings and button statuses with blinking alerts.

#include "EditorFixture.h"

#include <set>
#include <thread>
#include <vector>

namespace qx::test
{
namespace
{
    // Stands in for the editor's cached image so that every repaint request is recorded;
    // a repaint of the whole component is recorded as an empty rectangle.
    struct RepaintLog : public juce::CachedComponentImage
    {
        void paint (juce::Graphics&) override {}
        bool invalidateAll() override
        {
            // The empty rectangle keeps a full repaint distinguishable from a partial one that
            // happens to be large.
            areas.push_back ({});
            return true;
        }
        bool invalidate (const juce::Rectangle<int>& area) override
        {
            areas.push_back (area);
            return true;
        }
        void releaseResources() override {}

        std::vector<juce::Rectangle<int>> areas;
    };

    struct Refresh : public TinyFixture
    {
        void SetUp() override
        {
            editor = make ({ "f1", "t2" });
            // The getter reads the fixture's member, so a test only assigns value before the next
            // timerCallback().
            editor->meterValue = [this] { return value; };
        }

        // Starts recording repaints of the editor itself (children record nothing).
        RepaintLog& recordRepaints()
        {
            // The component takes ownership of the image and deletes it, so the reference returned
            // here is valid only while the editor keeps it.
            auto* log = new RepaintLog();
            editor->setCachedComponentImage (log);
            // JUCE drops repaint requests for invisible components, so without this nothing would
            // be recorded. Becoming visible requests a repaint itself, which is why the list is
            // cleared afterwards.
            editor->setVisible (true);
            log->areas.clear();
            return *log;
        }

        // Declared before the editor so that it outlives the getter that reads it.
        float value = 0.0f;
        std::unique_ptr<Editor> editor;
    };
} // namespace

TEST_F (Refresh, MainMeterAttacksAtOnceAndReleasesByFourFifths)
{
    // The steps build on each other, so their order matters: a higher input is taken at once, a
    // lower one lets the level fall to 0.8 of itself. 10 becomes 8 and then 6.4; after 12, the
    // input -5 gives 12 * 0.8 = 9.6.
    const std::pair<float, float> steps[] = { { 10.0f, 10.0f }, { 0.0f, 8.0f }, { 0.0f, 6.4f },
                                              { 12.0f, 12.0f }, { -5.0f, 9.6f } }; // negative counts as 0
    for (const auto& [input, expected] : steps)
    {
        value = input;
        editor->timerCallback();
        EXPECT_FLOAT_EQ (editor->meterLevel, expected) << input;
    }

    // With a scale the sign carries meaning, so negative values are kept, and falling from 3 to -4
    // takes a single tick.
    editor->meterScale = [] { return 6.0f; }; // bipolar follows its getter exactly
    for (const float v : { 3.0f, -4.0f, 0.5f })
    {
        value = v;
        editor->timerCallback();
        EXPECT_FLOAT_EQ (editor->meterLevel, v);
    }

    editor->meterHidden = true; // runs for a hidden meter too
    value = 2.0f;
    editor->timerCallback();
    EXPECT_FLOAT_EQ (editor->meterLevel, 2.0f);
}

TEST_F (Refresh, OnlyTheMainMeterAreaWithoutOtherMeters)
{
    auto& log = recordRepaints();
    // Equal to the processor's latency. Left at -1, the first tick would also request the header
    // and add an area to the list.
    editor->shownLatency = 0; // what the header shows already
    editor->timerCallback();
    editor->timerCallback();

    const auto m = editor->meterBounds;
    // The margin is 30 px at the sides and 22 px above and below, for what is drawn around the
    // bar. A bar at (422, 66, 22, 128) gives (392, 44, 82, 172). The area is cut to the editor
    // because JUCE clips requests in the same way.
    const auto area = juce::Rectangle<int> (m.getX() - 30, m.getY() - 22, m.getWidth() + 60, m.getHeight() + 44)
                          .getIntersection (editor->getLocalBounds());
    // Two ticks give two requests although the level stayed at 0: the meter area is not skipped
    // for being unchanged.
    EXPECT_EQ (log.areas, (std::vector<juce::Rectangle<int>> { area, area }));

    log.areas.clear();
    // A single knob meter is enough to switch from the partial repaint to a full one, and that
    // replaces the meter's request rather than adding to it.
    editor->knobMeters.push_back ({ "f1", [] { return 0.0f; }, 1.0f, 0.0f });
    editor->timerCallback();
    ASSERT_EQ (log.areas.size(), 1u);
    EXPECT_TRUE (log.areas[0].isEmpty()) << "the whole editor";
}

TEST_F (Refresh, HeaderRepaintedOncePerLatencyChange)
{
    auto& log = recordRepaints();
    const juce::Rectangle<int> header (0, 0, editor->getWidth(), 48);
    // Counts only exact matches of the header strip, because every tick also records the main
    // meter's area in the same list.
    const auto headerRepaints = [&log, header]
    { return std::count (log.areas.begin(), log.areas.end(), header); };

    processor.setLatencySamples (77);
    editor->timerCallback();
    EXPECT_EQ (headerRepaints(), 1);

    // The tick compares with the latency last painted, so the change counts as handled only after
    // a paint.
    paintOf (*editor); // the repaint happens and records 77
    editor->timerCallback();
    editor->timerCallback();
    EXPECT_EQ (headerRepaints(), 1);

    processor.setLatencySamples (1852);
    editor->timerCallback();
    EXPECT_EQ (headerRepaints(), 2);
}

TEST_F (Refresh, EnableRulesActOnlyWhenTheirConditionChanges)
{
    bool enabled = false;
    // The rule reads the local flag by reference, so the test changes its outcome without touching
    // the rule.
    editor->enableWhens.push_back ({ "f1", [&enabled] { return enabled; } });
    auto& control = *editor->controls[0];

    // The first tick has to apply the rule even though its condition has not changed since it was
    // added. Knob and caption are faded to different degrees.
    editor->timerCallback();
    EXPECT_FALSE (control.knob->isEnabled());
    expectAlpha (control.knob->getAlpha(), 0.3f);
    expectAlpha (control.label.getAlpha(), 0.45f);

    control.knob->setAlpha (0.7f); // someone else changes it; an unchanged rule leaves it
    editor->timerCallback();
    expectAlpha (control.knob->getAlpha(), 0.7f);

    // A real change of the condition overrides the 0.7 set from outside and restores full opacity.
    enabled = true;
    editor->timerCallback();
    EXPECT_TRUE (control.knob->isEnabled());
    expectAlpha (control.knob->getAlpha(), 1.0f);
    expectAlpha (control.label.getAlpha(), 1.0f);

    // A rule for a control without a knob touches nothing.
    editor->enableWhens.push_back ({ "t2", [] { return false; } });
    editor->timerCallback();
    EXPECT_TRUE (editor->controls[1]->button->isEnabled());
}

TEST_F (Refresh, CaptionTextsRingsAndMiniButtonsFollowTheirControls)
{
    auto& control = *editor->controls[0];
    editor->labelTexts.push_back ({ "f1", [] { return juce::String ("Drive 3 dB"); } });

    float ringValue = 2.0f;
    auto ring = std::make_unique<Editor::Ring>();
    ring->value = [&ringValue] { return ringValue; };
    ring->fullScale = 4.0f;
    // The ring is handed over together with a pointer to the control it follows; its position is
    // taken from that control's knob.
    editor->rings.push_back ({ std::move (ring), &control });

    // The length of the text decides width and side: one character gives an 18 px button by the
    // right end of the caption, a longer text a 32 px button to its left.
    for (const char* text : { "A", "Auto" })
    {
        auto button = std::make_unique<juce::TextButton> (text);
        editor->addAndMakeVisible (*button);
        editor->minis.push_back ({ std::move (button), nullptr, &control });
    }

    editor->timerCallback();
    EXPECT_EQ (control.label.getText(), "Drive 3 dB");

    auto& r = *editor->rings[0].ring;
    EXPECT_EQ (r.getBounds(), control.knob->getBounds().expanded (4));
    // 2 of a full scale of 4 is 0.5, reached in one tick. After the input drops to 0, the next
    // tick releases to 0.5 * 0.8 = 0.4.
    EXPECT_FLOAT_EQ (r.shown, 0.5f);
    ringValue = 0.0f;
    editor->timerCallback();
    EXPECT_FLOAT_EQ (r.shown, 0.4f);

    const auto l = control.label.getBounds();
    const auto first = editor->minis[0].button->getBounds();
    const auto second = editor->minis[1].button->getBounds();
    EXPECT_EQ (first.getWidth(), 18);
    EXPECT_EQ (second.getWidth(), 32);
    // The one-character button may reach into the caption's last 14 px but no further.
    EXPECT_GE (first.getX(), l.getRight() - 18 + 4);
    EXPECT_LE (second.getX(), l.getX() - 4);
    EXPECT_EQ (first.getY(), l.getY() + 2);
    EXPECT_EQ (first.getHeight(), 14);

    // The ring and the small buttons have no visibility setting of their own here; the tick copies
    // it from the control they belong to.
    control.knob->setVisible (false);
    control.label.setVisible (false);
    editor->timerCallback();
    EXPECT_FALSE (r.isVisible());
    EXPECT_FALSE (editor->minis[0].button->isVisible());
}

TEST_F (Refresh, AlertStatusBlinksAndRestoresTheButtonsColours)
{
    auto& button = *editor->controls[1]->button;
    // Read through lambdas because the colours are looked up again after every tick, while the two
    // originals below are snapshots.
    const auto body = [&button] { return button.findColour (juce::TextButton::buttonColourId); };
    const auto text = [&button] { return button.findColour (juce::TextButton::textColourOffId); };
    const auto originalBody = body();
    const auto originalText = text();

    juce::String status = "Listening 8 s";
    editor->buttonStatuses.push_back ({ "t2", [&status] { return status; }, false, false, false, {}, {} });

    editor->timerCallback();
    EXPECT_EQ (button.getButtonText(), "Listening 8 s");
    // Text is taken over on every status, but colours are touched only when an alert starts, runs
    // or ends.
    EXPECT_EQ (body(), originalBody); // no alert: nothing to apply

    // An alert alternates full and dim orange every 400 ms with the lit text colour.
    status = "!Clip";
    std::set<juce::uint32> seen;
    // 900 ms is longer than two phases of 400 ms, so both colours turn up no matter where in the
    // cycle the loop starts.
    const auto until = juce::Time::getMillisecondCounter() + 900;
    while (juce::Time::getMillisecondCounter() < until)
    {
        editor->timerCallback();
        seen.insert (body().getARGB());
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    EXPECT_EQ (button.getButtonText(), "Clip");
    // Comparing whole sets also rules out any third colour, such as the button's own showing
    // through between phases.
    EXPECT_EQ (seen, (std::set<juce::uint32> { Editor::alertColour (false).getARGB(), Editor::alertColour (true).getARGB() }));
    EXPECT_EQ (text(), button.findColour (juce::TextButton::textColourOnId));
    EXPECT_TRUE (sameColour (Editor::alertColour (false), juce::Colour (0xFFFF9F43), 1));

    // "!" alone blinks without changing the text.
    status = "!";
    editor->timerCallback();
    EXPECT_EQ (button.getButtonText(), "Clip");

    // The end of the alert restores the look, once.
    status = "Learn";
    // The text no longer starts with "!", and that is what ends the alert and brings back the
    // saved colours.
    editor->timerCallback();
    EXPECT_EQ (button.getButtonText(), "Learn");
    EXPECT_EQ (body(), originalBody);
    EXPECT_EQ (text(), originalText);
    EXPECT_EQ (button.findColour (juce::TextButton::buttonOnColourId), kCyan);

    // A colour set from outside after the alert must survive the next tick, which shows that
    // restoring is not repeated.
    button.setColour (juce::TextButton::buttonColourId, juce::Colours::red);
    editor->timerCallback();
    EXPECT_EQ (body(), juce::Colours::red);

    // An empty status leaves the text and counts as no alert.
    status = "";
    editor->timerCallback();
    EXPECT_EQ (button.getButtonText(), "Learn");
}
} // namespace qx::test
