// The limiter's editor as the host gets it: the scaled wrapper and its size file, the
// panel's meters, hold and learn status, the loudness target handle, and the graph.

#include "EditorFixture.h"
#include "LimiterEditor.h"
#include "ProcessorFixture.h"
#include "ScaledEditor.h"

#include <cmath>
#include <thread>

namespace qx::test
{
namespace
{
    // Laid over kPanel at alpha 0xD9, about 85 %, this gives the colour that the graph tests look
    // for in a picture.
    const juce::Colour kAccentOrange { 0xFFFF9F43 };

    // The graph painted into a picture at a scale: 1 lays its areas directly, any other
    // scale fills them as paths.
    juce::Image paintGraphAt (LimiterGraph& graph, float scale)
    {
        // The image starts transparent. At scale 2 the 1244 x 190 graph gets 2488 x 380 pixels, so
        // pixel (x, y) at scale 1 becomes the four from (2x, 2y) to (2x + 1, 2y + 1).
        juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) graph.getWidth() * scale),
                           juce::roundToInt ((float) graph.getHeight() * scale), true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        graph.paint (g);
        return image;
    }

    // Gets its editor through createEditor(), then keeps plain pointers to the two layers inside
    // the wrapper. No message loop runs unless a test runs one, so tests call timerCallback()
    // themselves. Tests that process audio must also call prepareToPlay first, as SetUp only sets
    // the rate and block size.
    struct LimiterEditorFixture : public ::testing::Test
    {
        void SetUp() override
        {
            // Must come before open(): a new wrapper starts at the stored size, so a leftover file
            // would change the sizes the tests expect.
            uiScaleFile().deleteFile();
            processor.setRateAndBufferSizeDetails (48000.0, 512);
            open();
        }

        void TearDown() override { uiScaleFile().deleteFile(); }

        // A test may call this again to get a fresh editor on the same processor. That replaces
        // limiter and panel, so references taken from the old panel are dead afterwards.
        void open()
        {
            // Destroys the old editor before createEditor() runs, so two editors never share the
            // processor.
            wrapper.reset();
            wrapper.reset (dynamic_cast<ScaledEditor*> (processor.createEditor()));
            ASSERT_NE (wrapper, nullptr);
            limiter = dynamic_cast<LimiterEditor*> (wrapper->inner.get());
            ASSERT_NE (limiter, nullptr);
            panel = limiter->editor.get();
        }

        // Returns a reference into panel->meters, so an unknown name throws, which fails the test,
        // rather than giving a null to check.
        Editor::Meter& meter (const char* name)
        {
            for (auto& m : panel->meters)
                if (m.name == name)
                    return m;
            throw std::runtime_error ("no meter");
        }

        juce::TextButton& learnButton()
        {
            for (auto* c : panel->controls)
                if (c->id == "learn")
                    return *c->button;
            throw std::runtime_error ("no learn button");
        }

        // Declared before wrapper so that it is destroyed after it: the editor uses the processor
        // for as long as it lives.
        LimiterProcessor processor;
        std::unique_ptr<ScaledEditor> wrapper;
        LimiterEditor* limiter = nullptr;
        Editor* panel = nullptr;
    };
} // namespace

TEST_F (LimiterEditorFixture, SizesOfPanelEditorAndWrapper)
{
    // The panel alone, before its two meters.
    auto bare = std::make_unique<Editor> (processor, processor.parameters,
                                          juce::StringArray { "!bypass", "gain", "ceil", "rel", "~mode", "tp", "dither", "target", "learn" },
                                          "Limiter", "GR", [] { return 0.0f; }, 18.0f, nullptr);
    EXPECT_EQ (bare->getBounds(), juce::Rectangle<int> (0, 0, 1092, 220));

    // The two meters add 152 pixels to the bare panel: 1092 + 152 = 1244. The graph below has the
    // same width, and its 190 pixels make the editor 220 + 190 = 410 high.
    EXPECT_EQ (panel->getBounds(), juce::Rectangle<int> (0, 0, 1244, 220));
    EXPECT_EQ (limiter->getBounds(), juce::Rectangle<int> (0, 0, 1244, 410));
    EXPECT_EQ (limiter->graph.getBounds(), juce::Rectangle<int> (0, 220, 1244, 190));
    EXPECT_EQ (panel->meterTickStep, 3.0f);
    ASSERT_EQ (panel->meters.size(), 2u);
    EXPECT_EQ (panel->meters[0].name, "Out");
    EXPECT_EQ (panel->meters[1].name, "LUFS");
    EXPECT_TRUE (limiter->graph.isTimerRunning());
}

