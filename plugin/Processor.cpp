/*
 * Declares the limiter's parameters, answers the host's questions about buses and latency, and
 * sends normal and bypassed audio blocks down one shared process() path. The constructor looks up
 * each raw parameter value once, and later code reads the settings through those atomic pointers.
 * Latency reports, the True Peak interlock and the two learn steps run together from the
 * asynchronous update, on the message thread. The interlock carries state from one update to the
 * next, so its outcome depends on the previous mode as well as the current settings.
 */
#include "Processor.h"

#include "Decibels.h"

#include <algorithm>

namespace
{
int modeIndexFromRaw (float raw) noexcept
{
    // Rounds before clamping, so the result is always a valid index into a three-entry table: a
    // raw 1.0 gives 1 and a raw 3.0 gives 2.
    return std::clamp (qx::nearestInt (raw), 0, 2);
}
} // namespace

//==============================================================================
LimiterProcessor::LimiterProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "QXLimiter", layout())
{
    // The parameter tree owns these atomics, so the pointers stay valid as long as it does and
    // need no lookup by name on each read.
    rawGain = parameters.getRawParameterValue ("gain");
    rawCeil = parameters.getRawParameterValue ("ceil");
    rawRel = parameters.getRawParameterValue ("rel");
    rawMode = parameters.getRawParameterValue ("mode");
    rawBypass = parameters.getRawParameterValue ("bypass");
    rawDither = parameters.getRawParameterValue ("dither");
    rawTarget = parameters.getRawParameterValue ("target");
    rawLearn = parameters.getRawParameterValue ("learn");
    rawTp = parameters.getRawParameterValue ("tp");
}

LimiterProcessor::~LimiterProcessor()
{
    // Comes before the join: a pending update could otherwise still run and call
    // startLearnAnalysis() while the object is being torn down.
    cancelPendingUpdate();

    // Destroying a std::thread that is still joinable terminates the program, so a started
    // analysis is waited for here.
    if (learnThread.joinable())
        learnThread.join();
}

juce::AudioProcessorValueTreeState::ParameterLayout LimiterProcessor::layout()
{
    auto withLabel = [] (const juce::String& label) { return juce::AudioParameterFloatAttributes().withLabel (label); };

    auto choice = [] (const char* id, const char* name, juce::StringArray choices, int defaultIndex)
    {
        return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, name, choices, defaultIndex);
    };

    auto floatParam = [] (const char* id, const char* name, juce::NormalisableRange<float> range, float defaultValue,
                          juce::AudioParameterFloatAttributes attributes)
    {
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name, range, defaultValue, attributes);
    };

    juce::AudioProcessorValueTreeState::ParameterLayout result;
    // The IDs must match the strings looked up elsewhere, and the order of choices fixes their raw
    // indices. Release has a skew of 0.5, which gives short times more of the travel: the halfway
    // position is 10 + 290 × 0.25, about 82 ms, not 155.
    result.add (choice ("bypass", "Bypass", { "Active", "Bypass" }, 0),
                floatParam ("gain", "Gain", { -12.0f, 24.0f, 0.1f, 1.0f }, 0.0f, withLabel ("dB")),
                floatParam ("ceil", "Ceiling", { -12.0f, 0.0f, 0.1f, 1.0f }, -0.3f, withLabel ("dB")),
                floatParam ("rel", "Release", { 10.0f, 300.0f, 1.0f, 0.5f }, 40.0f, withLabel ("ms")),
                choice ("mode", "Mode", { "Master", "Multiband", "Live 0 ms" }, 0),
                choice ("tp", "True Peak", { "Off", "On" }, 1),
                choice ("dither", "Dither", { "Off", "16 bit", "24 bit" }, 0),
                floatParam ("target", "Target", { -30.0f, -6.0f, 0.1f, 1.0f }, -16.0f, withLabel ("LUFS")),
                choice ("learn", "Learn", { "Learn", "Listening" }, 0));
    return result;
}

int LimiterProcessor::engMode() const noexcept
{
    // Translates the menu order into the engine's numbering: Master 0 becomes 1, Multiband 1
    // becomes 2 and Live 2 becomes 0. Reordering the menu means changing this table too.
    constexpr int m[] = { 1, 2, 0 };
    return m[modeIndexFromRaw (rawMode->load())];
}

