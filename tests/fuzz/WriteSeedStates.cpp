// Writes the fuzzers' seed corpus: states saved by the processor at several settings,
// states in the older mode order, and partial ones, each as a whole block (block/) and
// as the XML text inside it (xml/).
//
//     qx_write_seed_states <corpus directory>
#include "Processor.h"

#include <cstdio>

namespace
{
struct Setting
{
    const char* id;
    float plain;
};

struct SavedSeed
{
    const char* name;
    std::vector<Setting> settings;
};

struct TextSeed
{
    const char* name;
    const char* xml;
};

const SavedSeed kSaved[] = {
    { "defaults", {} },
    { "every-parameter-moved", { { "bypass", 1 }, { "gain", 24 }, { "ceil", -12 }, { "rel", 300 }, { "mode", 1 },
                                 { "tp", 0 }, { "dither", 2 }, { "target", -6 }, { "learn", 1 } } },
    { "multiband-tp-off", { { "mode", 1 }, { "tp", 0 }, { "gain", 6.3f }, { "ceil", -1 } } },
    { "live", { { "mode", 2 }, { "tp", 0 }, { "rel", 120 }, { "target", -14 } } },
    { "dither-16", { { "dither", 1 }, { "gain", -12 }, { "ceil", -0.1f }, { "rel", 10 } } },
};

// Written by older versions: no modeOrder (or 1), choices stored as Live 0 ms, Master,
// Multiband; and states missing parameters that did not exist yet.
const TextSeed kText[] = {
    { "old-order-all", "<QXLimiter><PARAM id=\"bypass\" value=\"0.0\"/><PARAM id=\"gain\" value=\"4.5\"/>"
                       "<PARAM id=\"ceil\" value=\"-1.0\"/><PARAM id=\"rel\" value=\"60.0\"/><PARAM id=\"mode\" value=\"0.0\"/>"
                       "<PARAM id=\"tp\" value=\"1.0\"/><PARAM id=\"dither\" value=\"1.0\"/><PARAM id=\"target\" value=\"-14.0\"/>"
                       "<PARAM id=\"learn\" value=\"0.0\"/></QXLimiter>" },
    { "old-order-1", "<QXLimiter modeOrder=\"1\"><PARAM id=\"mode\" value=\"2\"/><PARAM id=\"gain\" value=\"3.5\"/></QXLimiter>" },
    { "old-missing-target", "<QXLimiter><PARAM id=\"gain\" value=\"2.0\"/><PARAM id=\"mode\" value=\"1\"/>"
                            "<PARAM id=\"ceil\" value=\"-0.5\"/></QXLimiter>" },
    { "lower-case-root", "<qxlimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"-4\"/></qxlimiter>" },
    { "out-of-range", "<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"99\"/><PARAM id=\"rel\" value=\"-5\"/>"
                      "<PARAM id=\"dither\" value=\"7\"/></QXLimiter>" },
};

bool write (const juce::File& dir, const juce::String& name, const juce::MemoryBlock& block)
{
    const auto blockFile = dir.getChildFile ("block").getChildFile (name + ".bin");
    const auto xmlFile = dir.getChildFile ("xml").getChildFile (name + ".xml");
    // The block is magic, length, text, zero byte; the text alone seeds the XML fuzzer.
    const auto text = block.getSize() > 9 ? juce::MemoryBlock (static_cast<const char*> (block.getData()) + 8, block.getSize() - 9)
                                          : juce::MemoryBlock();
    return blockFile.getParentDirectory().createDirectory() && xmlFile.getParentDirectory().createDirectory()
           && blockFile.replaceWithData (block.getData(), block.getSize())
           && xmlFile.replaceWithData (text.getData(), text.getSize());
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: qx_write_seed_states <corpus directory>\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    const juce::File dir (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    int index = 0;
    bool ok = true;

    for (const auto& seed : kSaved)
    {
        LimiterProcessor p;
        for (const auto& s : seed.settings)
            if (auto* param = p.parameters.getParameter (s.id))
                param->setValueNotifyingHost (param->convertTo0to1 (s.plain));

        juce::MemoryBlock block;
        p.getStateInformation (block);
        ok = write (dir, juce::String (++index).paddedLeft ('0', 2) + "-" + seed.name, block) && ok;
    }

    for (const auto& seed : kText)
    {
        const auto xml = juce::parseXML (juce::String (seed.xml));
        if (xml == nullptr)
            return 1;

        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        ok = write (dir, juce::String (++index).paddedLeft ('0', 2) + "-" + seed.name, block) && ok;
    }

    std::printf ("%d seed states written to %s\n", index, dir.getFullPathName().toRawUTF8());
    return ok ? 0 : 1;
}
