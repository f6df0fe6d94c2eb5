/*
 * Wraps another editor, shrinks it with a transform and puts a bar above it whose button steps
 * through three sizes. The constructor reads the stored percentage and lays everything out through
 * apply; a click changes the scale, stores it and calls apply again. A size change of the wrapped
 * editor also leads to apply, and the applying flag keeps that from recursing.
 */
#include "ScaledEditor.h"

#include <cmath>
#include <cstdlib>

namespace qx
{
juce::File uiScaleFile()
{
#if JUCE_MAC
    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Application Support");
#else
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    // An unset or relative XDG_CONFIG_HOME falls back to .config in the home folder.
    const auto base = juce::File::isAbsolutePath (xdg) ? juce::File (xdg)
                                                       : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");
#endif
    return base.getChildFile ("Quillonwick").getChildFile ("window-size.txt");
}

float readUiScale (const juce::File& file)
{
    const auto text = file.existsAsFile() ? file.loadFileAsString().trim() : juce::String();
    const int percent = std::atoi (text.toRawUTF8());
    if (percent == 85)
        return 0.85f;
    if (percent == 75)
        return 0.75f;
    return 1.0f;
}

namespace
{
// Truncation could turn a product just below 85 into 84, which readUiScale would take as full
// size.
int nearest (float v)
{
    return (int) std::nearbyint (v); // ties to even in the default rounding mode
}
} // namespace

ScaledEditor::ScaledEditor (juce::AudioProcessor& processorToEdit, juce::AudioProcessorEditor* innerEditor)
    : juce::AudioProcessorEditor (processorToEdit),
      inner (innerEditor)
{
    // innerEditor must not be null; inner owns it from here on.
    addAndMakeVisible (*inner);

    sizeButton.setColour (juce::TextButton::buttonColourId, kPanel);
    sizeButton.setColour (juce::TextButton::textColourOffId, kCream.withAlpha ((juce::uint8) 0xB2));
    sizeButton.setTooltip ("Window size");
    sizeButton.onClick = [this] { stepSize(); };
    addAndMakeVisible (sizeButton);

    scale = readUiScale (uiScaleFile());
    apply();
}

// The tooltip window and the size button go first (they are declared after `inner`), then
// the wrapped editor.
ScaledEditor::~ScaledEditor() = default;

void ScaledEditor::apply()
{
    applying = true;

    inner->setBounds (0, 0, inner->getWidth(), inner->getHeight());
    // Scaling comes before the shift, so the bar's height stays unscaled: at 0.75, y = 100 lands
    // at 101.
    inner->setTransform (juce::AffineTransform::scale (scale).translated (0.0f, (float) kBarHeight));

    const auto text = juce::String (nearest (scale * 100.0f)) + "%";
    if (sizeButton.getButtonText() != text)
        sizeButton.setButtonText (text);

    // An 800 by 600 editor at 0.85 gives a window of 680 by 536.
    setSize (nearest ((float) inner->getWidth() * scale), nearest ((float) inner->getHeight() * scale) + kBarHeight);
    sizeButton.toFront (false);

    applying = false;
}

void ScaledEditor::stepSize()
{
    // The thresholds lie between the steps, which avoids comparing floats for equality.
    scale = scale > 0.9f ? 0.85f : (scale > 0.8f ? 0.75f : 1.0f);

    const auto file = uiScaleFile();
    if (file.getParentDirectory().createDirectory())
        file.replaceWithText (juce::String (nearest (scale * 100.0f))); // a failed write keeps the size for this window only

    apply();
}

void ScaledEditor::resized()
{
    sizeButton.setBounds (getWidth() - 50, 4, 44, 18);
}

void ScaledEditor::paint (juce::Graphics& g)
{
    g.fillAll (kBg);
    g.setColour (kCream.withAlpha ((juce::uint8) 0x0F));
    g.fillRect (0, 25, getWidth(), 1);
}

void ScaledEditor::childBoundsChanged (juce::Component* child)
{
    // The button's own moves arrive here too and are ignored.
    if (child == inner.get() && ! applying)
        apply();
}
} // namespace qx
