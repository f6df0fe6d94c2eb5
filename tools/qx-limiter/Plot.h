#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace qx::cli
{

/** What the picture of a rendered file shows. The series are sampled every hopSeconds;
    value i describes the moment i * hopSeconds. Loudness values that are not finite
    (silence, or not enough programme yet) leave a gap in their line. */
struct PlotData
{
    double sampleRate = 48000.0;
    double hopSeconds = 0.1;
    std::vector<float> inShortTermLufs, outShortTermLufs, gainReductionDb;
    float targetLufs = -14.0f;
    float ceilingDb = -1.0f;
    float outTruePeakDb = -1.0f;
    bool hasTarget = false;
    juce::String title;
};

/** Where the picture puts things, in pixels of the image: shared by the painter and by
    anyone checking the picture. */
struct PlotGeometry
{
    PlotGeometry (const PlotData& data, int width, int height);

    juce::Rectangle<float> loudnessArea, reductionArea;
    float loudnessTop = 0.0f, loudnessBottom = -48.0f; // dB at the area's top and bottom edges
    float reductionBottom = -6.0f;                     // dB of gain reduction at the lower edge
    double seconds = 0.0;                              // the time axis runs from 0 to this
    double hopSeconds = 0.1;                           // between the series' values

    float xForSeconds (double t) const;
    float yForLufs (float lufs) const;
    float yForReduction (float db) const;
};

constexpr int kPlotWidth = 1600, kPlotHeight = 900;

/** Paints the picture: the input's and the output's short-term loudness over time with
    the target and the ceiling, the output's true peak, and the gain reduction below,
    on time axes in minutes:seconds. */
juce::Image paintPlot (const PlotData& data, int width = kPlotWidth, int height = kPlotHeight);

/** Paints the picture and writes it to a PNG file; false with `error` set when the file
    cannot be written. */
bool writePlot (const PlotData& data, const juce::File& png, juce::String& error);

/** "m:ss" for a time axis label ("1:05"), "h:mm:ss" past an hour. */
juce::String minutesSeconds (double seconds);

} // namespace qx::cli
