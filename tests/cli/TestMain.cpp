#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// The option parser reads the parameter set from a processor instance, which wants
// JUCE initialised; the test thread is the message thread.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