TEST_F (LimiterEditorFixture, SizeButtonCyclesThreeScalesAndRemembersTheChoice)
{
    struct Step
    {
        int width, height;
        const char* text;
        // Expected content of the size file; nullptr means that no file may exist yet.
        const char* file;
    };
    // The wrapper adds 26 unscaled pixels above the editor. Halves round to the even number: 410 x
    // 0.85 = 348.5 gives 348 + 26 = 374, and 410 x 0.75 = 307.5 gives 308 + 26 = 334.
    const Step steps[] = { { 1244, 436, "100%", nullptr }, { 1057, 374, "85%", "85" }, { 933, 334, "75%", "75" }, { 1244, 436, "100%", "100" } };

    for (size_t i = 0; i < std::size (steps); ++i)
    {
        const auto& s = steps[i];
        // The first step looks at the editor as opened; the other three each follow one click, the
        // last of which wraps round to 100 %.
        if (i > 0)
            click (wrapper->sizeButton);

        EXPECT_EQ (wrapper->getWidth(), s.width) << s.text;
        EXPECT_EQ (wrapper->getHeight(), s.height) << s.text;
        EXPECT_EQ (wrapper->sizeButton.getButtonText(), s.text);
        // The button is not scaled: it stays 44 x 18 and ends 6 pixels from the wrapper's right
        // edge at each size.
        EXPECT_EQ (wrapper->sizeButton.getBounds(), juce::Rectangle<int> (s.width - 50, 4, 44, 18));
        if (s.file != nullptr)
            EXPECT_EQ (uiScaleFile().loadFileAsString(), s.file);
        else
            EXPECT_FALSE (uiScaleFile().exists());
    }

    // A new editor starts at the stored size; the inner editor keeps its own coordinates.
    uiScaleFile().replaceWithText ("75");
    // The file is written first because the scale is read while the editor is made.
    open();
    EXPECT_EQ (wrapper->getBounds(), juce::Rectangle<int> (0, 0, 933, 334));
    EXPECT_EQ (limiter->getBounds(), juce::Rectangle<int> (0, 0, 1244, 410));
    // Going inwards undoes the scale: x is 300 / 0.75 = 400, while y first loses the 26 pixels
    // above the editor.
    const auto atPanel = limiter->getLocalPoint (wrapper.get(), juce::Point<float> (300.0f, 176.0f));
    EXPECT_FLOAT_EQ (atPanel.x, 400.0f);
    EXPECT_FLOAT_EQ (atPanel.y, 200.0f); // (176 - 26) / 0.75

    // The wrapper follows the wrapped editor's own size changes at its scale.
    limiter->setSize (1000, 400);
    // 1000 x 0.75 = 750 wide, and 400 x 0.75 + 26 = 326 high.
    EXPECT_EQ (wrapper->getBounds(), juce::Rectangle<int> (0, 0, 750, 326));
}

TEST (UiScaleFile, ReadingRuleAndLocation)
{
    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-scale", "");
    ASSERT_TRUE (dir.createDirectory());
    const auto file = dir.getChildFile ("window-size.txt");

    // Leading space and whatever follows the whole number are ignored, so "85.9" counts as 85. A
    // number that is not one of the three sizes, such as 90 or -75, gives full size, as does text
    // without a number.
    const std::pair<const char*, float> cases[] = { { " 85\n", 0.85f }, { "85.9", 0.85f }, { "090", 1.0f }, { "", 1.0f },
                                                    { "75", 0.75f },    { "100", 1.0f },   { "abc", 1.0f }, { "-75", 1.0f } };
    for (const auto& [text, scale] : cases)
    {
        file.replaceWithText (text);
        EXPECT_EQ (readUiScale (file), scale) << juce::String (text).quoted();
    }
    file.deleteFile();
    EXPECT_EQ (readUiScale (file), 1.0f) << "missing file";

    // Per-user settings folder: $XDG_CONFIG_HOME, else ~/.config.
    const auto savedXdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    ::setenv ("XDG_CONFIG_HOME", dir.getFullPathName().toRawUTF8(), 1);
    // The variable is looked up at each call: the path changes as soon as the variable does,
    // within one process.
    EXPECT_EQ (uiScaleFile(), dir.getChildFile ("Quillonwick/window-size.txt"));
    ::unsetenv ("XDG_CONFIG_HOME");
    EXPECT_EQ (uiScaleFile(), juce::File ("~/.config/Quillonwick/window-size.txt"));
    ::setenv ("XDG_CONFIG_HOME", savedXdg.toRawUTF8(), 1);
    dir.deleteRecursively();
}

