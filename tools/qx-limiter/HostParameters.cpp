/*
 * Turns the plug-in's parameters into a table that the command line parses against and prints
 * from. The first call to hostParameters() builds a processor and copies the range, choices and
 * default of its choice and float parameters; the table then stays for the rest of the run, and
 * findHostParameter() searches it. HostParameter::parse() goes from text to a plain value and
 * textOf() goes back.
 */
#include "HostParameters.h"

#include "Processor.h"

#include <charconv>
#include <cmath>

namespace qx::cli
{

// `value` is meaningful only when this returns true.
bool parseNumber (const juce::String& text, double& value)
{
    const auto utf8 = text.trim().toStdString();
    if (utf8.empty())
        return false;

    const char* begin = utf8.data();
    const char* end = begin + utf8.size();
    // from_chars takes a leading minus but no plus, so "+1.5" is read from its second character.
    if (*begin == '+')
        ++begin;

    const auto [ptr, ec] = std::from_chars (begin, end, value);
    // The pointer test rejects trailing text as in "3x"; the finite test is needed because
    // from_chars accepts "inf" and "nan".
    return ec == std::errc() && ptr == end && std::isfinite (value);
}

namespace
{
juce::String squeezed (const juce::String& s)
{
    return s.removeCharacters (" \t").toLowerCase();
}

juce::String formatNumber (float value, float interval)
{
    // A step of 0.1 gives one decimal, so -1 reads "-1.0"; finer steps, and a step of 0, give two.
    const int decimals = interval >= 1.0f ? 0 : (interval >= 0.1f ? 1 : 2);
    return juce::String (value, decimals);
}

std::vector<HostParameter> readParameters()
{
    // A processor instance is the one source of the parameter set.
    LimiterProcessor processor;
    std::vector<HostParameter> result;

    for (auto* p : processor.getParameters())
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);
        // Without an ID there would be no option name to offer.
        if (withId == nullptr || withId->paramID == "learn")
            continue;

        HostParameter entry;
        entry.id = withId->paramID;
        entry.name = withId->getName (64);

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
        {
            entry.isChoice = true;
            entry.choices = choice->choices;
            entry.minimum = 0.0f;
            entry.maximum = static_cast<float> (choice->choices.size() - 1);
            entry.interval = 1.0f;
            // Nothing has been set on this new processor yet, so its current index is the default.
            entry.defaultValue = static_cast<float> (choice->getIndex());
        }
        else if (auto* floatParam = dynamic_cast<juce::AudioParameterFloat*> (p))
        {
            entry.label = floatParam->getLabel();
            entry.minimum = floatParam->range.start;
            entry.maximum = floatParam->range.end;
            entry.interval = floatParam->range.interval;
            entry.defaultValue = floatParam->get();
        }
        else
        {
            // An entry can describe only choices and float ranges, so other parameter types get no
            // option.
            continue;
        }

        result.push_back (entry);
    }

    return result;
}
} // namespace

juce::String HostParameter::textOf (float plain) const
{
    if (isChoice)
        return choices[juce::roundToInt (plain)];

    return formatNumber (plain, interval) + (label.isNotEmpty() ? " " + label : juce::String());
}

juce::String HostParameter::parse (const juce::String& text, float& plain) const
{
    if (isChoice)
    {
        const auto wanted = squeezed (text);
        for (int i = 0; i < choices.size(); ++i)
        {
            if (squeezed (choices[i]) == wanted)
            {
                plain = static_cast<float> (i);
                return {};
            }
        }

        return optionName() + " '" + text + "': choose one of \"" + choices.joinIntoString ("\", \"") + "\"";
    }

    auto number = text.trim();
    // The label goes first, then the gap before it: "-1 dB" becomes "-1 " and then "-1".
    if (label.isNotEmpty() && number.endsWithIgnoreCase (label))
        number = number.dropLastCharacters (label.length()).trimEnd();

    const auto range = formatNumber (minimum, interval) + " to " + formatNumber (maximum, interval)
                     + (label.isNotEmpty() ? " " + label : juce::String());

    double value = 0.0;
    if (! parseNumber (number, value))
        return optionName() + " '" + text + "': not a number (" + name + " takes " + range + ")";

    // Both limits are allowed. The test runs on the double, before narrowing to float, and `plain`
    // stays untouched on an error.
    if (value < static_cast<double> (minimum) || value > static_cast<double> (maximum))
        return optionName() + " " + text + ": out of range (" + name + " takes " + range + ")";

    plain = static_cast<float> (value);
    return {};
}

const std::vector<HostParameter>& hostParameters()
{
    // Built once, by whichever thread calls first, and that thread also constructs the processor.
    static const std::vector<HostParameter> parameters = readParameters();
    return parameters;
}

// The ID must match exactly, case included. The pointer leads into the static table, so it stays
// valid for the whole run.
const HostParameter* findHostParameter (const juce::String& id)
{
    for (const auto& p : hostParameters())
        if (p.id == id)
            return &p;
    return nullptr;
}

} // namespace qx::cli
