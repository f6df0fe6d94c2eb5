/*
 * Lets a test act as the host of a LimiterProcessor. Parameters are set and read by id in plain
 * units such as dB or ms, a synthetic programme supplies the audio, and a buffer can be run
 * through processBlock in place. HostEvents, once added as a listener, logs the resulting
 * callbacks by parameter index with normalised values, so indexOf is needed to match them to ids.
 */
#pragma once

#include "Processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qxtest
{
// An unknown id fails the test but returns only from this helper, so the caller carries on. No
// gesture is opened: a listener sees a change without begin or end.
inline void setPlain (LimiterProcessor& p, const char* id, float plain)
{
    auto* param = p.parameters.getParameter (id);
    ASSERT_NE (param, nullptr) << id;
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

// The id must exist, because the pointer is used unchecked. For a choice parameter the plain value
// is the index.
inline float plainOf (LimiterProcessor& p, const char* id)
{
    return p.parameters.getRawParameterValue (id)->load();
}

/** Deterministic, loud, music-like stereo programme: kick-like thumps, a bass line,
    a noisy hi-hat and a pad, roughly at full scale. */
inline juce::AudioBuffer<float> programme (double sampleRate, int frames, float level = 1.0f, unsigned seed = 1)
{
    juce::AudioBuffer<float> b (2, frames);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    const double twoPi = 2.0 * 3.14159265358979323846;
    const int beat = static_cast<int> (sampleRate * 0.5);
    float hat = 0.0f;
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / sampleRate;
        const int inBeat = i % beat;
        const double kickEnv = std::exp (-inBeat / (0.06 * sampleRate));
        const double kick = 0.9 * kickEnv * std::sin (twoPi * (50.0 + 80.0 * kickEnv) * t);
        const double bass = 0.35 * std::sin (twoPi * 55.0 * t + 0.3 * std::sin (twoPi * 0.5 * t));
        if (i % (beat / 2) == 0)
            hat = 0.5f;
        // The decay is per sample, not per second: a time constant of about 1430 samples, so 30 ms
        // at 48 kHz but 7 ms at 192 kHz.
        hat *= 0.9993f;
        const double pad = 0.2 * std::sin (twoPi * 440.0 * t) + 0.15 * std::sin (twoPi * 659.3 * t + 1.0);
        const float n = noise (rng);
        b.setSample (0, i, level * static_cast<float> (kick + bass + pad + hat * n));
        b.setSample (1, i, level * static_cast<float> (kick + 0.9 * bass + 0.8 * pad + hat * noise (rng)));
    }
    return b;
}

/** Runs a buffer through the processor in blocks of blockSize, in place. */
inline void processInBlocks (LimiterProcessor& p, juce::AudioBuffer<float>& buffer, int blockSize)
{
    // blockSize must be positive or the loop never advances. The last block may be shorter: 1000
    // frames in blocks of 512 run as 512 and 488.
    juce::MidiBuffer midi;
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = std::min (blockSize, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        p.processBlock (view, midi);
    }
}

/** Records what a host would see of parameter changes and gestures. */
struct HostEvents : juce::AudioProcessorListener
{
    struct Event
    {
        enum Kind { begin, change, end } kind;
        int index;
        float value;
    };

    std::vector<Event> events;
    int latencyChanges = 0;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        events.push_back ({ Event::change, index, value });
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.latencyChanged)
            ++latencyChanges;
    }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        // Gestures carry no value, so 0 only fills the field.
        events.push_back ({ Event::begin, index, 0.0f });
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        events.push_back ({ Event::end, index, 0.0f });
    }

    int changesOf (int index) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.kind == Event::change && e.index == index ? 1 : 0;
        return n;
    }
};

// Returns -1 when there is no such parameter, an index that matches no recorded event.
inline int indexOf (LimiterProcessor& p, const char* id)
{
    auto* param = dynamic_cast<juce::AudioProcessorParameterWithID*> (p.parameters.getParameter (id));
    return param != nullptr ? param->getParameterIndex() : -1;
}
} // namespace qxtest