TEST_F (LimiterEditorFixture, HoldKeepsAPeakALittleOverTwoSecondsAndTextAgreesWithLine)
{
    processor.grDb = 6.0f;
    // This call is also what starts the hold: the getters take in grDb when they are read, so
    // without it the 6 dB would never be seen and the next lines would find 1.5.
    EXPECT_EQ (panel->meterText(), "-6.0 dB");
    processor.grDb = 1.5f;
    EXPECT_EQ (panel->meterHold(), 6.0f);
    EXPECT_EQ (panel->meterText(), "-6.0 dB");

    // A deeper reduction is taken at once by either getter, and both show it.
    processor.grDb = 7.25f;
    // Here meterHold() takes the new peak and meterText() shows it below, which proves that both
    // share one held value. 7.25 is exact in binary and prints as 7.2, the even digit.
    EXPECT_EQ (panel->meterHold(), 7.25f);
    processor.grDb = 2.0f;
    EXPECT_EQ (panel->meterText(), "-7.2 dB");

    // The two sleeps add up to at least 2100 ms since the peak was taken. The reading between them
    // must not restart the hold, or the last two checks would still find 7.25.
    std::this_thread::sleep_for (std::chrono::milliseconds (1800));
    EXPECT_EQ (panel->meterText(), "-7.2 dB");
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (panel->meterText(), "-2.0 dB");
    EXPECT_EQ (panel->meterHold(), 2.0f);

    // The main meter itself follows grDb through the refresh cycle.
    processor.grDb = 4.0f;
    // meterLevel is a stored copy that changes on the timer callback, unlike the hold and the
    // text, which are worked out when asked for.
    panel->timerCallback();
    EXPECT_FLOAT_EQ (panel->meterLevel, 4.0f);
}

TEST_F (LimiterEditorFixture, OutAndLufsMetersAndTheirMarks)
{
    auto& out = meter ("Out");
    auto& lufs = meter ("LUFS");
    EXPECT_EQ (out.lo, -24.0f);
    EXPECT_EQ (out.hi, 0.0f);
    EXPECT_EQ (lufs.lo, -40.0f);
    EXPECT_EQ (lufs.hi, -6.0f);
    // Without a setter the ceiling mark can't be dragged; it only shows the parameter.
    EXPECT_FALSE (out.setMark);
    EXPECT_NEAR (out.mark(), -0.3f, 1.0e-5f);
    EXPECT_FLOAT_EQ (lufs.mark(), -16.0f);

    // The marks read their parameters at each call, so no timer callback is needed before the
    // checks.
    qxtest::setPlain (processor, "ceil", -2.0f);
    qxtest::setPlain (processor, "target", -9.0f);
    EXPECT_FLOAT_EQ (out.mark(), -2.0f);
    EXPECT_FLOAT_EQ (lufs.mark(), -9.0f);

    processor.truePeakDb = -0.34f;
    processor.loudnessLufs = -14.25f;
    // -0.34 rounds to -0.3. -14.25 lies exactly half way and goes to the even digit, -14.2.
    EXPECT_EQ (out.text(), "-0.3 dBTP");
    EXPECT_EQ (lufs.text(), "-14.2 LUFS");
}

TEST_F (LimiterEditorFixture, SilenceReadsMinus100DbtpAndAbout120Lufs)
{
    processor.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> silence (2, 48000 * 3);
    silence.clear();
    qxtest::processInBlocks (processor, silence, 512);

    EXPECT_EQ (meter ("Out").text(), "-100.0 dBTP");
    EXPECT_EQ (meter ("LUFS").text(), "-120.7 LUFS");

    const auto image = paintOf (*panel);
    const auto bar = meter ("Out").bounds;
    // The top quarter is left out because the ceiling mark lies there: -0.3 on a scale from -24 to
    // 0 is just over 1 % of the way down. What remains must be bare panel colour.
    EXPECT_EQ (inkIn (image, bar.withTrimmedTop (bar.getHeight() / 4).withTrimmedBottom (4), kPanel), 0) << "an empty bar";
}

