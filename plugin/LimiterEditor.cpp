#include "LimiterEditor.h"

#include "ScaledEditor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
const juce::Colour kAccentOrange { 0xFFFF9F43 };

// The output area's vertical gradient, top to bottom of the plot. Blending is linear in
// alpha, so its two end colours laid over the panel give the same pixels as a panel fill
// followed by the translucent cyan gradient, in one fill.
juce::ColourGradient areaGradient (const LimiterGraph::Geometry& geo)
{
    return juce::ColourGradient (qx::kPanel.overlaidWith (qx::kCyan.withAlpha ((juce::uint8) 0xBF)), 0.0f, 10.0f,
                                 qx::kPanel.overlaidWith (qx::kCyan.withAlpha ((juce::uint8) 0x2E)), 0.0f, geo.plot.getBottom(), false);
}
} // namespace

//==============================================================================
LimiterGraph::LimiterGraph (LimiterProcessor& p)
    : processor (p),
      rawCeiling (p.parameters.getRawParameterValue ("ceil"))
{
    setOpaque (true); // paint() covers every pixel
}

LimiterGraph::~LimiterGraph() = default;

void LimiterGraph::timerCallback()
{
    repaint();
}

LimiterGraph::Geometry LimiterGraph::geometryFor (float width, float height) noexcept
{
    Geometry geo;
    const float pw = std::max (width - 88.0f, 0.0f);
    const float ph = std::max (height - 20.0f, 0.0f);
    geo.plot = { 42.0f, 10.0f, pw, ph };
    geo.k = ph / 36.0f;
    geo.points = std::min ((int) (pw / 1.5f), 960);
    return geo;
}

float LimiterGraph::Geometry::levelY (float db) const noexcept
{
    return 10.0f + k * (db < -30.0f ? 36.0f : 6.0f - std::min (6.0f, db));
}

float LimiterGraph::Geometry::reductionY (float db) const noexcept
{
    return 10.0f + k * std::min (db, 18.0f);
}

int LimiterGraph::latencyOffset (int historyLatency) noexcept
{
    return std::clamp (historyLatency, 0, 60);
}

float LimiterGraph::levelOf (float peak) noexcept
{
    return peak > 1.0e-5f ? 20.0f * std::log10 (peak) : -100.0f;
}

