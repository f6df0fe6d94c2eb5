// Saved states from hosts are untrusted bytes: a damaged session, a state of another
// plug-in, an older version's state. Whatever arrives, setStateInformation must neither
// crash nor leave a parameter outside its range, and what the processor then saves must
// restore to the same values.
//
// With QX_FUZZ_WRAP_XML=1 the input is the XML text and is wrapped in a well-formed
// block first; otherwise the input is the whole block.
#include "Processor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#ifndef QX_FUZZ_WRAP_XML
 #define QX_FUZZ_WRAP_XML 0
#endif

namespace
{
// One message manager and two processors for the whole run, as in a host: states keep
// arriving at instances that already exist.
struct Instances
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    LimiterProcessor processor;
    LimiterProcessor restored;
    juce::MemoryBlock elsewhere = stateElsewhere();
    std::uint64_t runs = 0;

    // Every parameter at a value that no restore is likely to leave behind by chance.
    static juce::MemoryBlock stateElsewhere()
    {
        LimiterProcessor p;
        const std::pair<const char*, float> values[] = { { "bypass", 1.0f }, { "gain", 23.9f }, { "ceil", -11.9f },
                                                         { "rel", 299.0f }, { "mode", 2.0f },   { "tp", 0.0f },
                                                         { "dither", 2.0f }, { "target", -29.9f } };
        for (const auto& [id, plain] : values)
            if (auto* param = p.parameters.getParameter (id))
                param->setValueNotifyingHost (param->convertTo0to1 (plain));

        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }
};

Instances* instances = nullptr;

[[noreturn]] void fail (const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "state fuzzer: %s: %s\n", what, detail.toRawUTF8());
    std::abort();
}

std::vector<float> plainValues (LimiterProcessor& p)
{
    std::vector<float> values;
    for (auto* param : p.getParameters())
    {
        const auto& id = dynamic_cast<juce::AudioProcessorParameterWithID&> (*param).paramID;
        values.push_back (p.parameters.getRawParameterValue (id)->load());
    }
    return values;
}

void checkRanges (LimiterProcessor& p)
{
    for (auto* param : p.getParameters())
    {
        const auto& id = dynamic_cast<juce::AudioProcessorParameterWithID&> (*param).paramID;
        const float value = p.parameters.getRawParameterValue (id)->load();
        const auto range = p.parameters.getParameterRange (id);
        if (! std::isfinite (value) || value < range.start || value > range.end)
            fail ("parameter out of range", id + " = " + juce::String (value, 9));

        const float normalised = param->getValue();
        if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            fail ("normalised value out of range", id + " = " + juce::String (normalised, 9));
    }

    if (p.parameters.getRawParameterValue ("learn")->load() != 0.0f)
        fail ("restored instance is listening", "learn");
}

// The XML text of a state block, for messages.
juce::String textOf (const juce::MemoryBlock& block)
{
    return block.getSize() > 9 ? juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, static_cast<int> (block.getSize() - 9))
                               : juce::String ("(no state)");
}

juce::MemoryBlock saved (LimiterProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

#if QX_FUZZ_WRAP_XML
juce::MemoryBlock wrapXml (const std::uint8_t* text, size_t size)
{
    juce::MemoryBlock block (size + 9, true);
    const std::uint32_t header[] = { juce::ByteOrder::swapIfBigEndian (0x21324356u),
                                     juce::ByteOrder::swapIfBigEndian (static_cast<std::uint32_t> (size)) };
    block.copyFrom (header, 0, sizeof (header));
    if (size > 0)
        block.copyFrom (text, 8, size);
    return block;
}
#endif
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    instances = new Instances(); // lives until exit, like a host's plug-in instances
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return -1; // a state of more than a megabyte is no state of ours; keeps runs short

    auto& p = instances->processor;
#if QX_FUZZ_WRAP_XML
    const auto block = wrapXml (data, size);
    p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
#else
    p.setStateInformation (data, static_cast<int> (size));
#endif

    checkRanges (p);
    const auto values = plainValues (p);

    // What was restored saves as a complete state in the current mode order ...
    const auto state = saved (p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));
    if (xml == nullptr || ! xml->hasTagName ("QXLimiter") || xml->getIntAttribute ("modeOrder") != 2)
        fail ("saved state is not a current state", textOf (state));

    for (auto* param : p.getParameters())
    {
        const auto& id = dynamic_cast<juce::AudioProcessorParameterWithID&> (*param).paramID;
        bool found = false;
        for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
            found = found || child->getStringAttribute ("id") == id;
        if (! found)
            fail ("saved state lacks a parameter", id + "\n  state: " + textOf (state));
    }

    // ... that restores every value exactly into an instance whose values all differ.
    auto& r = instances->restored;
    r.setStateInformation (instances->elsewhere.getData(), static_cast<int> (instances->elsewhere.getSize()));
    r.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    checkRanges (r);
    // The tree holds unsnapped values (a default release of 40 ms is 39.999996 there), so
    // a restore may land a rounding step away; anything more is a lost value.
    const auto again = plainValues (r);
    for (size_t i = 0; i < values.size(); ++i)
    {
        const auto& id = dynamic_cast<juce::AudioProcessorParameterWithID&> (*p.getParameters()[static_cast<int> (i)]).paramID;
        const auto range = p.parameters.getParameterRange (id);
        if (! (std::abs (values[i] - again[i]) <= 1.0e-6f * (range.end - range.start)))
            fail ("round trip changed a value", id + ": " + juce::String (values[i], 9) + " -> " + juce::String (again[i], 9)
                                                    + "\n  state: " + textOf (state));
    }

    // Timers and async updates run now and then, as on a host's message thread.
    if (++instances->runs % 256 == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    return 0;
}