TEST_F (LimiterEditorFixture, DraggingTheTargetMarkIsOneGestureOfSnappedClampedValues)
{
    auto* target = processor.parameters.getParameter ("target");
    // Has to listen before the mouse goes down, since the press already begins the gesture.
    GestureCounter gestures (*target);
    const auto bar = meter ("LUFS").bounds;
    const int x = bar.getCentreX();

    std::vector<float> values;
    panel->mouseDown (mouseAt (*panel, x, bar.getCentreY()));
    // The press alone moves the target to the mouse, so values[0] is the bar's centre. The three
    // drags follow as values[1] inside the bar, values[2] above it and values[3] below it.
    values.push_back (qxtest::plainOf (processor, "target"));
    for (const int y : { bar.getY() + 37, bar.getY() - 5, bar.getBottom() + 5 })
    {
        panel->mouseDrag (mouseAt (*panel, x, y));
        values.push_back (qxtest::plainOf (processor, "target"));
    }
    panel->mouseUp (mouseAt (*panel, x, bar.getBottom() + 5));

    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);
    for (const float v : values)
    {
        EXPECT_GE (v, -30.0f);
        EXPECT_LE (v, -6.0f);
        // Ten times a value on the 0.1 grid is a whole number, up to float error.
        EXPECT_NEAR (v * 10.0f, std::round (v * 10.0f), 1.0e-3f) << v;
    }
    EXPECT_FLOAT_EQ (values[2], -6.0f);  // above the bar: the top of the range
    // The bar reaches down to -40, but the parameter stops at -30, so the bar's bottom end can't
    // be set.
    EXPECT_FLOAT_EQ (values[3], -30.0f); // below it: clamped by the parameter
}

TEST_F (LimiterEditorFixture, LearnButtonCountsDownThenCalculatesThenReadsLearn)
{
    processor.prepareToPlay (48000.0, 512);
    auto audio = qxtest::programme (48000.0, 48000 * 10, 0.5f);
    qxtest::setPlain (processor, "learn", 1.0f);

    std::vector<juce::String> seen;
    // Refreshes the panel and notes the button's text only when it has changed, so that seen holds
    // the order of the texts and not how long each one stayed.
    const auto look = [&]
    {
        panel->timerCallback();
        const auto text = learnButton().getButtonText();
        if (seen.empty() || seen.back() != text)
            seen.push_back (text);
    };

    juce::MidiBuffer midi;
    // Ten seconds make 937 whole blocks, more than the eight seconds of listening need; the half
    // block left at the end is not played.
    for (int start = 0; start + 512 <= audio.getNumSamples(); start += 512)
    {
        // This block points into audio's own samples, so the processor works in place and nothing
        // is copied.
        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), 2, start, 512);
        processor.processBlock (block, midi);
        look();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    // The result may come after the last block, so messages are run for up to 400 x 5 ms, about
    // two seconds, until the button reads "Learn" again.
    for (int i = 0; i < 400 && seen.back() != "Learn"; ++i)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        look();
    }

    // The comparison is exact: a skipped second, a "Listening 0 s" or a return to an earlier text
    // would fail it.
    const std::vector<juce::String> expected { "Listening 8 s", "Listening 7 s", "Listening 6 s", "Listening 5 s", "Listening 4 s",
                                               "Listening 3 s", "Listening 2 s", "Listening 1 s", "Calculating", "Learn" };
    EXPECT_EQ (seen, expected);
    EXPECT_FALSE (learnButton().getButtonText().startsWith ("!"));
}

