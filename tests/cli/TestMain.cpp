#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "ScratchSettings.h"

// The option parser reads the parameter set from a processor instance, which wants
// JUCE initialised; the test thread is the message thread. The tool runs with per-user
// settings (the window size file its pictures read) in a folder of this run.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    const qx::test::ScratchSettings settings ("qx-cli-tests");

    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
