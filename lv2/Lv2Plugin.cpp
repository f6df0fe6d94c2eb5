#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "Lv2Plugin.h"

#include <juce_audio_plugin_client/detail/juce_LinuxMessageThread.h>

#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/atom/atom.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qx::lv2
{

// JUCE, and a thread that runs its message loop for the processor's async updates (a
// new latency, the learn hand-over). While the UI is open, the host's idle calls run
// that loop instead (see Lv2Ui.cpp).
struct Lv2Plugin::JuceRuntime
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::SharedResourcePointer<juce::detail::MessageThread> messageThread;
};

namespace
{
    // bufs:maxBlockLength from the host's options. LV2 types it atom:Int (32 bits);
    // Audacity 3.2 types it atom:Int but hands over 8 bytes (a size_t): both are read.
    int blockLengthFromOptions (const LV2_Feature* const* features)
    {
        const LV2_URID_Map* map = nullptr;
        const LV2_Options_Option* options = nullptr;
        for (auto* f = features; f != nullptr && *f != nullptr; ++f)
        {
            if (std::strcmp ((*f)->URI, LV2_URID__map) == 0)
                map = static_cast<const LV2_URID_Map*> ((*f)->data);
            else if (std::strcmp ((*f)->URI, LV2_OPTIONS__options) == 0)
                options = static_cast<const LV2_Options_Option*> ((*f)->data);
        }
        if (map == nullptr || options == nullptr)
            return 0;

        const auto maxKey = map->map (map->handle, LV2_BUF_SIZE__maxBlockLength);
        const auto nominalKey = map->map (map->handle, LV2_BUF_SIZE__nominalBlockLength);
        const auto intType = map->map (map->handle, LV2_ATOM__Int);
        const auto longType = map->map (map->handle, LV2_ATOM__Long);

        int result = 0;
        for (auto* o = options; o->key != 0; ++o)
        {
            if ((o->key != maxKey && o->key != nominalKey) || o->value == nullptr)
                continue;

            std::int64_t value = 0;
            if ((o->type == intType || o->type == longType) && o->size == sizeof (std::int32_t))
            {
                std::int32_t v = 0;
                std::memcpy (&v, o->value, sizeof (v));
                value = v;
            }
            else if ((o->type == intType || o->type == longType) && o->size == sizeof (std::int64_t))
            {
                std::memcpy (&value, o->value, sizeof (value));
            }

            // The largest block wins; the nominal length is only a hint.
            if (value > 0 && value <= 1 << 20 && (o->key == maxKey || result == 0))
                result = (int) value;
        }
        return result;
    }
} // namespace

Lv2Plugin::Lv2Plugin (double rate, const LV2_Feature* const* features)
    : runtime (std::make_shared<JuceRuntime>()),
      sampleRate (rate)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
    processor = std::make_unique<LimiterProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    processor->setPlayConfigDetails (2, 2, sampleRate, maxBlockLength);

    if (const auto promised = blockLengthFromOptions (features); promised > 0)
        maxBlockLength = promised;

    for (auto* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, kInlineDisplayQueueDraw) == 0)
            inlineDisplay = static_cast<const InlineDisplayHost*> ((*f)->data);
    framesPerDraw = std::max (1, (int) (sampleRate / 30.0));

    ports = portTable (*processor);
    data.assign (ports.size(), nullptr);
    parameterFor.assign (ports.size(), nullptr);
    rawFor.assign (ports.size(), nullptr);
    lastSeen.assign (ports.size(), std::numeric_limits<float>::quiet_NaN());

    for (size_t i = 0; i < ports.size(); ++i)
    {
        if (ports[i].kind == PortKind::parameter)
        {
            parameterFor[i] = processor->parameters.getParameter (ports[i].parameterId);
            rawFor[i] = processor->parameters.getRawParameterValue (ports[i].parameterId);
        }
        else if (ports[i].kind == PortKind::enabled)
            enabledPort = (int) i;
        else if (ports[i].kind == PortKind::latency)
            latencyPort = (int) i;
        else if (ports[i].isAudio())
            (ports[i].kind == PortKind::audioIn ? audioIn : audioOut)[ports[i].channel] = (int) i;
    }
    bypass = processor->parameters.getParameter ("bypass");
    rawBypass = processor->parameters.getRawParameterValue ("bypass");

    // Prepared right away, so that the latency is known as soon as a host connects its
    // port: some hosts (Audacity) read it before they activate the plug-in.
    processor->setRateAndBufferSizeDetails (sampleRate, maxBlockLength);
    processor->prepareToPlay (sampleRate, maxBlockLength);
}

// The parameter takes the value, and so does the plain value the processor reads, without
// calling the parameter's listeners: that would take a lock on the audio thread. The
// editor, when open, learns of the change from the host (Lv2Ui.cpp).
void Lv2Plugin::setQuietly (juce::RangedAudioParameter& parameter, std::atomic<float>& raw, float normalised) noexcept
{
    parameter.setValue (normalised);
    raw.store (parameter.convertFrom0to1 (normalised));
}