TEST (LimiterGraphGeometry, PlotScalesAndPoints)
{
    struct Case
    {
        float w, h;
        juce::Rectangle<float> plot;
        int points;
    };
    // The plot leaves 88 pixels of the width and 20 of the height for margins, and never goes
    // below zero. Points are 1.5 pixels apart: 1156 / 1.5 = 770.7 gives 770. At 1512 there would
    // be 1008, but 960 is the limit.
    const Case cases[] = {
        { 1244.0f, 190.0f, { 42.0f, 10.0f, 1156.0f, 170.0f }, 770 },
        { 89.0f, 190.0f, { 42.0f, 10.0f, 1.0f, 170.0f }, 0 },       // narrower than 1.5 pixels: no points
        { 1600.0f, 190.0f, { 42.0f, 10.0f, 1512.0f, 170.0f }, 960 }, // wider than 1440: 8 s only
        { 40.0f, 10.0f, { 42.0f, 10.0f, 0.0f, 0.0f }, 0 },
    };
    for (const auto& c : cases)
    {
        const auto geo = LimiterGraph::geometryFor (c.w, c.h);
        EXPECT_EQ (geo.plot, c.plot) << c.w;
        EXPECT_EQ (geo.points, c.points) << c.w;
        // The plot's height spans 36 dB, from +6 at the top to -30 at the bottom, so 170 pixels
        // give about 4.72 per dB.
        EXPECT_FLOAT_EQ (geo.k, c.plot.getHeight() / 36.0f);
    }

    const auto geo = LimiterGraph::geometryFor (1244.0f, 190.0f);
    // +12 is above the scale and stops at the top edge, just as -31 stops at the bottom edge, 10 +
    // 170 = 180.
    EXPECT_FLOAT_EQ (geo.levelY (12.0f), 10.0f);
    EXPECT_FLOAT_EQ (geo.levelY (0.0f), 10.0f + 6.0f * geo.k);
    EXPECT_FLOAT_EQ (geo.levelY (-30.0f), 10.0f + 36.0f * geo.k);
    EXPECT_FLOAT_EQ (geo.levelY (-31.0f), 180.0f);
    EXPECT_FLOAT_EQ (geo.reductionY (0.0f), 10.0f);
    EXPECT_FLOAT_EQ (geo.reductionY (6.0f), geo.levelY (0.0f)); // shared pixels per dB
    EXPECT_FLOAT_EQ (geo.reductionY (40.0f), 95.0f);             // the plot's middle
    // Point 0 is the newest and sits on the right edge, 42 + 1156 = 1198; the oldest of the 770
    // lands at 44.5, still inside the plot.
    EXPECT_FLOAT_EQ (geo.pointX (769), 1198.0f - 1.5f * 769.0f);

    for (const auto& [latency, offset] : std::vector<std::pair<int, int>> { { -3, 0 }, { 0, 0 }, { 5, 5 }, { 60, 60 }, { 61, 60 } })
        EXPECT_EQ (LimiterGraph::latencyOffset (latency), offset);
    EXPECT_EQ (LimiterGraph::levelOf (1.0e-5f), -100.0f);
    EXPECT_NEAR (LimiterGraph::levelOf (0.5f), -6.0206f, 1.0e-4f);
}

