/*
 * Draws a render's short-term loudness and gain reduction as two stacked panels over one time
 * axis, and saves the picture as a PNG. writePlot calls paintPlot, which first builds a
 * PlotGeometry from the data and the picture size. That object fixes the panels, the time span and
 * both dB ranges once, and the axes, curves and markers take their positions from its mapping
 * functions, so they line up. Painting runs from back to front: panels, grid, curves, then marker,
 * legend and borders, so a changed order changes what covers what.
 */
#include "Plot.h"

#include "Colours.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qx::cli
{

namespace
{
// Margins in pixels, sized for what is drawn in them: dB labels on the left, the true peak marker
// on the right, title, summary and legend on top, time labels below. kGap leaves room for the
// lower panel's heading, which starts 24 pixels above that panel.
constexpr float kLeft = 78.0f, kRight = 28.0f, kTop = 78.0f, kBottom = 44.0f, kGap = 34.0f;
// The upper panel's part of the height left after margins and gap. At a picture height of 600 that
// is (600 - 78 - 44 - 34) * 0.68, about 302 pixels, with about 142 for the lower panel.
constexpr float kLoudnessShare = 0.68f;

const juce::Colour kInput = kCream.withAlpha (0.55f);
const juce::Colour kGrid = kCream.withAlpha (0.10f);
const juce::Colour kLabel = kCream.withAlpha (0.70f);

juce::Font font (float height, int style = juce::Font::plain)
{
    return juce::Font (juce::FontOptions (height, style));
}

/** The largest finite value of a series, or `fallback`. */
float finiteMax (const std::vector<float>& v, float fallback)
{
    // Starting at minus infinity lets the final test tell "nothing finite found" from a real
    // maximum, so an empty series or one of only infinities and NaN gives the fallback.
    float m = -std::numeric_limits<float>::infinity();
    for (const auto x : v)
        if (std::isfinite (x))
            m = std::max (m, x);
    return std::isfinite (m) ? m : fallback;
}

// Below BS.1770's absolute gate a loudness reading is silence, not programme.
constexpr float kSilenceLufs = -70.0f;

// The smallest finite value above kSilenceLufs, or `fallback`. Leaving silence out keeps a pause
// at -80 LUFS from stretching the loudness scale down to it.
float finiteMin (const std::vector<float>& v, float fallback)
{
    float m = std::numeric_limits<float>::infinity();
    for (const auto x : v)
        if (std::isfinite (x) && x > kSilenceLufs)
            m = std::min (m, x);
    return std::isfinite (m) ? m : fallback;
}

/** A tick step from `steps` giving at most `maxTicks` ticks over `range`. */
double tickStep (double range, int maxTicks, std::initializer_list<double> steps)
{
    // `steps` must be in ascending order, as the first that fits wins. For 200 s and 12 ticks, 15
    // gives 13.3 intervals and is passed over, so 30 is returned.
    for (const auto s : steps)
        if (range / s <= maxTicks)
            return s;
    // Beyond the list, the largest step is multiplied by a whole number: 50000 s with a last step
    // of 3600 gives ceil (50000 / 43200) = 2, so 7200. `steps` must not be empty.
    return *(steps.end() - 1) * std::ceil (range / (*(steps.end() - 1) * maxTicks));
}

juce::String decibels (float db, int decimals = 1)
{
    // A real minus sign reads better than a hyphen on an axis.
    const auto text = juce::String (std::abs (db), decimals);
    // The sign depends on the rounded text as well as the value, so -0.04 at one decimal reads
    // "0.0" and not a negative zero. The minus is a multi-byte character and has to go through
    // CharPointer_UTF8.
    return db < 0.0f && text != juce::String (0.0, decimals) ? juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")) + text : text;
}

/** A series as a line, broken where its values are not finite or lie below `floor`. */
juce::Path seriesPath (const std::vector<float>& values, const PlotGeometry& g, float floor)
{
    juce::Path path;
    bool drawing = false;
    for (size_t i = 0; i < values.size(); ++i)
    {
        const auto v = values[i];
        // The silence test stands beside `floor` because the two limits are independent: a value
        // must pass both to be drawn.
        if (! std::isfinite (v) || v < floor || v <= kSilenceLufs)
        {
            // Ends the current stretch, so the next usable value starts a new sub-path and no
            // straight line bridges the gap.
            drawing = false;
            continue;
        }
        // The index alone gives the time: value i lies at i * hopSeconds, so skipped values still
        // take up their place on the axis.
        const juce::Point<float> p { g.xForSeconds (static_cast<double> (i) * g.hopSeconds), g.yForLufs (v) };
        if (drawing)
            path.lineTo (p);
        else
            path.startNewSubPath (p);
        drawing = true;
    }
    return path;
}

void dashedLine (juce::Graphics& g, float x0, float x1, float y, float thickness)
{
    const float dashes[] = { 10.0f, 6.0f };
    g.drawDashedLine ({ x0, y, x1, y }, dashes, 2, thickness);
}

// Draws the vertical grid lines, and the times below them if `labels` is set. The step depends
// only on geo.seconds, so separate calls for the two panels put their lines at the same x.
void timeAxis (juce::Graphics& g, const PlotGeometry& geo, const juce::Rectangle<float>& area, bool labels)
{
    const auto step = tickStep (geo.seconds, 12, { 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0 });
    // The small tolerance keeps the last tick when it falls exactly on the end of the range.
    for (double t = 0.0; t <= geo.seconds + 1e-9; t += step)
    {
        const auto x = geo.xForSeconds (t);
        g.setColour (kGrid);
        g.drawVerticalLine (juce::roundToInt (x), area.getY(), area.getBottom());
        if (labels)
        {
            g.setColour (kLabel);
            g.setFont (font (14.0f));
            g.drawText (minutesSeconds (t), juce::Rectangle<float> (x - 40.0f, area.getBottom() + 6.0f, 80.0f, 18.0f),
                        juce::Justification::centredTop, false);
        }
    }
}

void levelAxis (juce::Graphics& g, const juce::Rectangle<float>& area, float top, float bottom, float step,
                const std::function<float (float)>& yFor)
{
    g.setFont (font (14.0f));
    // Starts at the first multiple of `step` inside the range, so labels are round even if
    // `bottom` is not a multiple: from -15 with step 6 they are -12, -6 and 0. The tolerance keeps
    // the tick at `top` despite rounding in the sum.
    for (float v = std::ceil (bottom / step) * step; v <= top + 1e-3f; v += step)
    {
        const auto y = yFor (v);
        g.setColour (kGrid);
        g.drawHorizontalLine (juce::roundToInt (y), area.getX(), area.getRight());
        g.setColour (kLabel);
        g.drawText (decibels (v, 0), juce::Rectangle<float> (area.getX() - 60.0f, y - 9.0f, 52.0f, 18.0f),
                    juce::Justification::centredRight, false);
    }
}

// Lays the entries out from the right edge leftwards, going through them backwards so that they
// read in the given order. Each needs its text's measured width, so the font must be set before
// the loop.
void legend (juce::Graphics& g, juce::Rectangle<float> area, const std::vector<std::pair<juce::Colour, juce::String>>& entries)
{
    g.setFont (font (14.0f));
    // The 12 pixel inset is cancelled by paintPlot, which passes an area 12 pixels wider than the
    // panel, so the last text ends at the panel's edge.
    auto x = area.getRight() - 12.0f;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    {
        const auto width = juce::GlyphArrangement::getStringWidth (g.getCurrentFont(), it->second);
        x -= width;
        g.setColour (kCream.withAlpha (0.85f));
        g.drawText (it->second, juce::Rectangle<float> (x, area.getY(), width + 2.0f, 18.0f), juce::Justification::centredLeft, false);
        // 22 pixels hold the 16 pixel colour bar and a gap of 6 before the text; the 18 taken off
        // below separate this entry from the one to its left.
        x -= 22.0f;
        g.setColour (it->first);
        g.fillRect (juce::Rectangle<float> (x, area.getY() + 8.0f, 16.0f, 3.0f));
        x -= 18.0f;
    }
}
} // namespace

juce::String minutesSeconds (double seconds)
{
    // Rounds to whole seconds before splitting, so a carry reaches the minutes: 59.6 gives "1:00".
    // Negative times count as 0, and hours appear only when needed: 65 gives "1:05", 3725 gives
    // "1:02:05".
    const auto total = static_cast<long long> (std::llround (std::max (0.0, seconds)));
    const auto h = total / 3600, m = (total / 60) % 60, s = total % 60;
    const auto two = [] (long long v) { return juce::String (v).paddedLeft ('0', 2); };
    return h > 0 ? juce::String (h) + ":" + two (m) + ":" + two (s) : juce::String (total / 60) + ":" + two (s);
}

//==============================================================================
PlotGeometry::PlotGeometry (const PlotData& data, int width, int height)
{
    const auto frame = juce::Rectangle<float> (0.0f, 0.0f, static_cast<float> (width), static_cast<float> (height))
                           .withTrimmedLeft (kLeft)
                           .withTrimmedRight (kRight)
                           .withTrimmedTop (kTop)
                           .withTrimmedBottom (kBottom);
    const auto loudnessHeight = (frame.getHeight() - kGap) * kLoudnessShare;
    loudnessArea = frame.withHeight (loudnessHeight);
    reductionArea = frame.withTrimmedTop (loudnessHeight + kGap);

    // The longest series sets the time span, so a shorter one ends before the right edge. Counting
    // at least one point keeps the unsigned `points - 1` below from wrapping when all three are
    // empty.
    const auto points = std::max ({ data.inShortTermLufs.size(), data.outShortTermLufs.size(), data.gainReductionDb.size(), size_t (1) });
    hopSeconds = data.hopSeconds > 0.0 ? data.hopSeconds : 0.1;
    // N points span N - 1 hops: 601 points at 0.1 s make 60 s. The minimum of one second keeps
    // xForSeconds from dividing by zero.
    seconds = std::max (1.0, static_cast<double> (points - 1) * hopSeconds);

    // Loudness and true peak share one dB scale: from the ceiling (or a higher peak) down
    // to a little below the quietest programme, in whole steps of 6 dB.
    auto high = std::max ({ 0.0f, data.ceilingDb, std::isfinite (data.outTruePeakDb) ? data.outTruePeakDb : 0.0f,
                            finiteMax (data.inShortTermLufs, -60.0f), finiteMax (data.outShortTermLufs, -60.0f) });
    // Worked example with a target of -14 and quietest readings of -40 and -35: low starts at -40,
    // the 24 dB limit below raises it to -38, and 3 dB of margin rounded down to a multiple of 6
    // gives a bottom of -42.
    auto low = std::min ({ finiteMin (data.inShortTermLufs, -24.0f), finiteMin (data.outShortTermLufs, -24.0f),
                           data.hasTarget ? data.targetLufs - 12.0f : -24.0f });
    loudnessTop = std::ceil (high / 6.0f) * 6.0f;
    // Detail where the programme is: fades and pauses more than 24 dB under the target
    // (or the loudest moment) run along the bottom edge.
    const auto reference = data.hasTarget ? data.targetLufs
                                          : std::max (finiteMax (data.inShortTermLufs, -24.0f), finiteMax (data.outShortTermLufs, -24.0f));
    low = std::max (low, reference - 24.0f);
    loudnessBottom = std::max (-60.0f, std::floor ((low - 3.0f) / 6.0f) * 6.0f);
    // A span of at least 24 dB keeps the scale readable and the divisor in yForLufs above zero.
    if (loudnessTop - loudnessBottom < 24.0f)
        loudnessBottom = loudnessTop - 24.0f;

    const auto deepest = finiteMax (data.gainReductionDb, 0.0f);
    // Stored as a negative number. Half a dB of room is added before rounding up to a multiple of
    // 3, so 4.2 dB gives -6 and 2.6 dB also gives -6; with no reduction the scale still reaches
    // -3.
    reductionBottom = -std::max (3.0f, std::ceil ((deepest + 0.5f) / 3.0f) * 3.0f);
}

// Linear and not clamped. In a picture 1000 pixels wide the panel runs from 78 to 972, so 30 s of
// 60 lies at x = 525.
float PlotGeometry::xForSeconds (double t) const
{
    return loudnessArea.getX() + static_cast<float> (t / seconds) * loudnessArea.getWidth();
}

float PlotGeometry::yForLufs (float lufs) const
{
    // Values outside the scale land on the panel's edge. With a top of 0 and a bottom of -42, -14
    // LUFS lies a third of the way down.
    const auto clamped = std::clamp (lufs, loudnessBottom, loudnessTop);
    return loudnessArea.getY() + (loudnessTop - clamped) / (loudnessTop - loudnessBottom) * loudnessArea.getHeight();
}

float PlotGeometry::yForReduction (float db) const
{
    // Takes reduction with either sign. Both operands of the division below are zero or negative,
    // so the quotient runs from 0 at the top to 1 at the bottom: 3 dB on a scale to -6 lies
    // halfway.
    const auto clamped = std::clamp (-std::abs (db), reductionBottom, 0.0f);
    return reductionArea.getY() + clamped / reductionBottom * reductionArea.getHeight();
}

//==============================================================================
juce::Image paintPlot (const PlotData& data, int width, int height)
{
    juce::Image image (juce::Image::RGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    const PlotGeometry geo (data, width, height);
    const auto& la = geo.loudnessArea;
    const auto& ra = geo.reductionArea;

    g.fillAll (kBg);
    g.setColour (kPanel);
    g.fillRect (la);
    g.fillRect (ra);

    // Title and the figures the picture is about.
    g.setColour (kCream);
    g.setFont (font (22.0f, juce::Font::bold));
    g.drawText (data.title, juce::Rectangle<float> (la.getX(), 12.0f, la.getWidth(), 28.0f), juce::Justification::centredLeft, true);
    juce::String summary = minutesSeconds (geo.seconds) + "  |  " + juce::String (data.sampleRate / 1000.0, 1) + " kHz";
    if (data.hasTarget)
        summary << "  |  target " << decibels (data.targetLufs) << " LUFS";
    summary << "  |  ceiling " << decibels (data.ceilingDb) << " dB";
    if (std::isfinite (data.outTruePeakDb))
        summary << "  |  output true peak " << decibels (data.outTruePeakDb, 2) << " dBTP";
    g.setColour (kLabel);
    g.setFont (font (15.0f));
    // Limited to just under half the panel's width, with an ellipsis if needed, because the legend
    // shares this row from the right.
    g.drawText (summary, juce::Rectangle<float> (la.getX(), 40.0f, la.getWidth() * 0.48f, 20.0f), juce::Justification::centredLeft, true);

    // Axes.
    const auto loudnessStep = geo.loudnessTop - geo.loudnessBottom > 48.0f ? 12.0f : 6.0f;
    levelAxis (g, la, geo.loudnessTop, geo.loudnessBottom, loudnessStep, [&geo] (float v) { return geo.yForLufs (v); });
    // Picks the step by depth to keep the lines apart in the low panel: 1 dB for a scale to -3, 3
    // dB down to -12, and 6 dB beyond.
    const auto reductionStep = -geo.reductionBottom > 12.0f ? 6.0f : (-geo.reductionBottom > 3.0f ? 3.0f : 1.0f);
    levelAxis (g, ra, 0.0f, geo.reductionBottom, reductionStep,
               [&geo] (float v) { return geo.yForReduction (v); });
    timeAxis (g, geo, la, false);
    timeAxis (g, geo, ra, true);

    g.setColour (kLabel);
    g.setFont (font (14.0f, juce::Font::bold));
    g.drawText ("LUFS / dBTP", juce::Rectangle<float> (4.0f, la.getY() - 24.0f, 200.0f, 18.0f), juce::Justification::centredLeft, false);
    g.drawText ("gain reduction (dB)", juce::Rectangle<float> (4.0f, ra.getY() - 24.0f, 300.0f, 18.0f), juce::Justification::centredLeft, false);

    // Gain reduction: an area hanging from 0 dB.
    if (! data.gainReductionDb.empty())
    {
        const auto n = data.gainReductionDb.size();
        const auto dt = geo.hopSeconds;
        // Two paths from the same points: `area` also runs along the 0 dB line and is filled,
        // while `outline` follows only the curve, so the stroke does not trace the closing edges.
        juce::Path outline, area;
        area.startNewSubPath (geo.xForSeconds (0.0), geo.yForReduction (0.0f));
        for (size_t i = 0; i < n; ++i)
        {
            // A value that is not finite counts as no reduction, which keeps the filled shape in
            // one piece; the loudness curves break at such values instead.
            const auto v = std::isfinite (data.gainReductionDb[i]) ? data.gainReductionDb[i] : 0.0f;
            const juce::Point<float> p { geo.xForSeconds (static_cast<double> (i) * dt), geo.yForReduction (v) };
            area.lineTo (p);
            if (i == 0)
                outline.startNewSubPath (p);
            else
                outline.lineTo (p);
        }
        area.lineTo (geo.xForSeconds (static_cast<double> (n - 1) * dt), geo.yForReduction (0.0f));
        area.closeSubPath();
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (ra.toNearestInt());
        g.setColour (kOrange.withAlpha (0.45f));
        g.fillPath (area);
        g.setColour (kOrange);
        g.strokePath (outline, juce::PathStrokeType (1.5f));
    }

    {
        // Keeps thick strokes inside the panel until the block ends. The true peak marker sits to
        // the right of the panel, so it has to be drawn after this clip is gone.
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (la.toNearestInt());

        // The ceiling, and the output's true peak as a marker on the right edge.
        g.setColour (kCream.withAlpha (0.8f));
        dashedLine (g, la.getX(), la.getRight(), geo.yForLufs (data.ceilingDb), 1.2f);

        if (data.hasTarget)
        {
            g.setColour (kOrange);
            dashedLine (g, la.getX(), la.getRight(), geo.yForLufs (data.targetLufs), 2.0f);
        }

        // Loudness over the lines: the input under the output.
        const auto floor = geo.loudnessBottom - 1.0f;
        g.setColour (kInput);
        g.strokePath (seriesPath (data.inShortTermLufs, geo, floor), juce::PathStrokeType (1.5f));
        g.setColour (kCyan);
        g.strokePath (seriesPath (data.outShortTermLufs, geo, floor), juce::PathStrokeType (2.0f));
    }

    // The tolerance is half of the last digit shown, so a peak that prints the same as the ceiling
    // is not flagged: against -1.0, -0.996 passes and -0.99 is over. The flag sets the colour of
    // marker and legend entry alike.
    const bool over = std::isfinite (data.outTruePeakDb) && data.outTruePeakDb > data.ceilingDb + 0.005f;
    if (std::isfinite (data.outTruePeakDb))
    {
        const auto y = geo.yForLufs (data.outTruePeakDb);
        juce::Path marker;
        // The tip points left at the peak's height and the base lies 14 pixels outside the panel,
        // within the right margin. The scale's top takes the peak into account, so a high one is
        // not clamped.
        marker.addTriangle (la.getRight() + 2.0f, y, la.getRight() + 14.0f, y - 6.0f, la.getRight() + 14.0f, y + 6.0f);
        g.setColour (over ? kOrange : kCyan);
        g.fillPath (marker);
    }

    std::vector<std::pair<juce::Colour, juce::String>> entries {
        { kInput, "input short-term" },
        { kCyan, "output short-term" },
    };
    if (data.hasTarget)
        entries.push_back ({ kOrange, "target " + decibels (data.targetLufs) + " LUFS" });
    entries.push_back ({ kCream.withAlpha (0.8f), "ceiling " + decibels (data.ceilingDb) + " dB" });
    if (std::isfinite (data.outTruePeakDb))
        entries.push_back ({ over ? kOrange : kCyan, juce::String (juce::CharPointer_UTF8 ("\xe2\x97\x80 true peak ")) + decibels (data.outTruePeakDb, 2)
                                                         + " dBTP" + (over ? " (over)" : "") });
    // Beside the summary line, clear of the curves.
    legend (g, juce::Rectangle<float> (la.getX(), 41.0f, la.getWidth() + 12.0f, 18.0f), entries);

    // Borders come last so that they cover the ends of grid lines and curves.
    g.setColour (kCream.withAlpha (0.25f));
    g.drawRect (la, 1.0f);
    g.drawRect (ra, 1.0f);
    return image;
}

// Returns true once the picture is at `png`. On failure it returns false and sets `error`, which
// is otherwise left as it was.
bool writePlot (const PlotData& data, const juce::File& png, juce::String& error)
{
    const auto image = paintPlot (data);

    // Written beside the destination and moved into place, so that a failure never
    // leaves half a picture under the real name.
    const auto temporary = png.getSiblingFile ("." + png.getFileName() + ".tmp");
    bool written = false;
    {
        // The inner block closes the stream before the file is moved or deleted below, which some
        // platforms refuse while it is open.
        juce::FileOutputStream out (temporary);
        if (out.openedOk())
        {
            // FileOutputStream opens an existing file at its end, so a temporary file left by an
            // interrupted run has to be rewound and cut to zero length first.
            out.setPosition (0);
            out.truncate();
            juce::PNGImageFormat format;
            written = format.writeImageToStream (image, out);
            out.flush();
            // The status is read after the flush because buffered bytes may reach the disk only
            // then, and a full disk would otherwise go unnoticed.
            written = written && out.getStatus().wasOk();
        }
        else
        {
            error = "cannot write " + png.getFullPathName() + ": " + out.getStatus().getErrorMessage();
            return false;
        }
    }
    if (written && temporary.moveFileTo (png))
        return true;

    // Reached when encoding, writing or moving failed; the temporary file is removed so that no
    // hidden remains stay beside the destination.
    temporary.deleteFile();
    error = "cannot write " + png.getFullPathName();
    return false;
}

} // namespace qx::cli
