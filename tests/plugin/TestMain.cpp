#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The test thread owns JUCE's message manager, so it is the message thread: async
// updates of a processor run when a test calls handleUpdateNowIfNeeded().
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