TEST_F (LimiterEditorFixture, GraphDrawsTheHistory)
{
    auto& graph = limiter->graph;
    const auto geo = LimiterGraph::geometryFor (1244.0f, 190.0f);
    const auto paintGraph = [&graph]
    {
        juce::Image image (juce::Image::ARGB, graph.getWidth(), graph.getHeight(), true);
        juce::Graphics g (image);
        graph.paint (g);
        return image;
    };
    // Counts the pixels that show orange over the panel colour. The wide tolerance of 40 still
    // accepts pixels that a faint line crosses.
    const auto orangeIn = [] (const juce::Image& image, juce::Rectangle<int> area)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += sameColour (image.getPixelAt (x, y), kPanel.overlaidWith (kAccentOrange.withAlpha ((juce::uint8) 0xD9)), 40) ? 1 : 0;
        return n;
    };
    const juce::Rectangle<int> plot (44, 12, 1144, 166); // left of the orange reduction ticks

    // Silence: flat areas on the bottom edge, no orange, the reduction line on the top edge.
    auto image = paintGraph();
    EXPECT_EQ (orangeIn (image, plot), 0);
    // No reduction puts the line at y 10, the top of the plot; three rows further down only the
    // panel shows.
    EXPECT_GT (image.getPixelAt (600, 10).getBrightness(), 0.6f);
    EXPECT_TRUE (sameColour (image.getPixelAt (600, 13), kPanel, 2));
    EXPECT_TRUE (sameColour (image.getPixelAt (600, 120), kPanel, 2));

    // Input at 0 dB for the newest 100 points, read 5 entries further back than the output.
    processor.historyPos = 200;
    processor.historyLatency = 5;
    for (int back = 0; back < 100; ++back)
        processor.historyIn[(size_t) (200 - 1 - 5 - back)] = 1.0f;
    image = paintGraph();
    const int newest = juce::roundToInt (geo.pointX (10));
    // Point 102 is chosen to catch a missing shift: read without the 5 entries, the filled input
    // would cover points 5 to 104 and turn it orange.
    const int older = juce::roundToInt (geo.pointX (102));
    // The strip holds 2 x 100 = 200 pixels and starts below the 0 dB line at y 38, so nearly all
    // of it should be orange.
    EXPECT_GT (orangeIn (image, { newest - 1, 60, 2, 100 }), 150);
    EXPECT_EQ (orangeIn (image, { older - 1, 60, 2, 100 }), 0);

    // The output at the same level hides the orange it covers.
    for (int back = 0; back < 100; ++back)
        processor.historyOut[(size_t) (200 - 1 - back)] = 1.0f;
    image = paintGraph();
    EXPECT_EQ (orangeIn (image, { newest - 1, 60, 2, 100 }), 0);

    // The ceiling line, the brightest row over an empty plot, follows `ceil`.
    std::fill (processor.historyIn.begin(), processor.historyIn.end(), 0.0f);
    std::fill (processor.historyOut.begin(), processor.historyOut.end(), 0.0f);
    for (const float ceiling : { -6.0f, -12.0f })
    {
        qxtest::setPlain (processor, "ceil", ceiling);
        image = paintGraph();
        int brightest = 0;
        // Starts below the bright reduction line at y 10, which would otherwise win. The ceiling
        // is expected near y 67 for -6 dB and y 95 for -12 dB.
        for (int y = 40; y < 170; ++y)
            if (image.getPixelAt (300, y).getBrightness() > image.getPixelAt (300, brightest).getBrightness())
                brightest = y;
        EXPECT_NEAR ((float) brightest, geo.levelY (ceiling), 1.0f) << ceiling;
    }
}
TEST_F (LimiterEditorFixture, GraphLaidDirectlyMatchesItsPathsWhenScaled)
{
    // At the screen's pixel size the areas are laid into the picture; scaled, they are
    // filled as paths. Both must show the same picture.
    auto& graph = limiter->graph;
    const auto geo = LimiterGraph::geometryFor (1244.0f, 190.0f);
    processor.historyPos = 300;
    processor.historyLatency = 0;
    for (int back = 0; back < 200; ++back)
    {
        // In the newer half the input is above the output, so orange shows between them. In the
        // older half the output is the higher one and covers the input.
        processor.historyIn[(size_t) (300 - 1 - back)] = back < 100 ? 1.0f : 0.25f;  // 0 dB, then -12 dB
        processor.historyOut[(size_t) (300 - 1 - back)] = back < 100 ? 0.25f : 0.5f; // -12 dB, then -6 dB
    }

    const auto direct = paintGraphAt (graph, 1.0f);
    const auto scaled = paintGraphAt (graph, 2.0f);

    // Two points in each half, and one at 400, beyond the 200 filled entries, where the plot is
    // empty.
    const float xs[] = { geo.pointX (20), geo.pointX (60), geo.pointX (140), geo.pointX (180), geo.pointX (400) };
    // The rows 4 pixels below a level keep off its edge, where the two ways of drawing may blend
    // differently.
    const float ys[] = { 13.0f, geo.levelY (0.0f) + 4.0f, geo.levelY (-6.0f) + 4.0f, geo.levelY (-12.0f) + 4.0f, 100.0f, 170.0f };
    int orange = 0, cyan = 0;
    for (const float x : xs)
        for (const float y : ys)
        {
            const auto a = direct.getPixelAt ((int) x, (int) y);
            const auto b = scaled.getPixelAt (2 * (int) x + 1, 2 * (int) y + 1);
            EXPECT_TRUE (sameColour (a, b, 6)) << x << ", " << y << ": " << a.toDisplayString (true) << " vs " << b.toDisplayString (true);
            orange += sameColour (a, kPanel.overlaidWith (kAccentOrange.withAlpha ((juce::uint8) 0xD9)), 6) ? 1 : 0;
            cyan += a.getGreen() > a.getRed() + 40 ? 1 : 0;
        }

    // The samples did land on both areas: orange between the input and the output, cyan below.
    EXPECT_GE (orange, 3);
    EXPECT_GE (cyan, 8);
}

