// qx_lv2_turtle BUNDLE BINARY VERSION: writes the LV2 bundle's Turtle from the
// processor's own parameters (run by the build after the plug-in is linked).

#include "Lv2Turtle.h"
#include "Processor.h"

#include <cstdio>

int main (int argc, char* argv[])
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: qx_lv2_turtle BUNDLE BINARY VERSION\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
    LimiterProcessor processor;

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1])));
    const qx::lv2::TurtleInfo info { juce::String::fromUTF8 (argv[2]), juce::String::fromUTF8 (argv[3]) };
    if (! qx::lv2::writeBundleTurtle (bundle, qx::lv2::portTable (processor), info))
    {
        std::fprintf (stderr, "qx_lv2_turtle: cannot write the Turtle into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
