/*
 * Builds the editor's grid from the item strings and binds its widgets to their parameters. The
 * constructor walks the list once, and the add functions take cells from a shared Cursor, whose
 * final position gives the window height. Controls are appended in list order, since `frames`
 * refers to them by index. Where a button stands for a parameter, its attachment brings value
 * changes to the button and the click handler sends the next value back through the same
 * attachment, so the button's look follows the parameter and not the click.
 */
#include "Editor.h"

#include "BinaryData.h"

#include <algorithm>
#include <cstdlib>

namespace qx
{
// The grid grid of the constructor: cells fill a row of `columns`, then wrap.
struct Editor::Cursor
{
    int columns = 1;
    int column = 0;
    int rowTop = 0;
    int rowHeight = kRowHeight;

    void closeRow()
    {
        rowTop += rowHeight;
        column = 0;
        rowHeight = kRowHeight;
    }

    void advance()
    {
        if (++column == columns)
            closeRow();
    }
};

Editor::Editor (juce::AudioProcessor& processorToEdit, juce::AudioProcessorValueTreeState& stateToUse, juce::StringArray items,
                juce::String titleText, juce::String meterCaption, std::function<float()> meterValueGetter,
                float meterFullScale, std::function<juce::String()> meterTextGetter, int, int)
    : juce::AudioProcessorEditor (processorToEdit),
      state (stateToUse),
      title (std::move (titleText)),
      meterLabel (std::move (meterCaption)),
      meterValue (std::move (meterValueGetter)),
      meterText (std::move (meterTextGetter)),
      meterMax (meterFullScale)
{
    setLookAndFeel (&look);
    setOpaque (true); // paint() covers every pixel, so nothing behind the editor is drawn

    logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);

    int gridItems = 0;
    for (const auto& item : items)
        if (! item.startsWith ("#") && ! item.startsWith ("!"))
            ++gridItems;
    // Empty cells and reset buttons count too, over the whole list: two headings with 3 items each
    // give 6 columns, 20 items give 8, and a list without cells gives 1.
    columns = std::clamp (gridItems, 1, kMaxColumns);

    Cursor grid;
    grid.columns = columns;
    bool groupOpen = false;

    for (const auto& item : items)
    {
        if (item.startsWith ("#"))
        {
            // A full row has already been closed by advance(), so only a partly filled one is
            // ended here. One row of knobs under a first heading starts at 30 and ends at 156,
            // which puts the next heading at 166 and its cells at 196.
            if (grid.column > 0)
                grid.closeRow();
            if (grid.rowTop > 0 || ! sections.empty())
                grid.rowTop += 10;
            sections.push_back ({ item.substring (1), grid.rowTop });
            grid.rowTop += 30;
        }
        else if (item.startsWith ("!"))
        {
            addPowerButton (item.substring (1));
        }
        else if (item == "_")
        {
            grid.advance();
        }
        else if (item.startsWith ("*"))
        {
            addResetButton (item, grid);
        }
        else
        {
            addParameterControl (item, grid, groupOpen);
        }
    }

    if (grid.column > 0)
        grid.rowTop += grid.rowHeight;

    // Set, even to an empty string, it switches the neon backdrop on.
    if (std::getenv ("QX_NEON") != nullptr)
        setNeonBackdrop (false);

    // 56 is the header's 48 pixels plus 8 at the bottom; frames get 7 more because they reach
    // below their cells. One row of knobs gives 126 + 56 = 182, so kMinHeight's 220 wins.
    const int height = grid.rowTop + 56 + (frames.empty() ? 0 : 7);
    // setSize() calls resized() at once, so the controls and `columns` must be complete by now.
    setSize (columns * kCellWidth + kLeftColumnWidth + kMainMeterWidth, std::max (height, kMinHeight));

    startTimer (kRefreshMs);
}

Editor::~Editor()
{
    // `look` is a member and is destroyed before the Component base class, which must not be left
    // pointing at it.
    setLookAndFeel (nullptr);
}

void Editor::addPowerButton (const juce::String& id)
{
    // A later power item replaces the earlier button: drop its attachment first.
    powerAttachment.reset();
    powerButton = std::make_unique<juce::TextButton> ("BYPASS");
    powerButton->getProperties().set ("qxFlat", true);
    powerButton->getProperties().set ("qxPower", true);
    powerButton->setColour (juce::TextButton::buttonOnColourId, kBlue);
    powerButton->setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    addAndMakeVisible (*powerButton);

    auto* param = state.getParameter (id);
    if (param == nullptr)
        return;

    // The callback keeps a raw button pointer. `powerButton` is declared before `powerAttachment`,
    // so on destruction the attachment goes first; Control orders its button and attachment the
    // same way.
    auto* button = powerButton.get();
    powerAttachment = std::make_unique<juce::ParameterAttachment> (
        *param, [button] (float v) { button->setToggleState (v > 0.5f, juce::dontSendNotification); }, nullptr);

    // getValue() is normalised while setValueAsCompleteGesture() takes the parameter's real value;
    // for an on/off parameter both run from 0 to 1.
    powerButton->onClick = [this, param]
    {
        powerAttachment->setValueAsCompleteGesture (param->getValue() > 0.5f ? 0.0f : 1.0f);
    };
    // An attachment reports changes only, so this call gives the button its starting state.
    powerAttachment->sendInitialUpdate();
}

