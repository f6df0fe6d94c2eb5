#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

// The option parser reads the parameter set from a processor instance, which wants
// JUCE initialised; the test thread is the message thread. The tool runs with per-user
// settings (the window size file its pictures read) in a folder of this run.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    const auto settings = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-cli-tests", "");
    settings.createDirectory();
    ::setenv ("XDG_CONFIG_HOME", settings.getFullPathName().toRawUTF8(), 1);

    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    settings.deleteRecursively();
    return result;
}
