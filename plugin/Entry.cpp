// The plug-in entry: JUCE's format wrappers (VST3, LV2, Standalone and, on macOS, the
// Audio Unit factory QX_LimiterAUFactory) create one processor per instance through this.
#include "Processor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LimiterProcessor();
}