TEST_F (LimiterEditorFixture, GraphLaidDirectlyMatchesItsPathsWhereTheOutputJustCoversARow)
{
    // A flat output trace a hair below a row's top edge covers that row all but a thousandth:
    // both drawing paths must show the cyan output there, not the orange input above it.
    auto& graph = limiter->graph;
    const auto geo = LimiterGraph::geometryFor (1244.0f, 190.0f);

    float peak = 0.0f, traceY = 0.0f;
    // Steps through neighbouring floats until one fits. Over this range the trace climbs from
    // about y 100.4 to 99.5, so it crosses the top edge of row 100. A fraction of exactly 0 is
    // refused, as the row would then be fully covered.
    for (float p = 0.22f; p < 0.225f && peak == 0.0f; p = std::nextafter (p, 1.0f)) // about -13 dB, mid-plot
    {
        const float y = geo.levelY (LimiterGraph::levelOf (p));
        if (y - std::floor (y) > 0.0f && y - std::floor (y) < 0.0019f)
            peak = p, traceY = y;
    }
    ASSERT_GT (peak, 0.0f) << "no level puts the trace just below a row's top edge";

    // Every entry is the same, so the position doesn't matter; reading back from 0 wraps round the
    // buffer.
    processor.historyPos = 0;
    processor.historyLatency = 0;
    std::fill (processor.historyIn.begin(), processor.historyIn.end(), 1.0f);
    std::fill (processor.historyOut.begin(), processor.historyOut.end(), peak);

    const auto direct = paintGraphAt (graph, 1.0f);
    const auto scaled = paintGraphAt (graph, 2.0f);
    const int row = (int) std::floor (traceY);
    for (const float x : { geo.pointX (10), geo.pointX (300), geo.pointX (700) })
    {
        const auto a = direct.getPixelAt ((int) x, row);
        const auto b = scaled.getPixelAt (2 * (int) x + 1, 2 * row + 1);
        EXPECT_TRUE (sameColour (a, b, 6)) << x << ", " << traceY << ": " << a.toDisplayString (true) << " vs " << b.toDisplayString (true);
        // Agreement alone would also pass if both drawings were orange, so the colour is checked
        // too.
        EXPECT_GT (a.getGreen(), a.getRed() + 40) << "cyan output expected at " << x << ", " << traceY;
    }
}

TEST_F (LimiterEditorFixture, KnobValueBoxesAreInTheThemesColours)
{
    // Cream text and no outline, as the look sets them, not JUCE's white text in a grey frame.
    const auto image = panel->createComponentSnapshot (panel->getLocalBounds(), true, 1.0f);
    int boxes = 0;
    for (auto* control : panel->controls)
    {
        if (control->knob == nullptr)
            continue;
        // The slider's value box is expected as its first child; the check below fails if that is
        // not a label.
        auto* box = dynamic_cast<juce::Label*> (control->knob->getChildComponent (0));
        ASSERT_NE (box, nullptr) << control->id;
        const auto area = panel->getLocalArea (box, box->getLocalBounds());
        SCOPED_TRACE (control->id + " " + area.toString());
        ++boxes;

        // Starts as transparent black, so the first lit pixel replaces it. The brightest pixel in
        // a box belongs to its text, and white text would miss the cream.
        juce::Colour brightest;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getPerceivedBrightness() > brightest.getPerceivedBrightness())
                    brightest = image.getPixelAt (x, y);
        EXPECT_TRUE (sameColour (brightest, kCream, 6)) << brightest.toDisplayString (true);

        // The box's edge shows whatever lies beside it.
        const int midY = area.getCentreY();
        // An outline would make the box's first column differ from the panel two pixels to its
        // left.
        EXPECT_TRUE (sameColour (image.getPixelAt (area.getX(), midY), image.getPixelAt (area.getX() - 2, midY), 3))
            << image.getPixelAt (area.getX(), midY).toDisplayString (true);
        EXPECT_TRUE (sameColour (image.getPixelAt (area.getX() + area.getWidth() / 2, area.getBottom() - 1),
                                 image.getPixelAt (area.getX() + area.getWidth() / 2, area.getBottom() + 1), 3));
    }
    // Also makes sure that the loop didn't pass by finding no knobs.
    EXPECT_EQ (boxes, 4) << "gain, ceiling, release and target";
}

