// The picture of a rendered file: a known series is drawn where the axes say, gaps stay
// gaps, and the file is written whole or not at all.

#include "CliTestSupport.h"
#include "Plot.h"

#include "Colours.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace qx::clitest;
using qx::cli::PlotData;
using qx::cli::PlotGeometry;

namespace
{
int distance (juce::Colour a, juce::Colour b)
{
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
}

/** The pixel nearest in colour to `colour` within `radius` pixels of (x, y). */
int nearest (const juce::Image& image, float x, float y, juce::Colour colour, int radius = 2)
{
    int best = 1000;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            best = std::min (best, distance (image.getPixelAt (juce::roundToInt (x) + dx, juce::roundToInt (y) + dy), colour));
    return best;
}

/** One minute at 0.1 s: the input steady at -20 LUFS with a gap at 50-55 s; the output
    at -14 LUFS, then -8 from 30 s; 6 dB of gain reduction from 20 to 40 s. */
PlotData knownSeries()
{
    PlotData d;
    d.title = "known series";
    d.hasTarget = true;
    d.targetLufs = -14.0f;
    d.ceilingDb = -1.0f;
    d.outTruePeakDb = -1.2f;
    for (int i = 0; i < 600; ++i)
    {
        const double t = i * 0.1;
        d.inShortTermLufs.push_back (t >= 50.0 && t < 55.0 ? -std::numeric_limits<float>::infinity() : -20.0f);
        d.outShortTermLufs.push_back (t < 30.0 ? -14.0f : -8.0f);
        d.gainReductionDb.push_back (t >= 20.0 && t < 40.0 ? 6.0f : 0.0f);
    }
    return d;
}
} // namespace

TEST (CliPlot, AKnownSeriesIsDrawnWhereTheAxesSay)
{
    const auto data = knownSeries();
    const auto image = qx::cli::paintPlot (data);
    const PlotGeometry g (data, image.getWidth(), image.getHeight());

    ASSERT_EQ (image.getWidth(), qx::cli::kPlotWidth);
    EXPECT_LT (g.loudnessArea.getBottom(), g.reductionArea.getY()) << "loudness above gain reduction";
    EXPECT_TRUE (image.getBounds().toFloat().contains (g.loudnessArea.getUnion (g.reductionArea)));
    EXPECT_NEAR (g.seconds, 59.9, 1e-9);
    EXPECT_LT (g.yForLufs (-8.0f), g.yForLufs (-14.0f)) << "louder is higher";
    EXPECT_GE (g.loudnessTop, -1.0f);
    EXPECT_LE (g.loudnessBottom, -26.0f) << "the input and some room below it are on the scale";

    constexpr int close = 60, far = 150;
    const auto inputOnPanel = qx::kPanel.overlaidWith (qx::kCream.withAlpha (0.55f));

    struct Point
    {
        const char* what;
        double seconds;
        float lufs;
        juce::Colour colour;
        bool drawn;
    };
    const Point points[] = {
        { "output before the step", 15.0, -14.0f, qx::kCyan, true },
        { "output after the step", 45.0, -8.0f, qx::kCyan, true },
        { "no output at -8 before the step", 15.0, -8.0f, qx::kCyan, false },
        { "no output at -14 after the step", 45.0, -14.0f, qx::kCyan, false },
        { "input", 10.0, -20.0f, inputOnPanel, true },
        { "input", 45.0, -20.0f, inputOnPanel, true },
        { "no input in its gap", 52.5, -20.0f, inputOnPanel, false },
        { "no input at -24", 10.0, -24.0f, inputOnPanel, false },
    };
    for (const auto& p : points)
    {
        SCOPED_TRACE (juce::String (p.what) + " at " + juce::String (p.seconds) + " s, " + juce::String (p.lufs) + " LUFS");
        const auto d = nearest (image, g.xForSeconds (p.seconds), g.yForLufs (p.lufs), p.colour);
        if (p.drawn)
            EXPECT_LT (d, close);
        else
            EXPECT_GT (d, far);
    }

    // The target line is dashed across the whole width (after the step the output runs
    // over it only from 0 to 30 s).
    int orange = 0, columns = 0;
    for (float x = g.loudnessArea.getX() + 2.0f; x < g.loudnessArea.getRight() - 2.0f; x += 1.0f, ++columns)
        orange += nearest (image, x, g.yForLufs (-14.0f), qx::kOrange, 1) < close ? 1 : 0;
    EXPECT_GT (orange, columns / 3) << orange << " of " << columns;

    // Gain reduction hangs from the top of its panel: filled from 20 to 40 s down to 6 dB,
    // nothing elsewhere.
    const auto rowBetween = g.yForReduction (4.5f); // between grid lines
    EXPECT_LT (g.yForReduction (0.0f), rowBetween);
    EXPECT_LT (rowBetween, g.yForReduction (6.0f));
    const auto fill = qx::kPanel.overlaidWith (qx::kOrange.withAlpha (0.45f));
    EXPECT_LT (nearest (image, g.xForSeconds (31.3), rowBetween, fill, 0), 20);
    EXPECT_GT (nearest (image, g.xForSeconds (11.3), rowBetween, fill, 0), far);
    EXPECT_GT (nearest (image, g.xForSeconds (51.3), rowBetween, fill, 0), far);
    EXPECT_GT (nearest (image, g.xForSeconds (31.3), g.yForReduction (6.0f) + 8.0f, fill, 0), far) << "not deeper than 6 dB";
}