void LimiterGraph::paint (juce::Graphics& g)
{
    constexpr int kSize = LimiterProcessor::kHistorySize;
    const auto geo = geometryFor ((float) getWidth(), (float) getHeight());
    const auto plot = geo.plot;
    const float right = plot.getRight();

    // What does not move (background, plot panel, scale texts) is drawn once per size.
    if (background.getWidth() != getWidth() || background.getHeight() != getHeight())
    {
        background = renderBackground (geo);
        frame = background.isValid() ? juce::Image (juce::Image::RGB, getWidth(), getHeight(), false) : juce::Image();
    }
    if (! background.isValid())
        return;

    // Relaxed loads: a paint may mix entries of two neighbouring blocks, which only
    // touches the picture.
    const int pos = processor.historyPos.load (std::memory_order_relaxed);
    const int a = latencyOffset (processor.historyLatency.load (std::memory_order_relaxed));
    const auto entry = [pos] (const auto& ring, int back)
    { return ring[(size_t) (((pos - 1 - back) % kSize + kSize) % kSize)].load (std::memory_order_relaxed); };

    std::array<float, kMaxPoints> inY {}, outY {};
    const int points = std::min (geo.points, kMaxPoints);
    juce::Path reduction;

    for (int i = 0; i < points; ++i)
    {
        const float x = geo.pointX (i);
        inY[(size_t) i] = geo.levelY (levelOf (entry (processor.historyIn, a + i)));
        outY[(size_t) i] = geo.levelY (levelOf (entry (processor.historyOut, i)));

        const float y = geo.reductionY (entry (processor.historyGr, i));
        if (i == 0)
            reduction.startNewSubPath (x, y);
        else
            reduction.lineTo (x, y);
    }

    // At the screen's own pixel size the areas are laid into the picture directly; scaled
    // (a smaller window, a high-density screen) they are filled as paths, which stay sharp.
    const bool direct = g.getInternalContext().getPhysicalPixelScaleFactor() == 1.0f;
    if (direct)
        layAreas (geo, inY.data(), outY.data(), points);
    g.drawImageAt (direct ? frame : background, 0, 0);

    {
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (juce::Rectangle<int> (42, 10, juce::roundToInt (plot.getWidth()), juce::roundToInt (plot.getHeight())));

        if (! direct && points > 0)
        {
            const auto area = [&] (const std::array<float, kMaxPoints>& ys)
            {
                juce::Path path;
                path.startNewSubPath (right, plot.getBottom());
                for (int i = 0; i < points; ++i)
                    path.lineTo (geo.pointX (i), ys[(size_t) i]);
                path.lineTo (geo.pointX (points - 1), plot.getBottom());
                path.closeSubPath();
                return path;
            };

            g.setColour (kAccentOrange.withAlpha ((juce::uint8) 0xD9));
            g.fillPath (area (inY));
            g.setGradientFill (areaGradient (geo));
            g.fillPath (area (outY));
        }

        g.setColour (qx::kCream.withAlpha ((juce::uint8) 0x1A));
        for (const float db : { 0.0f, -6.0f, -12.0f, -18.0f, -24.0f })
            g.fillRect (juce::Rectangle<float> (42.0f, geo.levelY (db), plot.getWidth(), 1.0f));

        const float ceiling = rawCeiling->load (std::memory_order_relaxed);
        g.setColour (qx::kCream.withAlpha ((juce::uint8) 0xCC));
        g.fillRect (juce::Rectangle<float> (42.0f, geo.levelY (ceiling) - 0.5f, plot.getWidth(), 1.0f));

        g.setColour (qx::kCream);
        g.strokePath (reduction, juce::PathStrokeType (1.6f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }

    // The reduction scale's ticks sit inside the plot, over the areas.
    g.setColour (kAccentOrange);
    for (const int r : { 3, 6, 9, 12 })
        g.fillRect (juce::Rectangle<float> (right - 6.0f, geo.reductionY ((float) r) - 0.5f, 6.0f, 1.0f));
}

// The input area (orange) and over it the output area (a cyan gradient, hiding the
// orange it covers): each the region between its trace and the plot's bottom edge,
// clipped to the plot. They are laid straight into a copy of the background, one pixel
// column at a time, with the pixel blends of JUCE's own fills. A path fill of such a
// spiky outline cost several times as much: hundreds of edges cross each scanline.
void LimiterGraph::layAreas (const Geometry& geo, const float* inY, const float* outY, int points)
{
    const int width = frame.getWidth();
    const int height = frame.getHeight();

    juce::Image::BitmapData source (background, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData target (frame, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < height; ++y)
        std::memcpy (target.getLinePointer (y), source.getLinePointer (y), (size_t) (width * target.pixelStride));

    const int left = 42;
    const int top = 10;
    const int right = left + juce::roundToInt (geo.plot.getWidth());
    const int bottom = std::min (top + juce::roundToInt (geo.plot.getHeight()), height);
    if (points <= 0 || right <= left || bottom <= top)
        return;

    // Colours as the fills would blend them: premultiplied, the gradient sampled at each
    // row's centre (it runs from the plot's top to its bottom).
    const juce::PixelARGB orange = kAccentOrange.withAlpha ((juce::uint8) 0xD9).getPixelARGB();
    const auto gradient = areaGradient (geo);
    std::array<juce::PixelARGB, 1024> cyan {};
    const int rows = std::min (bottom - top, (int) cyan.size());
    for (int r = 0; r < rows; ++r)
        cyan[(size_t) r] = gradient.getColourAtPosition (((float) r + 0.5f) / geo.plot.getHeight()).getPixelARGB();

    // A trace's height at x: straight lines between points 1.5 px apart, newest at the
    // right edge; nothing left of the oldest point or right of the newest.
    const float newest = geo.pointX (0);
    const float oldest = geo.pointX (points - 1);
    const auto traceAt = [&] (const float* ys, float x)
    {
        const float t = (newest - x) / 1.5f;
        const int i = std::min ((int) t, points - 1);
        return i + 1 < points ? ys[i] + (t - (float) i) * (ys[i + 1] - ys[i]) : ys[i];
    };

    // Coverage of a pixel row by the region under a trace, from four samples across the
    // column: each counts the part of the row below the trace.
    constexpr int kSamples = 4;
    struct Column
    {
        float y[kSamples];
        int n = 0;
        float least = 0.0f, most = 0.0f;

        int coverage (int row) const noexcept
        {
            float sum = 0.0f;
            for (int k = 0; k < n; ++k)
                sum += std::clamp ((float) row + 1.0f - y[k], 0.0f, 1.0f);
            return juce::roundToInt (sum * (255.0f / (float) kSamples));
        }
    };

    for (int x = left; x < right; ++x)
    {
        Column in, out;
        for (int k = 0; k < kSamples; ++k)
        {
            const float sx = (float) x + ((float) k + 0.5f) / (float) kSamples;
            if (sx > newest || sx < oldest)
                continue;
            in.y[in.n++] = traceAt (inY, sx);
            out.y[out.n++] = traceAt (outY, sx);
        }
        if (in.n == 0)
            continue;

        for (auto* c : { &in, &out })
        {
            c->least = *std::min_element (c->y, c->y + c->n);
            c->most = *std::max_element (c->y, c->y + c->n);
        }

        const bool whole = in.n == kSamples;
        const int firstRow = std::max (top, (int) std::floor (std::min (in.least, out.least)));
        // From here down the output covers the whole pixel, and it is opaque.
        const int solidRow = whole ? std::max (firstRow, (int) std::ceil (out.most)) : bottom;
        const int inFullRow = whole ? (int) std::ceil (in.most) : bottom;

        for (int y = firstRow; y < std::min (solidRow, bottom); ++y)
        {
            auto& pixel = *reinterpret_cast<juce::PixelRGB*> (target.getPixelPointer (x, y));
            const auto& fill = cyan[(size_t) std::min (y - top, rows - 1)];

            const int coveredIn = y >= inFullRow ? 255 : ((float) (y + 1) > in.least ? in.coverage (y) : 0);
            if (coveredIn >= 255)
                pixel.blend (orange);
            else if (coveredIn > 0)
                pixel.blend (orange, (juce::uint32) coveredIn);

            const int coveredOut = (float) (y + 1) > out.least ? out.coverage (y) : 0;
            if (coveredOut >= 255)
                pixel.blend (fill);
            else if (coveredOut > 0)
                pixel.blend (fill, (juce::uint32) coveredOut);
        }

        for (int y = solidRow; y < bottom; ++y)
            reinterpret_cast<juce::PixelRGB*> (target.getPixelPointer (x, y))->set (cyan[(size_t) std::min (y - top, rows - 1)]);
    }
}

juce::Image LimiterGraph::renderBackground (const Geometry& geo) const
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return {};

    juce::Image image (juce::Image::RGB, getWidth(), getHeight(), false);
    juce::Graphics g (image);
    const float right = geo.plot.getRight();

    g.fillAll (qx::kBg);
    g.setColour (qx::kPanel);
    g.fillRoundedRectangle (geo.plot, 6.0f);

    g.setFont (juce::Font (juce::FontOptions (10.0f)));
    g.setColour (qx::kCream.withAlpha ((juce::uint8) 0x99));
    for (const int db : { 0, -6, -12, -18, -24 })
    {
        const float y = geo.levelY ((float) db);
        g.drawText (juce::String (db), juce::Rectangle<float> (12.0f, y - 7.0f, 26.0f, 14.0f), juce::Justification::centredRight, true);
    }

    g.setColour (kAccentOrange);
    for (const int r : { 3, 6, 9, 12 })
    {
        const float y = geo.reductionY ((float) r);
        g.drawText (juce::String (-r), juce::Rectangle<float> (right + 3.0f, y - 7.0f, 26.0f, 14.0f), juce::Justification::centredLeft, true);
    }
    g.drawText ("GR", juce::Rectangle<float> (right + 3.0f, 4.0f, 26.0f, 14.0f), juce::Justification::centredLeft, true);
    return image;
}

//==============================================================================
LimiterEditor::LimiterEditor (LimiterProcessor& p, std::unique_ptr<qx::Editor> panel)
    : juce::AudioProcessorEditor (p),
      editor (std::move (panel)),
      graph (p)
{
    graph.startTimer (qx::Editor::kRefreshMs);
    addAndMakeVisible (*editor);
    addAndMakeVisible (graph);
    setSize (editor->getWidth(), editor->getHeight() + kGraphHeight);
}

LimiterEditor::~LimiterEditor() = default;

void LimiterEditor::paint (juce::Graphics& g)
{
    g.fillAll (qx::kBg);
}

void LimiterEditor::resized()
{
    editor->setTopLeftPosition (0, 0);
    const int e = editor->getHeight();
    graph.setBounds (0, e, getWidth(), getHeight() - e);
}

juce::String LimiterEditor::standaloneTitle()
{
    return juce::String ("QX Limiter ") + QX_VERSION;
}

void LimiterEditor::parentHierarchyChanged()
{
    // In the Standalone app the editor is the window's content, and the window's title is
    // where a user looks for the version.
    if (processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        if (auto* window = findParentComponentOfClass<juce::DocumentWindow>())
            window->setName (standaloneTitle());
}

//==============================================================================
juce::AudioProcessorEditor* LimiterProcessor::createEditor()
{
    // The main meter's peak hold, shared by its text and its hold line: it rises at once,
    // stays a little over 2 s, then takes whatever the reduction is at that moment.
    struct Hold
    {
        float level = 0.0f;
        juce::uint32 takenMs = 0;

        float update (float reduction)
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (reduction >= level || now - takenMs >= 2001u)
            {
                level = reduction;
                takenMs = now;
            }
            return level;
        }
    };
    auto hold = std::make_shared<Hold>();

    auto panel = std::make_unique<qx::Editor> (
        *this, parameters,
        juce::StringArray { "!bypass", "gain", "ceil", "rel", "~mode", "tp", "dither", "target", "learn" },
        "Limiter", "GR", [this] { return grDb.load(); }, 18.0f,
        [this, hold] { return juce::String (-hold->update (grDb.load()), 1) + " dB"; });

    panel->meterTickStep = 3.0f;
    panel->latencyShown = [this]
    {
        const auto [samples, rate] = latencyForDisplay();
        return qx::Editor::LatencyShown { samples, rate };
    };
    panel->meterHold = [this, hold] { return hold->update (grDb.load()); };

    panel->buttonStatuses.push_back ({ "learn", [this]
    {
        const float left = learnSecondsLeft.load();
        if (left > 0.0f)
            return "Listening " + juce::String ((int) std::ceil (left)) + " s";
        return juce::String (learnCaptured.load() ? "Calculating" : "Learn");
    }, false, false, false, {}, {} });

    const auto widen = [&panel]
    {
        panel->setSize (panel->getWidth() + qx::Editor::kMeterWidth, panel->getHeight());
        panel->resized();
    };

    qx::Editor::Meter out;
    out.name = "Out";
    out.value = [this] { return truePeakDb.load(); };
    out.text = [this] { return juce::String (truePeakDb.load(), 1) + " dBTP"; };
    out.mark = [this] { return rawCeil->load(); };
    out.lo = -24.0f;
    out.hi = 0.0f;
    panel->meters.push_back (std::move (out));
    widen();

    qx::Editor::Meter loudness;
    loudness.name = "LUFS";
    loudness.value = [this] { return loudnessLufs.load(); };
    loudness.text = [this] { return juce::String (loudnessLufs.load(), 1) + " LUFS"; };
    loudness.mark = [this] { return rawTarget->load(); };
    loudness.setMark = [this] (float v)
    {
        if (auto* target = parameters.getParameter ("target"))
            target->setValueNotifyingHost (target->convertTo0to1 (v));
    };
    loudness.markGesture = [this] (bool starting)
    {
        if (auto* target = parameters.getParameter ("target"))
        {
            if (starting)
                target->beginChangeGesture();
            else
                target->endChangeGesture();
        }
    };
    loudness.lo = -40.0f;
    loudness.hi = -6.0f;
    panel->meters.push_back (std::move (loudness));
    widen();

    return new qx::ScaledEditor (*this, new LimiterEditor (*this, std::move (panel)));
}
