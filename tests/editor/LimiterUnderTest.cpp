/*
 * Hands out a LimiterProcessor as a juce::AudioProcessor; the parameter lookup casts back and
 * throws for other types.
 */
#include "LimiterUnderTest.h"

#include "Processor.h"

namespace qx::test
{
std::unique_ptr<juce::AudioProcessor> makeLimiter()
{
    return std::make_unique<LimiterProcessor>();
}

juce::AudioProcessorValueTreeState& limiterParameters (juce::AudioProcessor& limiter)
{
    return dynamic_cast<LimiterProcessor&> (limiter).parameters;
}
} // namespace qx::test
