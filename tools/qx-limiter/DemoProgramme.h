#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qx::cli
{

/** A stereo programme for the demo, synthesized here and deterministic: 120 BPM drums
    (kick, snare, hi-hats, a fill every fourth bar), a bass line and a sustained pad over
    a four-bar progression, peaking at -1 dBFS. Its loudness holds steady after the first
    bar, so any 8 s of it stands for the whole. */
juce::AudioBuffer<float> makeDemoProgramme (double sampleRate, double seconds);

} // namespace qx::cli
