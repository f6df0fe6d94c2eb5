#pragma once

#include "Colours.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace qx
{
// Where the chosen window size is kept for the user: one line, "100", "85" or "75".
// macOS: ~/Library/Application Support/Quillonwick/window-size.txt. Elsewhere the
// user's settings folder: $XDG_CONFIG_HOME (else ~/.config)/Quillonwick/window-size.txt.
// Neither creates nor reads the file.
juce::File uiScaleFile();

// The scale a file asks for: its trimmed text read as atoi does; 85 and 75 select those
// percentages, anything else (missing, empty, 100, 90...) full size.
float readUiScale (const juce::File&);

// The editor the host receives: the plug-in's own editor drawn at 100, 85 or 75 % below
// a 26-pixel bar whose button cycles the size and remembers it for the user.
class ScaledEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int kBarHeight = 26;

    ScaledEditor (juce::AudioProcessor& processorToEdit, juce::AudioProcessorEditor* innerEditor);
    ~ScaledEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void childBoundsChanged (juce::Component* child) override;

    // Lays the wrapped editor out at the current scale and resizes the window.
    void apply();

    std::unique_ptr<juce::AudioProcessorEditor> inner;
    juce::TextButton sizeButton;
    // Shows the controls' tooltips inside the editor, in every host and the Standalone
    // app (without one, JUCE shows none).
    juce::TooltipWindow tooltips { this, 600 };
    float scale = 1.0f;
    bool applying = false;

private:
    void stepSize();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScaledEditor)
};
} // namespace qx