TEST_F (LimiterEditorFixture, LatencyNoteShowsWhatTheModeCostsBeforeAHostPrepares)
{
    // A Standalone app without an audio device never prepares the processor: the header
    // shows the current mode's latency at the default 48 kHz, not "ZERO LATENCY".
    struct Row
    {
        float mode, tp;
        int samples;
        const char* note;
    };
    // At 48 kHz, 77 samples are 1.60 ms and 71 are 1.48 ms, shown with one decimal; 1852 are 38.6
    // ms, shown as a whole number.
    const Row rows[] = { { 0, 1, 77, "LATENCY 1.6 ms" },
                         { 0, 0, 71, "LATENCY 1.5 ms" },
                         { 1, 1, 1852, "LATENCY 39 ms" },
                         { 2, 0, 0, "ZERO LATENCY" } };
    for (const auto& row : rows)
    {
        qxtest::setPlain (processor, "mode", row.mode);
        qxtest::setPlain (processor, "tp", row.tp);
        const auto latency = panel->currentLatency();
        EXPECT_EQ (latency.samples, row.samples) << row.note;
        EXPECT_EQ (Editor::latencyNote (latency.samples, latency.sampleRate), row.note);

        // The header paints what it was told.
        panel->createComponentSnapshot (panel->getLocalBounds(), true, 1.0f);
        // shownLatency is set by painting, so the snapshot has to come first.
        EXPECT_EQ (panel->shownLatency, row.samples);
    }

    // Once prepared, the header shows what the host was told.
    qxtest::setPlain (processor, "mode", 0.0f);
    qxtest::setPlain (processor, "tp", 1.0f);
    processor.setRateAndBufferSizeDetails (96000.0, 512);
    // The same mode now gives 149 samples at the host's 96 kHz, where the unprepared figure was 77
    // at 48 kHz.
    processor.prepareToPlay (96000.0, 512);
    const auto prepared = panel->currentLatency();
    EXPECT_EQ (prepared.samples, 149);
    EXPECT_EQ (prepared.sampleRate, 96000.0);
}

TEST (LimiterEditorWindow, OnlyTheStandaloneAppsWindowIsTitledWithTheVersion)
{
    EXPECT_EQ (LimiterEditor::standaloneTitle(), juce::String ("QX Limiter ") + QX_EXPECTED_VERSION);

    const std::pair<juce::AudioProcessor::WrapperType, juce::String> rows[] = {
        { juce::AudioProcessor::wrapperType_Standalone, LimiterEditor::standaloneTitle() },
        { juce::AudioProcessor::wrapperType_VST3, "Host window" },
        { juce::AudioProcessor::wrapperType_LV2, "Host window" },
    };
    for (const auto& [type, expected] : rows)
    {
        // The type is taken up by the next processor's constructor, so it is set just before and
        // put back right after, or later processors would inherit it.
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        LimiterProcessor processor;
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        ASSERT_EQ (processor.wrapperType, type);

        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        juce::DocumentWindow window ("Host window", juce::Colours::black, 0, false);
        // Putting the editor into the window is what can change the title. The window doesn't own
        // the editor, so it is taken out again before both go.
        window.setContentNonOwned (editor.get(), true);
        EXPECT_EQ (window.getName(), expected) << (int) type;
        window.clearContentComponent();
    }
}

TEST_F (LimiterEditorFixture, SizeButtonsTooltipShowsInTheEditor)
{
    // The editor carries its own tooltip window, so the size button's tip can show at all.
    auto& tips = wrapper->tooltips;
    EXPECT_EQ (tips.getParentComponent(), wrapper.get());
    EXPECT_EQ (wrapper->sizeButton.getTooltip(), "Window size");

    // Called directly, since no mouse hovers over the button in a test.
    tips.displayTip (wrapper->sizeButton.getScreenBounds().getCentre(), "Window size");
    EXPECT_TRUE (tips.isVisible());
    // Showing it leaves the layout alone.
    EXPECT_EQ (limiter->getBounds().getWidth(), 1244);
    tips.hideTip();
}

} // namespace qx::test
