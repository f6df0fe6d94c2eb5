// The processor's saved state: writing it, and reading back what a host hands over,
// whatever shape it is in.

#include "Processor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace
{
constexpr auto kStateModeOrderAttribute = "modeOrder";
constexpr int kCurrentModeOrder = 2;

// Older states stored the mode choices as Live 0 ms, Master, Multiband. The value is
// clamped before it is rounded: a damaged state may hold any number.
int convertOldModeIndex (double storedValue) noexcept
{
    constexpr int conv[] = { 2, 0, 1 };
    return conv[qx::nearestInt (std::clamp (storedValue, 0.0, 2.0))];
}

// True when the text is well-formed UTF-8 up to its end or a zero byte. JUCE's strings
// and XML parser step over a character by its lead byte alone, so a lead byte without
// its continuation bytes takes them past the end of the text; JUCE's own check
// (CharPointer_UTF8::isValidString) does not look at the continuation bytes.
bool isWellFormedUtf8 (const char* text, size_t length) noexcept
{
    for (size_t i = 0; i < length && text[i] != 0;)
    {
        const auto lead = static_cast<unsigned char> (text[i]);
        const size_t extra = lead < 0x80 ? 0 : lead < 0xc2 ? 4 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : lead < 0xf5 ? 3 : 4;
        if (extra > 3 || i + extra >= length)
            return false;

        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xc0) != 0x80)
                return false;

        i += extra + 1;
    }
    return true;
}

// True when the text holds no markup a saved state never has: no "<!" (document type
// declarations, whose entities can expand without bound, comments, CDATA) and no "<?"
// other than one XML declaration at the very start. JUCE's XML parser does not come
// back from some damaged processing instructions, so such text is not parsed at all.
bool hasOnlyStateMarkup (const char* text, size_t length) noexcept
{
    const std::string_view view (text, static_cast<size_t> (std::find (text, text + length, '\0') - text));
    const auto start = view.find_first_not_of (" \t\r\n");
    const auto firstPi = view.find ("<?");

    if (view.find ("<!") != std::string_view::npos)
        return false;
    if (firstPi == std::string_view::npos)
        return true;
    return firstPi == start && view.find ("<?", firstPi + 2) == std::string_view::npos;
}

// The state block is JUCE's XML wrapper: magic "VC2!", the text's length as an unsigned
// little-endian word, the text, a zero byte. A stated length past the end of the block
// is cut to the block.
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes)
{
    constexpr std::uint32_t magic = 0x21324356;
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto storedLength = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    const auto length = std::min (static_cast<std::uint64_t> (sizeInBytes - 8), static_cast<std::uint64_t> (storedLength));
    if (length == 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    if (! isWellFormedUtf8 (text, static_cast<size_t> (length)) || ! hasOnlyStateMarkup (text, static_cast<size_t> (length)))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text, static_cast<int> (length)));
}

// A state's numbers as JUCE reads them (leading white space, a sign, the longest number
// at the start, 0 when there is none), without the signed overflows of JUCE's readers
// on some texts (an exponent of ten digits or more, the most negative int), which are
// undefined behaviour. No number of ours is longer than a few dozen characters.
double readStateDouble (const juce::String& text)
{
    constexpr int kLongest = 64;
    const juce::String rest (text.getCharPointer().findEndOfWhitespace());
    if (rest.length() > kLongest)
        return std::numeric_limits<double>::quiet_NaN();

    // An exponent of more than four digits (after its leading zeros) puts any mantissa
    // of this length beyond the doubles either way; 99999 gives JUCE's infinity or zero.
    auto number = rest.toStdString();
    size_t i = (! number.empty() && (number[0] == '-' || number[0] == '+')) ? 1 : 0;
    const auto isDigit = [&number] (size_t at) { return at < number.size() && number[at] >= '0' && number[at] <= '9'; };
    for (bool point = false; isDigit (i) || (! point && i < number.size() && number[i] == '.'); ++i)
        point = point || number[i] == '.';

    if (i < number.size() && (number[i] == 'e' || number[i] == 'E'))
    {
        size_t first = i + 1;
        if (first < number.size() && (number[first] == '-' || number[first] == '+'))
            ++first;
        size_t significant = first;
        while (significant < number.size() && number[significant] == '0')
            ++significant;
        size_t end = significant;
        while (isDigit (end))
            ++end;
        if (end - significant > 4)
            number = number.substr (0, first) + "99999" + number.substr (end);
    }

    return juce::String::fromUTF8 (number.c_str()).getDoubleValue();
}