TEST (CliPlot, TimesReadAsMinutesAndSeconds)
{
    const std::pair<double, const char*> cases[] = {
        { 0.0, "0:00" }, { 9.6, "0:10" }, { 65.0, "1:05" }, { 600.0, "10:00" }, { 3599.6, "1:00:00" }, { 3725.0, "1:02:05" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (qx::cli::minutesSeconds (seconds), juce::String (text)) << seconds;
}

TEST (CliPlot, WritesAWholePngOrNothing)
{
    TempDir tmp;
    const auto& dir = tmp.dir;

    juce::String error;
    const auto png = dir.getChildFile ("plot.png");
    ASSERT_TRUE (qx::cli::writePlot (knownSeries(), png, error)) << error;
    const auto image = juce::ImageFileFormat::loadFrom (png);
    EXPECT_EQ (image.getWidth(), qx::cli::kPlotWidth);
    EXPECT_EQ (image.getHeight(), qx::cli::kPlotHeight);

    // Silence everywhere and no target: still a picture, no lines out of the panels.
    auto silent = knownSeries();
    silent.hasTarget = false;
    std::fill (silent.inShortTermLufs.begin(), silent.inShortTermLufs.end(), -std::numeric_limits<float>::infinity());
    std::fill (silent.outShortTermLufs.begin(), silent.outShortTermLufs.end(), std::numeric_limits<float>::quiet_NaN());
    silent.outTruePeakDb = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE (qx::cli::writePlot (silent, png, error)) << error;

    const auto nowhere = dir.getChildFile ("missing/plot.png");
    error = {};
    EXPECT_FALSE (qx::cli::writePlot (knownSeries(), nowhere, error));
    EXPECT_TRUE (error.contains (nowhere.getFullPathName())) << error;
    EXPECT_EQ (dir.findChildFiles (juce::File::findFiles, true, "*").size(), 1) << "only plot.png";
}

TEST (CliPlot, PlotsARenderedFileWithItsTarget)
{
    // Through the tool: a learned render of a short programme, plotted beside it.
    TempDir tmp;
    writeAudio (tmp / "in.wav", programme (2, 48000.0, 10.0, 0.2f), 48000.0, 24);
    const auto run = runTool ({ "in.wav", "-o", "out.wav", "--learn", "-14", "--ceil", "-1", "--plot", "plot.png" }, tmp.dir);
    ASSERT_EQ (run.exitCode, 0) << run.err;

    const auto image = juce::ImageFileFormat::loadFrom (tmp / "plot.png");
    ASSERT_EQ (image.getWidth(), qx::cli::kPlotWidth);
    ASSERT_EQ (image.getHeight(), qx::cli::kPlotHeight);
    EXPECT_EQ (tmp.hiddenFiles(), juce::StringArray());

    // The output's line and the target's dashes: the loudest rows of cyan and of orange
    // in the upper half lie within a few pixels (the learned output sits on its target).
    const auto rowOf = [&image] (juce::Colour colour)
    {
        std::vector<int> count (static_cast<size_t> (image.getHeight() / 2), 0);
        for (int y = 70; y < image.getHeight() / 2; ++y)
            for (int x = 100; x < image.getWidth() - 40; ++x)
                if (distance (image.getPixelAt (x, y), colour) < 40)
                    ++count[static_cast<size_t> (y)];
        return static_cast<int> (std::max_element (count.begin(), count.end()) - count.begin());
    };
    EXPECT_NEAR (rowOf (qx::kCyan), rowOf (qx::kOrange), 12);
}
