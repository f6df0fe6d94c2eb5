#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ScratchSettings.h"

// JUCE's GUI runtime without a window: the test thread is the message thread, no
// component is put on the desktop, and painting goes into images (DISPLAY may be unset).
// Per-user settings (the window size file) go to a folder of this run, never the user's.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    const qx::test::ScratchSettings settings ("qx-editor-tests");

    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
