/*
 * Turns the port table into the Turtle text that hosts read to learn what the plug-in offers.
 * portTurtle() describes one port, dspTurtle() sets those descriptions into the plug-in's own, and
 * uiTurtle() lists the ports whose changes the editor wants to hear about. manifestTurtle() is the
 * entry point that refers to the other two files by name, and writeBundleTurtle() puts all three
 * on disk. The text is joined by hand, so each piece must leave its statement open or closed as
 * the next one expects.
 */
#include "Lv2Turtle.h"

#include "InlineDisplay.h"

#include <cmath>

namespace qx::lv2
{

namespace
{
    // Writes a float as a Turtle decimal: -60 becomes "-60.0", and 0.1 goes through "0.100000" to
    // "0.1". The size limit in the first test keeps the cast to int in range.
    juce::String number (float v)
    {
        if (std::floor (v) == v && std::abs (v) < 1.0e7f)
            return juce::String ((int) v) + ".0";
        return juce::String (v, 6).trimCharactersAtEnd ("0");
    }

    // Backslashes are escaped before quotes; the other way round, the backslash added in front of
    // each quote would itself be doubled and the string would end early.
    juce::String quoted (const juce::String& s)
    {
        return "\"" + s.replace ("\\", "\\\\").replace ("\"", "\\\"") + "\"";
    }

    // An unknown or empty unit gives an empty string, on which portTurtle() writes no unit at all.
    // qx:lufs is not part of the units vocabulary; dspTurtle() declares it.
    juce::String unitOf (const juce::String& unit)
    {
        if (unit == "dB")
            return "units:db";
        if (unit == "ms")
            return "units:ms";
        if (unit == "LUFS")
            return "qx:lufs";
        return {};
    }

    // Gathers one predicate per line and joins them into a blank node. The index must be the
    // port's position in the table, because connectPort() is called with that number.
    juce::String portTurtle (const Port& port, size_t index)
    {
        juce::StringArray lines;
        const bool audio = port.isAudio();
        lines.add (juce::String ("a lv2:") + (port.isInput() ? "InputPort" : "OutputPort") + " , lv2:" + (audio ? "AudioPort" : "ControlPort"));
        lines.add ("lv2:index " + juce::String ((int) index));
        lines.add ("lv2:symbol " + quoted (port.symbol));
        lines.add ("lv2:name " + quoted (port.name));

        if (audio)
        {
            // The names qx:in and qx:out have to match the groups dspTurtle() declares.
            lines.add (juce::String ("pg:group qx:") + (port.kind == PortKind::audioIn ? "in" : "out"));
            lines.add (juce::String ("lv2:designation pg:") + (port.channel == 0 ? "left" : "right"));
        }
        else
        {
            lines.add ("lv2:default " + number (port.defaultValue));
            lines.add ("lv2:minimum " + number (port.minimum));
            lines.add ("lv2:maximum " + number (port.maximum));

            // Properties are collected first so that they form one statement, which is left out
            // when there are none: a predicate without an object is a syntax error.
            juce::StringArray properties;
            if (port.kind == PortKind::enabled)
                lines.add ("lv2:designation lv2:enabled");
            if (port.kind == PortKind::latency)
            {
                // Latency is marked by designation and by property, so a host that looks for only
                // one of them still finds the port. notOnGUI asks hosts to keep it out of their
                // generic controls.
                lines.add ("lv2:designation lv2:latency");
                properties.add ("lv2:reportsLatency");
                properties.add ("pprop:notOnGUI");
            }
            if (port.toggled)
                properties.add ("lv2:toggled");
            if (port.integer)
                properties.add ("lv2:integer");
            // An Off/On switch is declared as toggled instead of as an enumeration, yet still gets
            // its labels as scale points below.
            if (port.choices.size() > 0 && ! port.toggled)
                properties.add ("lv2:enumeration");
            if (port.logarithmic)
                properties.add ("pprop:logarithmic");
            if (! properties.isEmpty())
                lines.add ("lv2:portProperty " + properties.joinIntoString (" , "));
            if (port.steps > 1 && port.choices.isEmpty())
                lines.add ("pprop:rangeSteps " + juce::String (port.steps));

            if (const auto unit = unitOf (port.unit); unit.isNotEmpty())
                lines.add ("units:unit " + unit);

            if (port.choices.size() > 0)
            {
                // Each label is paired with its index, the plain value the port carries: the
                // second choice is written with the value 1.0.
                juce::StringArray points;
                for (int i = 0; i < port.choices.size(); ++i)
                    points.add ("[ rdfs:label " + quoted (port.choices[i]) + " ; rdf:value " + number ((float) i) + " ]");
                lines.add ("lv2:scalePoint " + points.joinIntoString (" , "));
            }
        }

        // Turtle permits the semicolon before the closing bracket, so the last line needs no
        // special case.
        return "[\n\t\t" + lines.joinIntoString (" ;\n\t\t") + " ;\n\t]";
    }