//==============================================================================
const juce::String LimiterProcessor::getName() const { return "QX Limiter"; }
double LimiterProcessor::getTailLengthSeconds() const { return 0.0; }
bool LimiterProcessor::acceptsMidi() const { return false; }
bool LimiterProcessor::producesMidi() const { return false; }
bool LimiterProcessor::hasEditor() const { return true; }
int LimiterProcessor::getNumPrograms() { return 1; }
int LimiterProcessor::getCurrentProgram() { return 0; }
void LimiterProcessor::setCurrentProgram (int) {}
// Hosts list this one program by name; the VST3 validator rejects a nameless one.
const juce::String LimiterProcessor::getProgramName (int) { return "Default"; }
void LimiterProcessor::changeProgramName (int, const juce::String&) {}
void LimiterProcessor::releaseResources() {}

juce::VST3ClientExtensions* LimiterProcessor::getVST3ClientExtensions()
{
    return &grInfo;
}

bool LimiterProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    const auto& out = layouts.getMainOutputChannelSet();
    // Mono to mono and stereo to stereo are accepted; a layout that changes the channel count is
    // refused.
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void LimiterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void LimiterProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

juce::AudioProcessorParameter* LimiterProcessor::getBypassParameter() const
{
    // The host's bypass switch is the plug-in's own Bypass, so a host shows one switch and
    // bypassing keeps the latency. (The LV2's `enabled` port drives it the same way.)
    return parameters.getParameter ("bypass");
}

std::pair<int, double> LimiterProcessor::latencyForDisplay() const
{
    if (prepared.load())
        return { getLatencySamples(), getSampleRate() };

    constexpr double kDefaultRate = 48000.0;
    // Until the processor is prepared there is no host rate to use, so the latency is worked out
    // from the current mode and True Peak setting at 48 kHz.
    return { Engine::latencyFor (engMode(), rawTp->load() > 0.5f, kDefaultRate), kDefaultRate };
}

//==============================================================================
void LimiterProcessor::handleAsyncUpdate()
{
    // Several triggers can merge into one update, so this takes the latest stored latency rather
    // than one value per trigger.
    setLatencySamples (latencySamples.load());
    updateTruePeakInterlock();
    startLearnAnalysis();
    finishLearnAnalysis();
}

void LimiterProcessor::setChoiceNotifyingHost (const char* paramId, float normalisedValue)
{
    // The value is in the 0 to 1 range, not a choice index; for a two-way choice such as "tp", 0
    // is Off and 1 is On. An unknown ID does nothing.
    if (auto* p = parameters.getParameter (paramId))
        p->setValueNotifyingHost (normalisedValue);
}

void LimiterProcessor::updateTruePeakInterlock()
{
    // Live 0 ms never uses true-peak detection: the switch shows that while live, and
    // True Peak comes back when live mode is left, if it was on before.
    const bool live = qx::nearestInt (rawMode->load()) >= 2;
    const bool tpOn = rawTp->load() > 0.5f;

    if (interlockNeedsBaseline)
    {
        // Right after construction or a state restore the settings are the user's: keep
        // them, except that True Peak cannot stay on in live mode.
        interlockNeedsBaseline = false;
        if (live && tpOn)
        {
            // Once the switch is cleared, this flag is the only record that it was on.
            tpWasOn = true;
            setChoiceNotifyingHost ("tp", 0.0f);
        }
        else if (! live)
        {
            tpWasOn = tpOn;
        }
        wasLive = live;
        return;
    }

    // Live with True Peak already off matches neither branch, so repeated updates in live mode
    // keep the remembered state. Example: Master with it on, then Live, stores true and switches
    // it off; moving to Multiband finds wasLive and tpWasOn set and switches it on again.
    if (live && tpOn)
    {
        tpWasOn = true;
        setChoiceNotifyingHost ("tp", 0.0f);
    }
    else if (! live)
    {
        bool tpNow = tpOn;
        if (wasLive && tpWasOn && ! tpOn)
        {
            setChoiceNotifyingHost ("tp", 1.0f);
            // tpOn was read before the switch changed, so the new state is tracked separately.
            tpNow = true;
        }

        if (tpNow)
            tpWasOn = true;
        else if (! wasLive)
            tpWasOn = false;
    }

    // Stored last, because the branches above need the mode of the previous update to notice that
    // live mode was left.
    wasLive = live;
}