void Editor::addResetButton (const juce::String& item, Cursor& grid)
{
    auto* control = controls.add (new Control());
    control->x = grid.column * kCellWidth;
    control->y = grid.rowTop;
    grid.advance();

    // "*Reset:gain,mix" gives the caption "Reset" and two ids; without a colon the whole rest is
    // the caption and a click changes nothing.
    const auto rest = item.substring (1);
    const bool hasIds = rest.containsChar (':');
    const auto caption = hasIds ? rest.upToFirstOccurrenceOf (":", false, false) : rest;

    juce::StringArray ids;
    if (hasIds)
        ids.addTokens (rest.fromFirstOccurrenceOf (":", false, false), ",", "");

    control->button = std::make_unique<juce::TextButton> (caption);
    addAndMakeVisible (*control->button);

    control->button->onClick = [this, ids]
    {
        for (const auto& id : ids)
        {
            // Unknown ids are skipped, and trimming allows a space after a comma.
            // getDefaultValue() is normalised, as setValueNotifyingHost() expects; the gesture
            // calls tell the host where the edit begins and ends.
            if (auto* param = state.getParameter (id.trim()))
            {
                param->beginChangeGesture();
                param->setValueNotifyingHost (param->getDefaultValue());
                param->endChangeGesture();
            }
        }
    };
}

// Peels the item from the outside in: "[", "]", one prefix, then the switch id. "[|gain>cut]"
// opens and closes a group around a fader for `gain` with the switch `cut`. `groupOpen` lives in
// the constructor, so a group can run over several calls.
void Editor::addParameterControl (juce::String item, Cursor& grid, bool& groupOpen)
{
    if (item.startsWith ("["))
    {
        item = item.substring (1);
        groupOpen = true;
        // controls.size() is the index the control added below will get; the second number grows
        // with each later parameter control of the group.
        frames.emplace_back (controls.size(), controls.size());
    }

    const bool closesGroup = item.endsWith ("]");
    if (closesGroup)
        item = item.dropLastCharacters (1);

    juce::juce_wchar prefix = 0;
    if (item.isNotEmpty() && juce::String ("=~|?").containsChar (item[0]))
    {
        prefix = item[0];
        item = item.substring (1);
    }

    const auto id = item.upToFirstOccurrenceOf (">", false, false);
    const auto switchId = item.fromFirstOccurrenceOf (">", false, false);

    auto* control = controls.add (new Control());
    control->x = grid.column * kCellWidth;
    control->y = grid.rowTop;
    control->id = id;

    if (groupOpen)
    {
        control->inGroup = true;
        frames.back().second = controls.size() - 1;
    }
    if (closesGroup)
        groupOpen = false;

    if (prefix == '|')
    {
        // Must precede advance(): when the fader sits in the last column, advance() closes the row
        // and adds this height to `rowTop`, 210 instead of 126.
        control->height = kFaderHeight;
        grid.rowHeight = kFaderRowHeight;
    }
    grid.advance();

    // An id that names no parameter keeps its cell but gets no caption or widget.
    auto* param = state.getParameter (id);
    if (param == nullptr)
        return;

    control->label.setText (param->getName (64), juce::dontSendNotification);
    control->label.setJustificationType (juce::Justification::centred);
    control->label.setFont (juce::Font (juce::FontOptions (13.0f)));
    addAndMakeVisible (control->label);

    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param))
    {
        const int n = choice->choices.size();
        // Two choices make a button, with or without "~"; three do so only with "~". Any other
        // count, or the "=" prefix, makes a combo box.
        if (prefix == '=' || ! (n == 2 || (n == 3 && prefix == '~')))
        {
            control->combo = std::make_unique<juce::ComboBox>();
            control->combo->addItemList (choice->getAllValueStrings(), 1);
            addAndMakeVisible (*control->combo);
            control->comboAttachment =
                std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (state, id, *control->combo);
        }
        else
        {
            addChoiceButton (*control, *choice, prefix == '~');
        }
        return;
    }

    control->knob = std::make_unique<juce::Slider>();
    auto& knob = *control->knob;
    if (prefix == '|')
    {
        knob.setSliderStyle (juce::Slider::LinearVertical);
        knob.setColour (juce::Slider::trackColourId, kCyan);
        knob.setColour (juce::Slider::backgroundColourId, juce::Colour (0xff3a3f4d));
        knob.setColour (juce::Slider::thumbColourId, kCream);
    }
    else
    {
        knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    }
    knob.setTextBoxStyle (switchId.isEmpty() ? juce::Slider::TextBoxBelow : juce::Slider::NoTextBox, false, 76, 18);
    addAndMakeVisible (knob);
    // The value box was made while the knob had no parent, in the default look's colours;
    // JUCE tells no child about the look it inherits when added, so remake it in ours.
    knob.sendLookAndFeelChange();
    control->knobAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, id, knob);

    if (prefix == '?')
    {
        // The knob lets clicks through, so the first press reaches Editor::mouseDown(), which
        // unlocks it.
        control->dimmed = true;
        knob.setAlpha (0.38f);
        control->label.setAlpha (0.55f);
        knob.setInterceptsMouseClicks (false, false);
    }

    if (switchId.isNotEmpty())
        if (auto* sw = state.getParameter (switchId))
            addSwitch (*control, *sw);
}

