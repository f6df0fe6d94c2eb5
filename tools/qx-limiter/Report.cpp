#include "Report.h"

#include <cmath>

namespace qx::cli
{

namespace
{
juce::String fixed (double value, int decimals)
{
    // Avoid "-0.0".
    const double scale = std::pow (10.0, decimals);
    if (std::abs (value) * scale < 0.5)
        value = 0.0;
    return juce::String (value, decimals);
}

juce::String signedDb (double value)
{
    const auto text = fixed (value, 1);
    return (text.startsWithChar ('-') || text == "0.0" ? text : "+" + text) + " dB";
}

juce::String duration (double seconds)
{
    const int minutes = static_cast<int> (seconds / 60.0);
    const double rest = seconds - minutes * 60.0;
    return juce::String (minutes) + ":" + (rest < 10.0 ? "0" : "") + juce::String (rest, 2);
}

//==============================================================================
/** A small JSON writer: keeps the number formatting under our control. */
class Json
{
public:
    static juce::String quote (const juce::String& s)
    {
        juce::String out ("\"");
        for (auto t = s.getCharPointer(); ! t.isEmpty(); ++t)
        {
            const auto c = *t;
            if (c == '"')
                out << "\\\"";
            else if (c == '\\')
                out << "\\\\";
            else if (c == '\n')
                out << "\\n";
            else if (c == '\t')
                out << "\\t";
            else if (c < 0x20)
                out << "\\u" << juce::String::toHexString (static_cast<int> (c)).paddedLeft ('0', 4);
            else
                out << juce::String::charToString (c);
        }
        return out + "\"";
    }

    static juce::String number (double value, int decimals = 2)
    {
        return std::isfinite (value) ? fixed (value, decimals) : juce::String ("null");
    }
};

juce::String levelsJson (const Levels& l)
{
    return "{ \"integratedLufs\": " + Json::number (l.integratedLufs) + ", \"truePeakDbtp\": " + Json::number (l.truePeakDb)
         + ", \"samplePeakDbfs\": " + Json::number (l.samplePeakDb) + " }";
}

juce::String fileJson (const FileReport& r)
{
    juce::StringArray f;
    f.add ("\"input\": " + Json::quote (r.input.getFullPathName()));
    f.add ("\"output\": " + Json::quote (r.output.getFullPathName()));
    f.add (juce::String ("\"ok\": ") + (r.ok ? "true" : "false"));
    f.add ("\"error\": " + (r.ok ? juce::String ("null") : Json::quote (r.error)));

    if (r.sampleRate > 0.0)
    {
        f.add ("\"inputFormat\": " + Json::quote (r.inputFormat));
        f.add ("\"sampleRate\": " + Json::number (r.sampleRate, 0));
        f.add ("\"channels\": " + juce::String (r.channels));
        f.add ("\"frames\": " + juce::String (r.frames));
        f.add ("\"durationSeconds\": " + Json::number (r.durationSeconds(), 3));
    }

    if (r.ok)
    {
        f.add ("\"outputFormat\": " + Json::quote (r.outputFormat));
        f.add ("\"latencySamples\": " + juce::String (r.latencySamples));

        juce::StringArray s;
        for (const auto& setting : r.settings)
            s.add (Json::quote (setting.id) + ": " + (setting.isChoice ? Json::quote (setting.text) : Json::number (setting.value)));
        f.add ("\"settings\": { " + s.joinIntoString (", ") + " }");

        if (r.learn.has_value())
        {
            const auto& l = *r.learn;
            f.add (juce::String ("\"learn\": { \"valid\": ") + (l.valid ? "true" : "false") + ", \"gainDb\": " + Json::number (l.gainDb)
                   + ", \"targetLufs\": " + Json::number (l.targetLufs) + ", \"excerptStartSeconds\": " + Json::number (l.excerptStartSeconds, 3)
                   + ", \"excerptSeconds\": " + Json::number (l.excerptSeconds, 3) + ", \"loudestExcerpt\": " + (l.loudestExcerpt ? "true" : "false")
                   + " }");
        }
        else
        {
            f.add ("\"learn\": null");
        }

        f.add ("\"in\": " + levelsJson (r.in));
        f.add ("\"out\": " + levelsJson (r.out));
        f.add ("\"maxGainReductionDb\": " + Json::number (r.maxGainReductionDb));
        f.add ("\"clippedSamples\": " + juce::String (r.clippedSamples));
        f.add ("\"seconds\": " + Json::number (r.seconds, 3));
        f.add ("\"realtimeFactor\": " + Json::number (r.realtimeFactor(), 1));
    }

    return "    {\n      " + f.joinIntoString (",\n      ") + "\n    }";
}
} // namespace

juce::String formatText (const FileReport& r)
{
    juce::String s;
    s << r.input.getFileName() << " -> " << r.output.getFullPathName() << "\n";

    const auto line = [&s] (const juce::String& name, const juce::String& text) { s << "  " << name.paddedRight (' ', 16) << text << "\n"; };

    line ("format", r.inputFormat + " -> " + r.outputFormat + ", " + juce::String (r.sampleRate, 0) + " Hz, "
                        + (r.channels == 1 ? "mono" : "stereo") + ", " + duration (r.durationSeconds()));

    juce::StringArray settings;
    for (const auto& setting : r.settings)
        settings.add (setting.name + " " + setting.text);
    line ("settings", settings.joinIntoString (", "));
    line ("latency", juce::String (r.latencySamples) + " samples (removed)");

    if (r.learn.has_value())
    {
        const auto& l = *r.learn;
        const auto excerpt = "excerpt " + fixed (l.excerptStartSeconds, 1) + " s to " + fixed (l.excerptStartSeconds + l.excerptSeconds, 1) + " s"
                           + (l.loudestExcerpt ? " (the loudest)" : "");
        line ("learned gain", (l.valid ? signedDb (l.gainDb) + " for " + fixed (l.targetLufs, 1) + " LUFS"
                                       : juce::String ("none: the excerpt is silent, gain unchanged"))
                                  + ", " + excerpt);
    }

    const auto column = [] (double value, const char* unit) { return fixed (value, 2).paddedLeft (' ', 7) + " " + juce::String (unit).paddedRight (' ', 4); };
    const auto columns = [&] (double in, double out, const char* unit) { return column (in, unit) + "   " + column (out, unit); };
    line ("", juce::String ("input").paddedLeft (' ', 7) + juce::String ("output").paddedLeft (' ', 15));
    line ("loudness", columns (r.in.integratedLufs, r.out.integratedLufs, "LUFS"));
    line ("true peak", columns (r.in.truePeakDb, r.out.truePeakDb, "dBTP"));
    line ("sample peak", columns (r.in.samplePeakDb, r.out.samplePeakDb, "dBFS"));
    line ("gain reduction", "up to " + fixed (r.maxGainReductionDb, 1) + " dB");
    if (r.clippedSamples > 0)
        line ("clipped", juce::String (r.clippedSamples) + " samples outside the output format's range");
    line ("time", fixed (r.seconds, 2) + " s, " + fixed (r.realtimeFactor(), 1) + "x realtime");
    return s;
}

juce::String formatJson (const std::vector<FileReport>& reports)
{
    juce::StringArray files;
    int failed = 0;
    for (const auto& r : reports)
    {
        files.add (fileJson (r));
        failed += r.ok ? 0 : 1;
    }

    return "{\n  \"files\": [\n" + files.joinIntoString (",\n") + "\n  ],\n  \"failed\": " + juce::String (failed) + "\n}\n";
}

} // namespace qx::cli
