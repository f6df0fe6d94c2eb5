/*
 * Builds the plug-in's ordered port list from the processor's parameters and converts values
 * between a port's plain scale and a parameter's 0..1. portTable() appends the ports in a fixed
 * order and describes each through a small builder, and a port's place in the vector is its index.
 * Port defaults pass through portFromNormalised(), the same conversion the UI uses for edits, so
 * both land on the same rounded values.
 */
#include "Lv2Ports.h"

#include <cmath>

namespace qx::lv2
{

juce::StringArray hostParameterIds()
{
    // The order here is the order of the parameter ports. An ID that matches no parameter yields
    // no port, and every later port then moves down one index.
    return { "gain", "ceil", "rel", "mode", "tp", "dither", "target" };
}

namespace
{
    Port makePort (PortKind kind, const juce::String& symbol, const juce::String& name)
    {
        Port port;
        port.kind = kind;
        port.symbol = symbol;
        port.name = name;
        return port;
    }

    Port audio (PortKind kind, int channel)
    {
        const bool in = kind == PortKind::audioIn;
        const juce::String side = channel == 0 ? "L" : "R";
        auto port = makePort (kind, juce::String (in ? "in_" : "out_") + side.toLowerCase(), juce::String (in ? "Input " : "Output ") + side);
        port.channel = channel;
        return port;
    }

    Port parameterPort (const juce::RangedAudioParameter& p)
    {
        // The parameter's ID doubles as the port symbol, so it has to be a valid C identifier, and
        // renaming it renames the port for hosts.
        auto port = makePort (PortKind::parameter, p.getParameterID(), p.getName (64));
        port.parameterId = p.getParameterID();

        const auto& range = p.getNormalisableRange();
        port.minimum = range.start;
        port.maximum = range.end;
        port.defaultValue = portFromNormalised (p, p.getDefaultValue());

        // Choices return early: unit, logarithmic and steps keep their defaults, since the labels
        // already describe each value.
        if (auto* choice = dynamic_cast<const juce::AudioParameterChoice*> (&p))
        {
            port.choices = choice->choices;
            port.integer = true;
            // A two-way switch whose first state is "off" is a toggle; anything else
            // (Master/Multiband/Live, dither word lengths) is a list of named choices.
            port.toggled = choice->choices.size() == 2 && choice->choices[0] == "Off";
            return port;
        }

        port.unit = p.getLabel();
        // A skew below 1 gives the low end of the range more of the 0..1 travel.
        port.logarithmic = range.skew < 1.0f;
        if (range.interval > 0.0f)
        {
            const auto steps = (range.end - range.start) / range.interval;
            // Both ends count: 0 to 10 in steps of 0.1 is 100 intervals and 101 steps. Rounding
            // absorbs the float error of the division.
            port.steps = (int) std::lround (steps) + 1;
            port.integer = range.interval >= 1.0f && std::floor (range.start) == range.start;
        }
        return port;
    }

    Port meterPort (Meter meter, const char* symbol, const char* name, float minimum, float maximum, float defaultValue,
                    const char* unit)
    {
        auto port = makePort (PortKind::meter, symbol, name);
        port.meter = meter;
        port.minimum = minimum;
        port.maximum = maximum;
        port.defaultValue = defaultValue;
        port.unit = unit;
        return port;
    }
} // namespace

std::vector<Port> portTable (juce::AudioProcessor& processor)
{
    // Audio takes indices 0 to 3 and `enabled` 4. With all seven IDs found, parameters take 5 to
    // 11, latency 12 and the meters 13 to 15.
    std::vector<Port> ports { audio (PortKind::audioIn, 0), audio (PortKind::audioIn, 1),
                              audio (PortKind::audioOut, 0), audio (PortKind::audioOut, 1) };

    auto enabled = makePort (PortKind::enabled, "enabled", "Enabled");
    enabled.defaultValue = 1.0f;
    enabled.toggled = true;
    enabled.integer = true;
    ports.push_back (enabled);

    for (const auto& id : hostParameterIds())
    {
        // Searching per ID makes the ports follow the list above, whatever order the processor
        // holds its parameters in.
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p); ranged != nullptr && ranged->getParameterID() == id)
                ports.push_back (parameterPort (*ranged));
    }

    auto latency = makePort (PortKind::latency, "latency", "Latency");
    latency.maximum = 192000.0f;
    latency.integer = true;
    ports.push_back (latency);

    ports.push_back (meterPort (Meter::gainReduction, "gain_reduction", "Gain Reduction", 0.0f, 24.0f, 0.0f, "dB"));
    ports.push_back (meterPort (Meter::truePeak, "true_peak", "Output True Peak", -60.0f, 6.0f, -60.0f, "dB"));
    ports.push_back (meterPort (Meter::loudness, "loudness", "Output Loudness", -60.0f, 0.0f, -60.0f, "LUFS"));
    return ports;
}

namespace
{
    // A plain value on the parameter's own grid (0.1 dB, 1 ms): what a user set, not the
    // float a 0..1 value comes back as (39.999996 for 40 ms).
    float onGrid (const juce::NormalisableRange<float>& range, float plain)
    {
        if (range.interval <= 0.0f)
            return plain;
        // Decimal places of the interval: 0.1 gives 1 and a scale of 10, so 2.9999998 becomes 3.0;
        // 1 or more gives 0 places.
        const auto digits = std::max (0, (int) -std::floor (std::log10 ((double) range.interval) + 1.0e-9));
        const auto scale = std::pow (10.0, digits);
        return (float) (std::round ((double) plain * scale) / scale);
    }
} // namespace

float normalisedFromPort (const juce::RangedAudioParameter& p, float portValue)
{
    const auto& range = p.getNormalisableRange();
    // NaN would pass through jlimit unchanged, so a non-finite value is answered with the
    // parameter's present value, which leaves it where it is.
    if (! std::isfinite (portValue))
        return p.getValue();
    return range.convertTo0to1 (juce::jlimit (range.start, range.end, portValue));
}

float portFromNormalised (const juce::RangedAudioParameter& p, float normalised)
{
    const auto& range = p.getNormalisableRange();
    return onGrid (range, range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalised)));
}

} // namespace qx::lv2
