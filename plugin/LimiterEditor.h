#pragma once

#include "Editor.h"
#include "Processor.h"

#include <memory>

// The scrolling strip under the limiter's panel: input peaks in orange, output peaks in
// cyan over them (the orange left visible is what the limiter took away) and the gain
// reduction as a cream line hanging from the top. Reads the processor's history rings
// without locks and repaints itself on a 33 ms timer its owner starts.
class LimiterGraph : public juce::Component,
                     public juce::Timer
{
public:
    explicit LimiterGraph (LimiterProcessor&);
    ~LimiterGraph() override;

    void paint (juce::Graphics&) override;
    void timerCallback() override;

    // Where things go in a graph of a given size.
    struct Geometry
    {
        juce::Rectangle<float> plot; // 42 from the left, 10 from the top, 46 free on the right
        float k = 0.0f;              // pixels per dB; the plot spans 36 dB
        int points = 0;              // history points, 1.5 pixels apart, newest at the right edge

        float levelY (float db) const noexcept;      // +6 dB at the top, -30 dB and below at the bottom
        float reductionY (float db) const noexcept;  // 0 dB at the top, 18 dB and more in the middle
        float pointX (int i) const noexcept { return plot.getRight() - 1.5f * (float) i; }
    };

    static Geometry geometryFor (float width, float height) noexcept;
    static constexpr int kMaxPoints = 960; // geometryFor() never gives more

    // History entries the input trace is read further back than the output, to line up
    // with the limiter's delay.
    static int latencyOffset (int historyLatency) noexcept;

    // dB of a linear peak; -100 for 1e-5 and less.
    static float levelOf (float peak) noexcept;

    LimiterProcessor& processor;

private:
    juce::Image renderBackground (const Geometry&) const;
    void layAreas (const Geometry&, const float* inY, const float* outY, int points);

    std::atomic<float>* rawCeiling;
    juce::Image background; // kept while the size stays
    juce::Image frame;      // the background with the two areas laid in, redrawn on every paint
};

// The limiter's panel (controls and meters) with the graph underneath.
class LimiterEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int kGraphHeight = 190;

    LimiterEditor (LimiterProcessor&, std::unique_ptr<qx::Editor>);
    ~LimiterEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentHierarchyChanged() override;

    // What the Standalone app's window is called: the product and its version.
    static juce::String standaloneTitle();

    std::unique_ptr<qx::Editor> editor;
    LimiterGraph graph;
};