    // Shared by dsp.ttl and ui.ttl. A prefixed name used in either must be declared here, or the
    // file fails to parse. The qx: prefix is kPluginUri plus "#" and has to change together with
    // it.
    const char* kPrefixes =
        "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
        "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
        "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
        "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
        "@prefix bufs:  <http://lv2plug.in/ns/ext/buf-size#> .\n"
        "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
        "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
        "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
        "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
        "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
        "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
        "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
        "@prefix qx:    <urn:quillonwick:qx-limiter#> .\n\n";
} // namespace

// Hosts read the manifest of every installed bundle when they scan, so it holds just enough to
// find the plug-in and its UI, with its own three prefixes. Both entries name the same binary, and
// the seeAlso names must equal the file names in writeBundleTurtle().
juce::String manifestTurtle (const TurtleInfo& info)
{
    juce::String t;
    t << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      << "@prefix ui:   <http://lv2plug.in/ns/extensions/ui#> .\n\n"
      << "<" << kPluginUri << ">\n"
      << "\ta lv2:Plugin , lv2:LimiterPlugin ;\n"
      << "\tlv2:binary <" << info.binary << "> ;\n"
      << "\trdfs:seeAlso <dsp.ttl> .\n\n"
      << "<" << kUiUri << ">\n"
      << "\ta ui:X11UI ;\n"
      << "\tlv2:binary <" << info.binary << "> ;\n"
      << "\trdfs:seeAlso <ui.ttl> .\n";
    return t;
}

juce::String uiTurtle (const std::vector<Port>& ports)
{
    juce::String t (kPrefixes);
    // Parent and instance access are required because instantiateUi() returns null without them;
    // resize and touch are optional, as the UI tests both for null before use. The statement is
    // left open here for the notifications.
    t << "<" << kUiUri << ">\n"
      << "\ta ui:X11UI ;\n"
      << "\tlv2:requiredFeature ui:parent , <http://lv2plug.in/ns/ext/instance-access> , ui:idleInterface ;\n"
      << "\tlv2:optionalFeature ui:resize , ui:touch , ui:noUserResize ;\n"
      << "\tlv2:extensionData ui:idleInterface";

    // The editor shows what the host sets on every input it owns.
    juce::StringArray notifications;
    // Outputs are left out: the UI's portEvent() acts on parameter and `enabled` ports only. The
    // float protocol is the format 0 it checks for.
    for (const auto& port : ports)
        if (port.kind == PortKind::parameter || port.kind == PortKind::enabled)
            notifications.add ("[\n\t\tui:plugin <" + juce::String (kPluginUri) + "> ;\n\t\tlv2:symbol " + quoted (port.symbol)
                               + " ;\n\t\tui:protocol ui:floatProtocol\n\t]");
    if (! notifications.isEmpty())
        t << " ;\n\tui:portNotification " << notifications.joinIntoString (" , ");
    t << " .\n";
    return t;
}

juce::String dspTurtle (const std::vector<Port>& ports, const TurtleInfo& info)
{
    // "1.2.3" gives minor 2 and micro 3 further down. A missing part reads as an empty string and
    // so as 0.
    const auto version = juce::StringArray::fromTokens (info.version, ".", {});
    juce::String t (kPrefixes);

    // Ardour's inline display, which no vocabulary of LV2's own describes.
    t << "<" << kInlineDisplayQueueDraw << "> a lv2:Feature .\n"
      << "<" << kInlineDisplayInterface << "> a lv2:ExtensionData .\n\n";

    // The meter port for loudness refers to this unit through unitOf(). Hosts use the render
    // pattern as a printf format, so -14.04 shows as "-14.0 LUFS".
    t << "qx:lufs\n"
      << "\ta units:Unit ;\n"
      << "\trdfs:label \"loudness units relative to full scale\" ;\n"
      << "\tunits:symbol \"LUFS\" ;\n"
      << "\tunits:render \"%.1f LUFS\" .\n\n";

    for (const auto* group : { "in", "out" })
    {
        const bool in = juce::String (group) == "in";
        t << "qx:" << group << "\n"
          << "\ta pg:StereoGroup , pg:" << (in ? "InputGroup" : "OutputGroup") << " ;\n"
          << "\tlv2:symbol \"" << group << "\" ;\n"
          << "\trdfs:label \"" << (in ? "Input" : "Output") << "\" .\n\n";
    }

    // hardRTCapable promises that run() can be called from a real-time thread, so it holds only
    // while run() neither blocks nor allocates. All features are optional, which means the plug-in
    // has to load in a host that offers none. The text ends on a semicolon and needs the port list
    // to complete it.
    t << "<" << kPluginUri << ">\n"
      << "\ta lv2:Plugin , lv2:LimiterPlugin , doap:Project ;\n"
      << "\tdoap:name \"QX Limiter\" ;\n"
      << "\trdfs:comment \"A stereo-linked, true-peak brick-wall limiter for mastering.\" ;\n"
      << "\tdoap:license <https://spdx.org/licenses/AGPL-3.0-or-later> ;\n"
      << "\tdoap:maintainer [\n"
      << "\t\ta foaf:Person ;\n"
      << "\t\tfoaf:name \"Quillonwick\" ;\n"
      << "\t\tfoaf:mbox <mailto:support@quillonwick.example> ;\n"
      << "\t\tfoaf:homepage <https://www.quillonwick.example>\n"
      << "\t] ;\n"
      << "\tlv2:minorVersion " << version[1].getIntValue() << " ;\n"
      << "\tlv2:microVersion " << version[2].getIntValue() << " ;\n"
      << "\tdoap:release [ doap:revision " << quoted (info.version) << " ] ;\n"
      << "\tui:ui <" << kUiUri << "> ;\n"
      << "\tlv2:optionalFeature lv2:hardRTCapable , opts:options , urid:map , <" << kInlineDisplayQueueDraw << "> ;\n"
      << "\tlv2:extensionData <" << kInlineDisplayInterface << "> ;\n"
      << "\topts:supportedOption bufs:maxBlockLength , bufs:nominalBlockLength ;\n"
      << "\tpg:mainInput qx:in ;\n"
      << "\tpg:mainOutput qx:out ;\n";

    juce::StringArray described;
    // The loop passes the table position on as lv2:index, so ports may not be filtered or
    // reordered here.
    for (size_t i = 0; i < ports.size(); ++i)
        described.add (portTurtle (ports[i], i));
    t << "\tlv2:port " << described.joinIntoString (" , ") << " .\n";
    return t;
}

// Stops at the first step that fails and returns false; files already written stay, so the bundle
// may then hold a mix of new and old text.
bool writeBundleTurtle (const juce::File& bundle, const std::vector<Port>& ports, const TurtleInfo& info)
{
    return bundle.createDirectory()
        && bundle.getChildFile ("manifest.ttl").replaceWithText (manifestTurtle (info))
        && bundle.getChildFile ("dsp.ttl").replaceWithText (dspTurtle (ports, info))
        && bundle.getChildFile ("ui.ttl").replaceWithText (uiTurtle (ports));
}

} // namespace qx::lv2
