#pragma once

#include "Look.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qx
{
// A data-driven plug-in editor. The constructor turns a list of short item strings into
// a grid of controls bound to the parameter tree and sizes itself; the code that sets it
// up may then fill the public record lists (meters, button statuses, knob decorations)
// that the timer, the painting and the mouse handling read.
//
// Item language: "#Heading", "!powerId", "_" (empty cell), "*Caption:id1,id2" (reset
// button), or a parameter id with an optional leading "[" and trailing "]" (a framed
// group), at most one prefix ("=" combo box, "~" inverted or cycling button, "|" fader,
// "?" dimmed until clicked) and an optional ">switchId" (knob bypass switch).
class Editor : public juce::AudioProcessorEditor,
               public juce::Timer
{
public:
    static constexpr int kLeftColumnWidth = 190;
    static constexpr int kHeaderHeight = 48;
    static constexpr int kCellWidth = 104;
    static constexpr int kCellHeight = 122;
    static constexpr int kRowHeight = 126;
    static constexpr int kFaderHeight = 206;
    static constexpr int kFaderRowHeight = 210;
    static constexpr int kMaxColumns = 8;
    static constexpr int kMainMeterWidth = 70;
    static constexpr int kMeterWidth = 76;
    static constexpr int kMinHeight = 220;
    static constexpr int kRefreshMs = 33;

    // One grid cell.
    struct Control
    {
        int x = 0;
        int y = 0;
        int height = kCellHeight;
        juce::String id;
        bool dimmed = false;
        bool inGroup = false;
        juce::RangedAudioParameter* switchParam = nullptr;
        juce::Label label;
        std::unique_ptr<juce::Slider> knob;
        std::unique_ptr<juce::ComboBox> combo;
        std::unique_ptr<juce::TextButton> button;
        std::unique_ptr<juce::ParameterAttachment> buttonAttachment;
        bool hasSwitch = false;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> knobAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> comboAttachment;
    };

    // A vertical meter right of the grid. Only `value` is required.
    struct Meter
    {
        juce::String name;
        std::function<float()> value;
        float lo = -60.0f;
        float hi = 0.0f;
        std::function<juce::String()> text;
        std::function<float()> mark;
        std::function<void (float)> setMark;
        std::function<void (bool)> markGesture;
        bool bipolar = false;
        std::function<std::pair<float, float>()> band;
        juce::String bandLabel;
        std::function<bool()> alert;
        float tickStep = 0.0f;
        bool fromTop = false;
        juce::Rectangle<int> bounds;
    };

    struct ButtonStatus
    {
        juce::String id;
        std::function<juce::String()> status;
        bool lastAlert = false;
        bool lastPhase = false;
        bool coloursSaved = false;
        juce::Colour savedColour;
        juce::Colour savedTextColour;
    };

    struct Section
    {
        juce::String title;
        int y = 0;
    };

    struct KnobMeter
    {
        juce::String id;
        std::function<float()> value;
        float fullScale = 1.0f;
        float shown = 0.0f;
    };

    struct KnobThreshold
    {
        juce::String id;
        std::function<float()> value;
        float shown = 0.0f;
    };

    struct KnobLevel
    {
        juce::String id;
        std::function<float()> value;
        float shown = 0.0f;
    };

    struct EnableWhen
    {
        juce::String id;
        std::function<bool()> condition;
        int lastState = -1;
    };

    struct MiniRef
    {
        std::unique_ptr<juce::Button> button;
        std::shared_ptr<void> companion; // kept alive with the button, only destroyed here
        Control* control = nullptr;
    };

    // A ring laid over a knob; the timer feeds `shown` from `value`.
    struct Ring : public juce::Component
    {
        std::function<float()> value;
        float fullScale = 1.0f;
        float shown = 0.0f;

        void paint (juce::Graphics&) override;
    };

    struct RingRef
    {
        std::unique_ptr<Ring> ring;
        Control* control = nullptr;
    };

    Editor (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& state, juce::StringArray items,
            juce::String title, juce::String meterLabel, std::function<float()> meterValue, float meterMax,
            std::function<juce::String()> meterText, int reservedA = 0, int reservedB = 0);
    ~Editor() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // Switches the neon backdrop on (bright: the stronger variant); it is rendered once
    // per editor size into `backdropCache`.
    void setNeonBackdrop (bool bright);

    // The header's latency text: "ZERO LATENCY", or "LATENCY " with milliseconds (one
    // decimal below 10 ms).
    static juce::String latencyNote (int samples, double sampleRate);

    // Orange of a blinking alert button, at full or dimmed brightness.
    static juce::Colour alertColour (bool dim);

    // The latency the header shows, in samples, and the rate that turns it into ms.
    struct LatencyShown
    {
        int samples = 0;
        double sampleRate = 0.0;
    };

    // What the header shows: `latencyShown` when set (for example the cost of the
    // current mode before a host has prepared the processor), else the processor's own.
    LatencyShown currentLatency() const;

    // A frame around controls first..last: notched when a knob is followed only by buttons.
    bool frameIsNotched (int first, int last) const;
    juce::Path framePath (int first, int last) const;

    std::function<void (juce::Graphics&, juce::Rectangle<int>)> backdrop;
    juce::Image backdropCache;
    Look look;
    juce::AudioProcessorValueTreeState& state;
    juce::OwnedArray<Control> controls;
    std::vector<RingRef> rings;
    std::vector<MiniRef> minis;
    std::unique_ptr<juce::TextButton> powerButton;
    std::unique_ptr<juce::Component> headerComponent;
    std::unique_ptr<juce::ParameterAttachment> powerAttachment;
    juce::Rectangle<int> gridArea;
    juce::Image logo;
    juce::Image logoScaled; // `logo` resampled to the size it is drawn at
    int shownLatency = -1;
    std::function<LatencyShown()> latencyShown;
    juce::String title;
    juce::String meterLabel;
    std::function<float()> meterValue;
    std::function<juce::String()> meterText;
    float meterMax = 0.0f;
    float meterLevel = 0.0f;
    juce::Rectangle<int> meterBounds;
    bool meterHidden = false;
    std::vector<Meter> meters;
    std::vector<KnobMeter> knobMeters;
    std::vector<EnableWhen> enableWhens;
    std::vector<std::pair<juce::String, std::function<juce::String()>>> labelTexts;
    std::vector<KnobThreshold> knobThresholds;
    std::vector<KnobLevel> knobLevels;
    std::vector<ButtonStatus> buttonStatuses;
    std::function<float()> meterScale;
    bool meterFromBottom = false;
    std::vector<std::pair<juce::String, int>> comboWidths;
    float meterTickStep = 0.0f;
    std::function<float()> meterHold;
    int draggedMeter = -1;
    int columns = 1;
    std::vector<Section> sections;
    std::vector<std::pair<int, int>> frames;

private:
    struct Cursor;
    void paintHeader (juce::Graphics&);
    void paintSections (juce::Graphics&);
    void paintFrames (juce::Graphics&);
    void paintMainMeter (juce::Graphics&);
    void paintMeters (juce::Graphics&);
    void addPowerButton (const juce::String& id);
    void addResetButton (const juce::String& item, Cursor& grid);
    void addParameterControl (juce::String item, Cursor& grid, bool& groupOpen);
    void addChoiceButton (Control& control, juce::AudioParameterChoice& choice, bool tilde);
    void addSwitch (Control& control, juce::RangedAudioParameter& sw);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};

// A meter's drag zone: its bar grown by 16 pixels beside it and 8 above and below.
bool inDragZone (juce::Rectangle<int> bar, juce::Point<int> p) noexcept;
} // namespace qx