int readStateInt (const juce::String& text)
{
    // Digits past the sixth change nothing a state's small integers can mean.
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative)
        ++p;

    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (value * 10 + static_cast<int> (*p - '0'), 1000000);
    return negative ? -value : value;
}

// What a state says about our parameters and nothing else, in the state's order: the
// first PARAM of each known id, if its value is a finite number. Whatever else a damaged
// or foreign state holds (other elements, repeated ids or attributes, values that are no
// number) is dropped; a parameter left out keeps its current value
// (keepValuesOfMissingParameters).
std::unique_ptr<juce::XmlElement> parameterListOf (const juce::XmlElement& xml, const juce::Identifier& type,
                                                   const juce::StringArray& knownIds)
{
    auto result = std::make_unique<juce::XmlElement> (type);
    if (xml.hasAttribute (kStateModeOrderAttribute))
        result->setAttribute (kStateModeOrderAttribute, readStateInt (xml.getStringAttribute (kStateModeOrderAttribute)));

    juce::StringArray seen;
    for (auto* child : xml.getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = child->getStringAttribute ("id");
        if (! knownIds.contains (id) || seen.contains (id))
            continue;

        seen.add (id);
        const auto value = child->hasAttribute ("value") ? readStateDouble (child->getStringAttribute ("value"))
                                                         : std::numeric_limits<double>::quiet_NaN();
        if (std::isfinite (value))
        {
            auto* kept = result->createNewChildElement ("PARAM");
            kept->setAttribute ("id", id);
            kept->setAttribute ("value", value);
        }
    }
    return result;
}

void convertOldModeOrder (juce::XmlElement& xml)
{
    if (xml.hasAttribute (kStateModeOrderAttribute) && xml.getIntAttribute (kStateModeOrderAttribute) > 1)
        return;

    for (auto* child : xml.getChildIterator())
        if (child->getStringAttribute ("id") == "mode")
            child->setAttribute ("value", convertOldModeIndex (child->getDoubleAttribute ("value", 0.0)));
}
} // namespace

//==============================================================================
void LimiterProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    const auto xml = state.createXml();
    if (xml == nullptr)
        return;

    xml->setAttribute (kStateModeOrderAttribute, kCurrentModeOrder);
    copyXmlToBinary (*xml, destData);
}

// A state that lacks a parameter (one written before the parameter existed) leaves it at
// its current value; the tree replacement alone would reset it to its default.
void LimiterProcessor::keepValuesOfMissingParameters (juce::XmlElement& xml) const
{
    for (auto* param : getParameters())
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param);
        if (withId == nullptr)
            continue;

        bool found = false;
        for (auto* child : xml.getChildWithTagNameIterator ("PARAM"))
            found = found || child->getStringAttribute ("id") == withId->paramID;

        if (! found)
        {
            auto* child = xml.createNewChildElement ("PARAM");
            child->setAttribute ("id", withId->paramID);
            child->setAttribute ("value", static_cast<double> (parameters.getRawParameterValue (withId->paramID)->load()));
        }
    }
}

void LimiterProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateXml (data, sizeInBytes);

    if (xml != nullptr && xml->getTagName().equalsIgnoreCase (parameters.state.getType().toString()))
    {
        juce::StringArray ids;
        for (auto* param : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param))
                ids.add (withId->paramID);

        const auto state = parameterListOf (*xml, parameters.state.getType(), ids);
        convertOldModeOrder (*state);
        keepValuesOfMissingParameters (*state);
        parameters.replaceState (juce::ValueTree::fromXml (*state));

        // The restored settings are the interlock's new starting point. Take it now: a
        // restore that changes neither the mode nor True Peak (undo or a preset recall
        // while live) causes no update of its own, and a later one would take a mode
        // change made after the restore for part of the restored state.
        interlockNeedsBaseline = true;
        if (juce::MessageManager::existsAndIsCurrentThread())
            updateTruePeakInterlock();
        else
            triggerAsyncUpdate();
    }

    // A restored instance never starts listening by itself.
    setChoiceNotifyingHost ("learn", 0.0f);
}