Lv2Plugin::~Lv2Plugin()
{
    processor.reset();
}

void Lv2Plugin::connectPort (uint32_t index, void* where) noexcept
{
    if (index >= data.size())
        return;

    data[index] = static_cast<float*> (where);
    lastSeen[index] = std::numeric_limits<float>::quiet_NaN();

    // Hosts may read the latency as soon as the port is connected.
    if ((int) index == latencyPort && where != nullptr)
        *data[index] = (float) processor->latencySamples.load();
}

void Lv2Plugin::activate()
{
    // The ports as the host has set them (a restored session's mode, say) decide the
    // engine the processor prepares, and so the latency reported from here on.
    std::fill (lastSeen.begin(), lastSeen.end(), std::numeric_limits<float>::quiet_NaN());
    takeInputPorts();
    processor->setRateAndBufferSizeDetails (sampleRate, maxBlockLength);
    processor->prepareToPlay (sampleRate, maxBlockLength);
    writeOutputPorts();
}

void Lv2Plugin::deactivate()
{
    processor->releaseResources();
}

void Lv2Plugin::takeInputPorts() noexcept
{
    for (size_t i = 0; i < ports.size(); ++i)
    {
        auto* parameter = parameterFor[i];
        const bool isEnabled = (int) i == enabledPort;
        if (parameter == nullptr && ! isEnabled)
            continue;

        // An unconnected `enabled` port is an active plug-in; an unconnected parameter
        // port leaves its parameter as it is.
        const float value = data[i] != nullptr ? *data[i] : (isEnabled ? 1.0f : std::numeric_limits<float>::quiet_NaN());
        if (std::isnan (value) || value == lastSeen[i])
            continue;
        lastSeen[i] = value;

        if (isEnabled)
        {
            if (bypass != nullptr && rawBypass != nullptr)
                setQuietly (*bypass, *rawBypass, value > 0.5f ? 0.0f : 1.0f);
        }
        else if (rawFor[i] != nullptr)
        {
            setQuietly (*parameter, *rawFor[i], normalisedFromPort (*parameter, value));
        }
    }
}

void Lv2Plugin::writeOutputPorts() noexcept
{
    for (size_t i = 0; i < ports.size(); ++i)
    {
        if (data[i] == nullptr)
            continue;

        const auto& port = ports[i];
        if (port.kind == PortKind::latency)
        {
            *data[i] = (float) processor->latencySamples.load();
        }
        else if (port.kind == PortKind::meter)
        {
            float value = 0.0f;
            switch (port.meter)
            {
                case Meter::gainReduction: value = processor->grDb.load(); break;
                case Meter::truePeak:      value = processor->truePeakDb.load(); break;
                case Meter::loudness:      value = processor->loudnessLufs.load(); break;
            }
            *data[i] = juce::jlimit (port.minimum, port.maximum, value);
        }
    }
}

void Lv2Plugin::processChunk (uint32_t offset, uint32_t frames) noexcept
{
    float* channels[2] {};
    for (int c = 0; c < 2; ++c)
    {
        float* out = data[(size_t) audioOut[c]];
        const float* in = data[(size_t) audioIn[c]];
        if (out == nullptr)
            return;
        channels[c] = out + offset;

        // The processor works in place on the outputs; the inputs are copied there
        // unless the host gave one buffer for both.
        if (in == nullptr)
            std::fill (channels[c], channels[c] + frames, 0.0f);
        else if (in != out)
            std::memmove (channels[c], in + offset, frames * sizeof (float));
    }

    juce::AudioBuffer<float> buffer (channels, 2, (int) frames);
    processor->processBlock (buffer, noMidi);
}

void Lv2Plugin::run (uint32_t frames) noexcept
{
    takeInputPorts();

    // A cycle of no frames still lets the processor take a new mode or True Peak setting,
    // so that the latency port a host reads after it is the new one.
    if (frames == 0)
    {
        float none[2] {};
        float* channels[2] { none, none + 1 };
        juce::AudioBuffer<float> empty (channels, 2, 0);
        processor->processBlock (empty, noMidi);
    }

    for (uint32_t done = 0; done < frames;)
    {
        const auto chunk = std::min<uint32_t> (frames - done, (uint32_t) maxBlockLength);
        processChunk (done, chunk);
        done += chunk;
    }

    writeOutputPorts();

    // Ardour's mixer strip redraws its picture of the plug-in when asked, at most about
    // 30 times a second of audio.
    if (inlineDisplay != nullptr && inlineDisplay->queueDraw != nullptr)
    {
        framesToNextDraw -= (int) frames;
        if (framesToNextDraw <= 0)
        {
            framesToNextDraw = framesPerDraw;
            inlineDisplay->queueDraw (inlineDisplay->handle);
        }
    }
}

} // namespace qx::lv2
