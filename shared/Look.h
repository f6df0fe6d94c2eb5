#pragma once

#include "Colours.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace qx
{
// The editor's look and feel: a colour scheme for JUCE's widgets plus our own button
// backgrounds (rounded gradient, or flat for header buttons marked "qxFlat"), the power
// icon of buttons marked "qxPower", combo boxes and rotary knobs.
class Look : public juce::LookAndFeel_V4
{
public:
    Look();
    ~Look() override;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& colour,
                               bool highlighted, bool down) override;
    void drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;
    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox& box) override;
    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                           float startAngle, float endAngle, juce::Slider& slider) override;

private:
    // A knob's shadow, track, body and cap, which do not move with its value.
    static void drawKnobFace (juce::Graphics& g, float cx, float cy, float radius, float arcRadius, float startAngle,
                              float endAngle);

    struct KnobFace
    {
        juce::Rectangle<int> bounds;
        float startAngle = 0.0f, endAngle = 0.0f;
        juce::Image image;
    };
    std::vector<KnobFace> knobFaces; // drawn faces by knob geometry, message thread only
};
} // namespace qx
