#include "LimiterEditor.h"

#include "ScaledEditor.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::Colour kAccentOrange { 0xFFFF9F43 };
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
    const float bottom = plot.getBottom();

    // What does not move (background, plot panel, scale texts) is drawn once per size.
    if (background.getWidth() != getWidth() || background.getHeight() != getHeight())
        background = renderBackground (geo);
    if (background.isValid())
        g.drawImageAt (background, 0, 0);

    // Relaxed loads: a paint may mix entries of two neighbouring blocks, which only
    // touches the picture.
    const int pos = processor.historyPos.load (std::memory_order_relaxed);
    const int a = latencyOffset (processor.historyLatency.load (std::memory_order_relaxed));
    const auto entry = [pos] (const auto& ring, int back)
    { return ring[(size_t) (((pos - 1 - back) % kSize + kSize) % kSize)].load (std::memory_order_relaxed); };

    juce::Path input, output, reduction;
    input.startNewSubPath (right, bottom);
    output.startNewSubPath (right, bottom);

    for (int i = 0; i < geo.points; ++i)
    {
        const float x = geo.pointX (i);
        input.lineTo (x, geo.levelY (levelOf (entry (processor.historyIn, a + i))));
        output.lineTo (x, geo.levelY (levelOf (entry (processor.historyOut, i))));

        const float y = geo.reductionY (entry (processor.historyGr, i));
        if (i == 0)
            reduction.startNewSubPath (x, y);
        else
            reduction.lineTo (x, y);
    }

    if (geo.points > 0)
    {
        const float last = geo.pointX (geo.points - 1);
        input.lineTo (last, bottom);
        output.lineTo (last, bottom);
    }
    input.closeSubPath();
    output.closeSubPath();

    {
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (juce::Rectangle<int> (42, 10, juce::roundToInt (plot.getWidth()), juce::roundToInt (plot.getHeight())));

        g.setColour (kAccentOrange.withAlpha ((juce::uint8) 0xD9));
        g.fillPath (input);
        // The output area erases the orange wherever the output reached and shows a cyan
        // gradient over the panel. Blending is linear in alpha, so one fill with the two
        // end colours already laid over the panel gives the same pixels as the panel fill
        // followed by the translucent gradient, at half the cost.
        g.setGradientFill (juce::ColourGradient (qx::kPanel.overlaidWith (qx::kCyan.withAlpha ((juce::uint8) 0xBF)), 0.0f, 10.0f,
                                                 qx::kPanel.overlaidWith (qx::kCyan.withAlpha ((juce::uint8) 0x2E)), 0.0f, bottom, false));
        g.fillPath (output);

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
