/*
 * Builds real editors on a small processor whose parameters are chosen for the tests, and gives
 * the tests the means to drive and inspect them. The fixture owns the processor; editors and
 * gesture counters attach to its parameter tree and must be destroyed before it. Values can be
 * changed at the parameter, as a host would, or by a click that goes through the message loop, so
 * JUCE's message manager has to be running. Drawing is checked by painting into transparent images
 * and comparing pixels within a tolerance.
 */
#pragma once

#include "Editor.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>

namespace qx::test
{
// A processor with nothing but a parameter tree that covers every kind of item: knobs,
// two-, three- and four-choice parameters, switches with "Bypass" and "Off" captions,
// a boolean and a parameter with an overlong name.
class TinyProcessor : public juce::AudioProcessor
{
public:
    // layout() is static because it runs here, before the processor is fully constructed.
    TinyProcessor() : parameters (*this, nullptr, "Tiny", layout()) {}

    // The tests rely on the names, defaults and order of choices given here. Changing the default
    // of f2, for example, breaks the reset test, which expects 1.
    static juce::AudioProcessorValueTreeState::ParameterLayout layout()
    {
        auto choice = [] (const char* id, juce::StringArray choices, int defaultIndex)
        { return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, juce::String (id).toUpperCase(), choices, defaultIndex); };
        // Knobs run from -10 to 10 in steps of 0.5, so a test value off those steps would be
        // rounded.
        auto knob = [] (const char* id, float defaultValue)
        { return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, juce::String (id).toUpperCase(),
                                                              juce::NormalisableRange<float> (-10.0f, 10.0f, 0.5f), defaultValue); };

        juce::AudioProcessorValueTreeState::ParameterLayout result;
        result.add (knob ("f1", 0.0f), knob ("f2", 1.0f), knob ("f3", -1.0f),
                    choice ("t2", { "Off", "On" }, 0),
                    choice ("c3", { "Master", "Multiband", "Live" }, 0),
                    choice ("c3off", { "Off", "16 bit", "24 bit" }, 0),
                    choice ("c4", { "A", "B", "C", "D" }, 0),
                    choice ("sw", { "Active", "Bypass" }, 0),
                    choice ("swoff", { "On", "Off" }, 0),
                    std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "flag", 1 }, "Flag", false),
                    std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "long", 1 }, juce::String::repeatedString ("n", 70),
                                                                 juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
        return result;
    }

    const juce::String getName() const override { return "Tiny"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    // The processor makes no editor itself; the tests construct one directly, with an item list of
    // their own.
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState parameters;
};

// The callbacks return constants, so what the editor reads through them stays the same however
// often its timer fires.
inline std::unique_ptr<Editor> makeEditor (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& state,
                                           const juce::StringArray& items)
{
    return std::make_unique<Editor> (processor, state, items, "Tiny", "GR", [] { return 0.0f; }, 18.0f,
                                     [] { return juce::String ("0.0 dB"); });
}

struct TinyFixture : public ::testing::Test
{
    TinyProcessor processor;
    // Refers into the processor, which must therefore be declared first.
    juce::AudioProcessorValueTreeState& state = processor.parameters;

    std::unique_ptr<Editor> make (const juce::StringArray& items) { return makeEditor (processor, state, items); }

    // Plain value of a parameter of the tree.
    float plain (const char* id) { return state.getParameter (id)->convertFrom0to1 (state.getParameter (id)->getValue()); }

    // Converts to the normalised range and notifies listeners, but opens no gesture. For f1, 5
    // becomes (5 + 10) / 20 = 0.75; for the three choices of c3, index 1 becomes 0.5.
    void setPlain (const char* id, float v)
    {
        auto* p = state.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (v));
    }
};

// Counts change gestures on one parameter.
struct GestureCounter : public juce::AudioProcessorParameter::Listener
{
    // Registers itself by address, so a counter must stay where it is and go before its parameter
    // does. Changes made before it exists are not counted.
    explicit GestureCounter (juce::AudioProcessorParameter& p) : param (p) { param.addListener (this); }
    ~GestureCounter() override { param.removeListener (this); }

    void parameterValueChanged (int, float) override { ++changes; }
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }

    juce::AudioProcessorParameter& param;
    int begins = 0, ends = 0, changes = 0;
};

// Component alphas are kept in 8 bits.
inline void expectAlpha (float actual, float expected)
{
    // One step of the 8-bit scale, about 0.004, is allowed: 0.38 is 96.9 of 255 and can only be
    // kept as a whole number.
    EXPECT_NEAR (actual, expected, 1.0f / 255.0f);
}

// A click as a user makes it: the button posts it and the message loop delivers it.
inline void click (juce::Button& b)
{
    b.triggerClick();
    // triggerClick() only posts the click. Without these 10 ms of message loop, the checks after
    // the call would still see the old state.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
}

// Adds a vertical meter and widens the editor by its column, as the limiter's wiring does.
inline void appendMeter (Editor& editor, Editor::Meter meter)
{
    // The meter goes in before the size changes, because setSize() itself calls resized() when the
    // size differs. The explicit call repeats the layout whether or not it did.
    editor.meters.push_back (std::move (meter));
    editor.setSize (editor.getWidth() + Editor::kMeterWidth, editor.getHeight());
    editor.resized();
}

// What paint() draws (no child components), on a transparent image of the editor's size.
inline juce::Image paintOf (Editor& editor)
{
    // The image starts cleared, so pixels that paint() leaves alone stay fully transparent.
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
    juce::Graphics g (image);
    editor.paint (g);
    return image;
}

// Captures only what is drawn above the child components, apart from paint() and the children.
inline juce::Image paintOverChildrenOf (Editor& editor)
{
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
    juce::Graphics g (image);
    editor.paintOverChildren (g);
    return image;
}

// True when two colours differ by at most `tolerance` in every channel.
inline bool sameColour (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    // The channels are 8-bit unsigned but are promoted to int before the subtraction, so a
    // negative difference does not wrap round.
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance && std::abs (a.getAlpha() - b.getAlpha()) <= tolerance;
}

// Number of pixels in `area` that differ from `background`.
inline int inkIn (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    int count = 0;
    // Parts of the area outside the image are dropped and count as no ink; an area wholly outside
    // gives 0.
    const auto clipped = area.getIntersection (image.getBounds());
    for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            if (! sameColour (image.getPixelAt (x, y), background, 8))
                ++count;
    return count;
}

// Builds a single click at x, y in the component's own coordinates, with no buttons or modifier
// keys held. The press position equals the current one and the last argument says the mouse has
// not been dragged.
inline juce::MouseEvent mouseAt (juce::Component& c, int x, int y)
{
    const juce::Point<float> pos ((float) x, (float) y);
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(), pos, {}, juce::MouseInputSource::defaultPressure,
             juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
             juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &c, &c, now, pos, now, 1, false };
}
} // namespace qx::test
