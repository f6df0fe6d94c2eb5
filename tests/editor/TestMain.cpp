#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

// JUCE's GUI runtime without a window: the test thread is the message thread, no
// component is put on the desktop, and painting goes into images (DISPLAY may be unset).
// Per-user settings (the window size file) go to a folder of this run, never the user's.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    const auto settings = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qx-editor-tests", "");
    settings.createDirectory();
    ::setenv ("XDG_CONFIG_HOME", settings.getFullPathName().toRawUTF8(), 1);

    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    settings.deleteRecursively();
    return result;
}
