#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace qx::test
{
// The limiter's processor and its parameter tree, made in a unit of their own: the
// processor's header brings the lookahead window, whose name qx::Look is also the
// editor's look and feel.
std::unique_ptr<juce::AudioProcessor> makeLimiter();
juce::AudioProcessorValueTreeState& limiterParameters (juce::AudioProcessor& limiter);
} // namespace qx::test