void Editor::addChoiceButton (Control& control, juce::AudioParameterChoice& choice, bool tilde)
{
    // AudioParameterChoice makes its getValue() override private, so it is called through the base
    // class.
    juce::RangedAudioParameter& param = choice;
    control.button = std::make_unique<juce::TextButton>();
    auto* button = control.button.get();
    addAndMakeVisible (*button);

    const auto choices = choice.choices;
    auto setText = [button] (const juce::String& text)
    {
        if (button->getButtonText() != text)
        {
            button->setButtonText (text);
            button->repaint();
        }
    };

    if (choices.size() == 2)
    {
        control.buttonAttachment = std::make_unique<juce::ParameterAttachment> (
            param,
            [button, choices, tilde, setText] (float v)
            {
                setText (choices[v > 0.5f ? 1 : 0]);
                // "~" swaps which choice is lit: at v = 0 the test is false != true, so the first
                // choice shows lit.
                button->setToggleState ((v > 0.5f) != tilde, juce::dontSendNotification);
            },
            nullptr);

        control.button->onClick = [attachment = control.buttonAttachment.get(), &param]
        {
            attachment->setValueAsCompleteGesture (param.getValue() > 0.5f ? 0.0f : 1.0f);
        };
    }
    else
    {
        const bool hasOff = choices.contains ("Off");
        control.buttonAttachment = std::make_unique<juce::ParameterAttachment> (
            param,
            [button, choices, hasOff, setText] (float v)
            {
                const int r = juce::roundToInt (v);
                const int i = std::clamp (r, 0, 2);
                // The on colour is orange for index 2 when an "Off" choice exists. The toggle
                // state below is read back from the text just set, so without an "Off" choice the
                // button stays lit.
                button->setColour (juce::TextButton::buttonOnColourId, r == 2 && hasOff ? kOrange : kCyan);
                setText (choices[i]);
                button->setToggleState (button->getButtonText() != "Off", juce::dontSendNotification);
                button->repaint();
            },
            nullptr);

        control.button->onClick = [attachment = control.buttonAttachment.get(), &param, hasOff]
        {
            // With an "Off" choice the cycle runs 0, 2, 1, 0; otherwise 0, 1, 2, 0.
            constexpr int nextOff[] = { 2, 0, 1 };
            constexpr int nextSeq[] = { 1, 2, 0 };
            // Turns the normalised value into an index: 0.5 of three choices is 1, followed by 0
            // with an "Off" choice and by 2 without. The clamp keeps the index inside the tables.
            const auto i = (size_t) std::clamp (juce::roundToInt (param.convertFrom0to1 (param.getValue())), 0, 2);
            attachment->setValueAsCompleteGesture ((float) (hasOff ? nextOff[i] : nextSeq[i]));
        };
    }

    control.buttonAttachment->sendInitialUpdate();
}

void Editor::addSwitch (Control& control, juce::RangedAudioParameter& sw)
{
    control.button = std::make_unique<juce::TextButton>();
    auto* button = control.button.get();
    button->setColour (juce::TextButton::buttonOnColourId, kBlue);
    button->setColour (juce::TextButton::textColourOnId, juce::Colours::white);
    control.hasSwitch = true;
    addAndMakeVisible (*button);
    control.switchParam = &sw;

    juce::String caption = "BYPASS";
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&sw); choice != nullptr && choice->choices.size() > 1)
        caption = choice->choices[1].toUpperCase();
    if (caption == "OFF")
    {
        button->setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff3a4050));
        button->setColour (juce::TextButton::textColourOnId, kCream.withAlpha ((juce::uint8) 0xcc));
    }

    auto* knob = control.knob.get();
    // Runs when either the switch or the knob changes. While the switch is on, the button shows
    // the caption and the knob is faded and lets clicks through; otherwise the button shows the
    // knob's value.
    auto refresh = [button, knob, &sw, caption]
    {
        const bool on = sw.getValue() > 0.5f;
        knob->setInterceptsMouseClicks (! on, ! on);
        const auto text = on ? caption : knob->getTextFromValue (knob->getValue());
        if (button->getButtonText() != text)
        {
            button->setButtonText (text);
            button->repaint();
        }
        button->setToggleState (on, juce::dontSendNotification);
        knob->setAlpha (on ? 0.35f : 1.0f);
    };

    control.buttonAttachment = std::make_unique<juce::ParameterAttachment> (sw, [refresh] (float) { refresh(); }, nullptr);
    button->onClick = [attachment = control.buttonAttachment.get(), &sw]
    {
        attachment->setValueAsCompleteGesture (sw.getValue() > 0.5f ? 0.0f : 1.0f);
    };
    knob->onValueChange = refresh;
    refresh();
}

} // namespace qx
