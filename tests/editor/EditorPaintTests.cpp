// Painting: the header's latency note, the main meter, the vertical meters, section
// frames and the knob decorations, checked in the pixels paint() produces.

#include "EditorFixture.h"

namespace qx::test
{
namespace
{
    // Expected for alerts, the hold line and the negative half of a bipolar meter.
    const juce::Colour kOrangeAlert { 0xFFFF9F43 };

    // One knob; the main meter's bar is (318, 66, 22, 128).
    struct Painted : public TinyFixture
    {
        void SetUp() override
        {
            editor = make ({ "f1" });
            ASSERT_EQ (editor->meterBounds, juce::Rectangle<int> (318, 66, 22, 128));
        }

        // Paints the editor anew for each probe, so a field changed between two calls shows in the
        // second without a timer tick.
        juce::Colour at (int x, int y) { return paintOf (*editor).getPixelAt (x, y); }

        std::unique_ptr<Editor> editor;
    };

    // The value is captured by copy and never changes. On the default range, -30 is half of the
    // bar.
    Editor::Meter meter (float value, float lo = -60.0f, float hi = 0.0f)
    {
        Editor::Meter m;
        m.value = [value] { return value; };
        m.lo = lo;
        m.hi = hi;
        return m;
    }
} // namespace

TEST (EditorLatencyNote, TextFollowsSamplesAndRate)
{
    struct Case
    {
        int samples;
        double rate;
        const char* text;
    };
    // Below 10 ms the text has one decimal, from 10 ms on none. 479 samples are 9.98 ms and round
    // to "10.0", while 480 are exactly 10 ms and read "10". A rate of zero gives 0.0 ms, and a
    // negative count reads like zero.
    const Case cases[] = {
        { 0, 48000.0, "ZERO LATENCY" },  { -3, 48000.0, "ZERO LATENCY" },    { 77, 0.0, "LATENCY 0.0 ms" },
        { 77, 48000.0, "LATENCY 1.6 ms" }, { 479, 48000.0, "LATENCY 10.0 ms" }, { 480, 48000.0, "LATENCY 10 ms" },
        { 1852, 48000.0, "LATENCY 39 ms" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Editor::latencyNote (c.samples, c.rate), c.text) << c.samples << " at " << c.rate;
}

TEST_F (Painted, PaintRecordsTheLatencyItShows)
{
    // Before the first paint the field holds -1, which differs from a latency of 0, so "nothing
    // shown yet" can be told apart from "zero shown".
    EXPECT_EQ (editor->shownLatency, -1);
    processor.setLatencySamples (1852);
    paintOf (*editor);
    EXPECT_EQ (editor->shownLatency, 1852);
}

TEST_F (Painted, MainMeterBarHangsFromTopOrRisesFromBottom)
{
    // Set directly, past the timer's smoothing, since painting takes the level as it stands. Half
    // of the 128 px bar is 64, so the edge is at y = 130, with the probes 32 px to either side of
    // it.
    editor->meterLevel = 9.0f; // half of 18
    EXPECT_TRUE (sameColour (at (329, 98), kCyan));
    EXPECT_TRUE (sameColour (at (329, 162), kPanel));

    editor->meterFromBottom = true;
    EXPECT_TRUE (sameColour (at (329, 98), kPanel));
    EXPECT_TRUE (sameColour (at (329, 162), kCyan));

    // The bar still rises from the bottom here, so y = 70, 4 px below its top, is filled only if
    // the bar is practically full. For the empty case y = 190 is as close to the bottom.
    editor->meterLevel = 40.0f; // beyond full scale: a full bar
    EXPECT_TRUE (sameColour (at (329, 70), kCyan));
    editor->meterLevel = -4.0f; // below zero: empty
    EXPECT_TRUE (sameColour (at (329, 190), kPanel));
}

TEST_F (Painted, HoldLineFollowsTheBarsDirectionAboveAThreshold)
{
    float hold = 12.0f;
    // Captured by reference, so assigning to hold changes what the next paint reads.
    editor->meterHold = [&hold] { return hold; };
    editor->meterTickStep = 3.0f;
    // The three pixel columns just right of the bar. The hold line sticks out into them, and
    // without a line they are bare background, which makes its absence testable.
    const juce::Rectangle<int> rightOfBar (340, 66, 3, 128);

    EXPECT_TRUE (sameColour (at (341, 151), kOrangeAlert)); // 66 + 12/18 of 128
    EXPECT_GT (inkIn (paintOf (*editor), rightOfBar, kBg), 0);

    editor->meterFromBottom = true;
    EXPECT_TRUE (sameColour (at (341, 108), kOrangeAlert)); // 194 - 12/18 of 128

    // Just above zero but under the threshold, so no line may be drawn at all.
    hold = 0.05f;
    EXPECT_EQ (inkIn (paintOf (*editor), rightOfBar, kBg), 0);
}

TEST_F (Painted, BipolarMainMeterGrowsUpOrDownFromTheMiddle)
{
    // Having a scale getter is what makes the meter bipolar: zero moves to the middle of the bar,
    // y = 130, positive levels fill upwards in cyan and negative ones downwards in orange.
    editor->meterScale = [] { return 12.0f; };

    editor->meterLevel = 6.0f;
    EXPECT_TRUE (sameColour (at (329, 110), kCyan));
    EXPECT_TRUE (sameColour (at (329, 140), kPanel));
    // x = 315 is 3 px left of the bar, where only a mark wider than the bar can reach.
    EXPECT_TRUE (sameColour (at (315, 129), kCream)); // centre mark, wider than the bar

    editor->meterLevel = -6.0f;
    EXPECT_TRUE (sameColour (at (329, 110), kPanel));
    EXPECT_TRUE (sameColour (at (329, 150), kOrangeAlert));
}

TEST_F (Painted, VerticalMeterBar)
{
    struct Case
    {
        const char* name;
        float value;
        bool fromTop, alert;
        juce::Colour upper, lower; // at a quarter and three quarters of the bar's height
    };
    const Case cases[] = {
        { "half from the bottom", -30.0f, false, false, kPanel, kCyan },
        { "half from the top", -30.0f, true, false, kCyan, kPanel },
        { "below lo is empty", -80.0f, false, false, kPanel, kPanel },
        { "above hi is full", 6.0f, false, false, kCyan, kCyan },
        { "alert turns it orange", -30.0f, false, true, kPanel, kOrangeAlert },
    };

    for (const auto& c : cases)
    {
        // A fresh editor for every case, since appended meters would pile up and shift the
        // expected bar.
        auto e = make ({ "f1" });
        auto m = meter (c.value);
        m.fromTop = c.fromTop;
        // alert is left unset otherwise, so the remaining cases also cover a meter without that
        // callback.
        if (c.alert)
            m.alert = [] { return true; };
        appendMeter (*e, std::move (m));
        // The probes at x = 402 are the middle of this bar, so they mean nothing if it lies
        // elsewhere.
        ASSERT_EQ (e->meters[0].bounds, juce::Rectangle<int> (391, 66, 22, 128));

        const auto image = paintOf (*e);
        EXPECT_TRUE (sameColour (image.getPixelAt (402, 98), c.upper)) << c.name;
        EXPECT_TRUE (sameColour (image.getPixelAt (402, 162), c.lower)) << c.name;
    }
}

TEST_F (Painted, VerticalMeterMarkIsTallerAndWiderWhenDraggable)
{
    for (const bool draggable : { false, true })
    {
        for (const bool fromTop : { false, true })
        {
            auto e = make ({ "f1" });
            // The value sits at lo, which leaves the bar empty and the mark as the thing to look
            // for.
            auto m = meter (-60.0f);
            // -15 on -60..0 is 0.75, and 194 - 0.75 * 128 = 98. Turning the bar round with fromTop
            // must not mirror the mark.
            m.mark = [] { return -15.0f; }; // three quarters up: y = 98, always from the bottom
            m.fromTop = fromTop;
            // An empty setter is enough: its presence, not its effect, selects the larger mark.
            if (draggable)
                m.setMark = [] (float) {};
            appendMeter (*e, std::move (m));

            const auto image = paintOf (*e);
            const auto what = juce::String (draggable ? "draggable" : "fixed") + (fromTop ? " from top" : "");
            // Comparing with draggable checks both directions, the wide mark where it belongs and
            // its absence on a fixed meter.
            EXPECT_EQ (sameColour (image.getPixelAt (384, 97), kCream), draggable) << what;     // 9 px beside the bar
            EXPECT_TRUE (sameColour (image.getPixelAt (388, 98), kCream)) << what;              // 5 px beside it
            EXPECT_EQ (sameColour (image.getPixelAt (388, 96), kCream), draggable) << what;     // 4 px tall, not 2
        }
    }
}

TEST_F (Painted, VerticalMeterTextsSplitAtTheFirstNewline)
{
    struct Case
    {
        const char* text;
        const char* name;
        bool above, below;
    };
    const Case cases[] = {
        { "-3.0", "Out", true, true },   // value above, name below
        { "-3.0", "", true, false },     // no name: nothing below
        { "-3.0\nLUFS", "", true, true }, // the text brings its caption
        { "\nLUFS", "Out", false, true },
    };

    for (const auto& c : cases)
    {
        auto e = make ({ "f1" });
        auto m = meter (-30.0f);
        m.name = c.name;
        // The string is copied into the callback, which therefore does not depend on the case
        // table.
        m.text = [s = juce::String (c.text)] { return s; };
        appendMeter (*e, std::move (m));

        const auto image = paintOf (*e);
        // Both strips are 74 px wide and centred on the bar at x = 402, one ending 2 px above it
        // and the other starting 2 px below. Only the presence of ink is checked, so the test does
        // not depend on the font.
        EXPECT_EQ (inkIn (image, { 365, 48, 74, 16 }, kBg) > 0, c.above) << juce::String (c.text).quoted();
        EXPECT_EQ (inkIn (image, { 365, 196, 74, 16 }, kBg) > 0, c.below) << juce::String (c.text).quoted();
    }
}

TEST_F (Painted, FramesAreNotchedOnlyAroundAKnobFollowedByButtons)
{
    struct Case
    {
        juce::StringArray items;
        bool notched;
    };
    // "[" opens a frame on its item and "]" closes it. The notch needs a knob first and, after it,
    // controls that all have a button; one plain knob among the followers is enough to lose it.
    const Case cases[] = {
        { { "[f1", "t2", "sw]" }, true },
        { { "[f1", "t2", "f2]" }, false }, // a follower without a button
        { { "[t2", "sw]" }, false },       // no knob first
        { { "[f1]", "t2" }, false },       // a single control
    };

    for (const auto& c : cases)
    {
        auto e = make (c.items);
        ASSERT_EQ (e->frames.size(), 1u);
        // A frame is stored as the indices of its first and last control, both included.
        const auto [first, last] = e->frames[0];
        EXPECT_EQ (e->frameIsNotched (first, last), c.notched) << c.items.joinIntoString (" ");
    }

    // The notched outline: full height around the knob column (x 193..286), a band from
    // 72 to 144 around the buttons up to the right edge at 499.
    auto e = make ({ "[f1", "t2", "sw]" });
    // The points at x = 450 lie in the third column: y = 100 is inside the band, while 55 and 170
    // are above and below it.
    const auto notched = e->framePath (0, 2);
    EXPECT_TRUE (notched.contains (250.0f, 170.0f));
    EXPECT_TRUE (notched.contains (450.0f, 100.0f));
    EXPECT_FALSE (notched.contains (450.0f, 55.0f));
    EXPECT_FALSE (notched.contains (450.0f, 170.0f));

    // Same three cells, but the last is a knob, so the points above and below the band now belong
    // to the frame.
    auto plain = make ({ "[f1", "t2", "f2]" });
    const auto rounded = plain->framePath (0, 2);
    EXPECT_TRUE (rounded.contains (450.0f, 55.0f));
    EXPECT_TRUE (rounded.contains (450.0f, 170.0f));
    EXPECT_FALSE (rounded.contains (194.0f, 48.0f)); // the rounded corner
}

TEST_F (Painted, KnobDecorationsOnlyForVisibleKnobs)
{
    auto e = make ({ "f1", "f2" });
    // The last field of each entry is the smoothed value and starts at 0, so the numbers checked
    // below come from painting.
    e->knobMeters.push_back ({ "f1", [] { return 0.5f; }, 1.0f, 0.0f });
    e->knobThresholds.push_back ({ "f1", [] { return 0.7f; }, 0.0f });
    e->knobLevels.push_back ({ "f1", [] { return 5.0f; }, 0.0f });
    // No control has this id. The entry must be skipped without an error, and its shown value
    // stays 0.
    e->knobMeters.push_back ({ "nothing", [] { return 1.0f; }, 1.0f, 0.0f });

    auto* knob1 = e->controls[0]->knob.get();
    auto* knob2 = e->controls[1]->knob.get();
    // The decorations are painted on a transparent image without the knobs, so every pixel with
    // ink comes from them.
    const auto transparent = juce::Colours::transparentBlack;

    auto image = paintOverChildrenOf (*e);
    EXPECT_GT (inkIn (image, knob1->getBounds(), transparent), 100);
    EXPECT_EQ (inkIn (image, knob2->getBounds(), transparent), 0);
    EXPECT_FLOAT_EQ (e->knobMeters[0].shown, 0.5f);
    EXPECT_FLOAT_EQ (e->knobThresholds[0].shown, 0.7f);
    // Levels are turned into a position on the knob's own range: (5 + 10) / 20 = 0.75.
    EXPECT_FLOAT_EQ (e->knobLevels[0].shown, 0.75f); // 5 on -10..10
    EXPECT_FLOAT_EQ (e->knobMeters[1].shown, 0.0f);

    // Hidden: nothing drawn and nothing smoothed.
    knob1->setVisible (false);
    // The input drops while the knob is hidden; if smoothing went on, shown would already fall
    // here.
    e->knobMeters[0].value = [] { return 0.0f; };
    image = paintOverChildrenOf (*e);
    EXPECT_EQ (inkIn (image, e->getLocalBounds(), transparent), 0);
    EXPECT_FLOAT_EQ (e->knobMeters[0].shown, 0.5f);

    // Visible again: the meter releases by 0.8 per paint.
    knob1->setVisible (true);
    paintOverChildrenOf (*e);
    // The input is 0 by now, so this paint makes the first release step, 0.5 * 0.8 = 0.4.
    EXPECT_FLOAT_EQ (e->knobMeters[0].shown, 0.4f);
}
} // namespace qx::test
