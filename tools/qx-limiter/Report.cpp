/*
 * Turns finished file reports into text for reading and JSON for other programs, and pools several
 * files into album figures. albumReport() collects the meters of the usable reports and lets
 * ProgrammeMeter treat them as one programme; the resulting AlbumReport then goes to its own
 * formatText() or into formatJson(). Both outputs are assembled as strings from small helpers:
 * fixed() settles the decimals, Json quotes text and guards numbers, and levelLines() lays out the
 * level table shared by measured and limited files.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>

namespace qx::cli
{

namespace
{
juce::String fixed (double value, int decimals)
{
    // Avoid "-0.0".
    const double scale = std::pow (10.0, decimals);
    // A value that would round to zero becomes a positive zero first: -0.04 at one decimal gives
    // 0.04 * 10 = 0.4, below 0.5, and prints as 0.0, while -0.06 gives 0.6 and prints as -0.1.
    if (std::abs (value) * scale < 0.5)
        value = 0.0;
    return juce::String (value, decimals);
}

juce::String signedDb (double value)
{
    // The sign is chosen from the rounded text, so 0.04 prints as "0.0 dB" without a plus, 3.21 as
    // "+3.2 dB" and -1 as "-1.0 dB".
    const auto text = fixed (value, 1);
    return (text.startsWithChar ('-') || text == "0.0" ? text : "+" + text) + " dB";
}

juce::String duration (double seconds)
{
    // Minutes are truncated and not split into hours: 125.5 s gives 2 with a rest of 5.5, printed
    // as "2:05.50", and 3725 s gives 62 minutes.
    const int minutes = static_cast<int> (seconds / 60.0);
    const double rest = seconds - minutes * 60.0;
    return juce::String (minutes) + ":" + (rest < 10.0 ? "0" : "") + juce::String (rest, 2);
}

//==============================================================================
/** A small JSON writer: keeps the number formatting under our control. */
class Json
{
public:
    // Walks the string by character and not by byte, so text outside ASCII is copied through
    // unescaped. The result includes the surrounding quotes, so callers must not add their own.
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
        // JSON cannot express infinity or NaN, so a reader has to accept null in place of a
        // figure.
        return std::isfinite (value) ? fixed (value, decimals) : juce::String ("null");
    }
};

/** { "NAME": "value", ... } */
juce::String tagsJson (const std::vector<std::pair<juce::String, juce::String>>& tags)
{
    juce::StringArray fields;
    for (const auto& [name, value] : tags)
        fields.add (Json::quote (name) + ": " + Json::quote (value));
    // The closing brace brings its own space only when there are fields, so an empty list gives "{
    // }" with a single space.
    return "{ " + fields.joinIntoString (", ") + (fields.isEmpty() ? "}" : " }");
}

juce::String levelsJson (const Levels& l)
{
    // Shared by both kinds of file, so changing a key here changes "levels", "in" and "out" alike.
    return "{ \"integratedLufs\": " + Json::number (l.integratedLufs) + ", \"loudnessRangeLu\": " + Json::number (l.loudnessRangeLu)
         + ", \"maxMomentaryLufs\": " + Json::number (l.maxMomentaryLufs) + ", \"maxShortTermLufs\": " + Json::number (l.maxShortTermLufs)
         + ", \"truePeakDbtp\": " + Json::number (l.truePeakDb) + ", \"samplePeakDbfs\": " + Json::number (l.samplePeakDb)
         + ", \"overs\": " + juce::String (l.overs) + ", \"nonFinite\": " + juce::String (l.nonFinite) + " }";
}

juce::String learnJson (const FileReport::Learn& l)
{
    juce::String s;
    s << "{ \"method\": " << Json::quote (l.method) << ", \"valid\": " << (l.valid ? "true" : "false")
      << ", \"gainDb\": " << Json::number (l.gainDb, 3) << ", \"targetLufs\": " << Json::number (l.targetLufs);
    // The keys that follow depend on the method: "excerpt" brings the excerpt's position and
    // length, any other method the simulated loudness, the probe count and the outcome. A reader
    // must look at "method" before expecting either set.
    if (l.method == "excerpt")
        s << ", \"excerptStartSeconds\": " << Json::number (l.excerptStartSeconds, 3) << ", \"excerptSeconds\": "
          << Json::number (l.excerptSeconds, 3) << ", \"loudestExcerpt\": " << (l.loudestExcerpt ? "true" : "false");
    else
        s << ", \"simulatedLufs\": " << Json::number (l.simulatedLufs, 3) << ", \"probes\": " << l.probes
          << ", \"reached\": " << (l.reached ? "true" : "false");
    s << ", \"note\": " << (l.note.isEmpty() ? juce::String ("null") : Json::quote (l.note)) << " }";
    return s;
}

/** The preset check, or null. */
juce::String deliveryJson (const std::optional<DeliveryCheck>& d)
{
    if (! d.has_value())
        return "null";
    const auto flag = [] (bool b) { return juce::String (b ? "true" : "false"); };
    // A tolerance means nothing without a loudness target, so both keys turn null together,
    // whatever toleranceLu holds. loudnessMet is optional on its own: null means no verdict and
    // must not be read as a failure.
    return "{ \"name\": " + Json::quote (d->preset) + ", \"met\": " + flag (d->met())
         + ", \"targetLufs\": " + (d->targetLufs.has_value() ? Json::number (*d->targetLufs, 1) : juce::String ("null"))
         + ", \"toleranceLu\": " + (d->targetLufs.has_value() ? Json::number (d->toleranceLu, 1) : juce::String ("null"))
         + ", \"integratedLufs\": " + Json::number (d->lufs) + ", \"loudnessMet\": "
         + (d->loudnessMet.has_value() ? flag (*d->loudnessMet) : juce::String ("null")) + ", \"maxTruePeakDbtp\": "
         + Json::number (d->maxTruePeakDb, 1) + ", \"truePeakDbtp\": " + Json::number (d->truePeakDb) + ", \"truePeakMet\": "
         + flag (d->truePeakMet) + " }";
}

juce::String measuredJson (const FileReport& r)
{
    // Fields are added in three stages: input and outcome unconditionally, the format when a
    // sample rate is known, the levels only on success. A failed report that holds a sample rate
    // therefore still shows its format.
    juce::StringArray f;
    f.add ("\"input\": " + Json::quote (r.input.getFullPathName()));
    // The literal is wrapped in juce::String because + cannot join two plain character pointers.
    f.add (juce::String ("\"ok\": ") + (r.ok ? "true" : "false"));
    f.add ("\"error\": " + (r.ok ? juce::String ("null") : Json::quote (r.error)));
    if (r.sampleRate > 0.0)
    {
        f.add ("\"inputFormat\": " + Json::quote (r.inputFormat));
        f.add ("\"sampleRate\": " + Json::number (r.sampleRate, 0));
        f.add ("\"channels\": " + juce::String (r.channels));
        f.add ("\"durationSeconds\": " + Json::number (r.durationSeconds(), 3));
    }
    if (r.ok)
    {
        f.add ("\"ceilingDb\": " + Json::number (r.ceilingDb));
        f.add ("\"levels\": " + levelsJson (r.in));
        f.add ("\"preset\": " + deliveryJson (r.delivery));
        f.add ("\"seconds\": " + Json::number (r.seconds, 3));
    }
    // The commas come from the join, so a skipped stage leaves no stray one. The indent fits the
    // array that formatJson() puts these objects in.
    return "    {\n      " + f.joinIntoString (",\n      ") + "\n    }";
}

juce::String fileJson (const FileReport& r)
{
    juce::StringArray f;
    f.add ("\"input\": " + Json::quote (r.input.getFullPathName()));
    f.add ("\"output\": " + Json::quote (r.output.getFullPathName()));
    f.add (juce::String ("\"ok\": ") + (r.ok ? "true" : "false"));
    f.add ("\"error\": " + (r.ok ? juce::String ("null") : Json::quote (r.error)));

    // Same staging as in measuredJson(), but the two lists are separate: a key added to one does
    // not appear in the other.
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
        f.add ("\"inputSampleRate\": " + Json::number (r.inputSampleRate, 0));
        // The rates are compared exactly; a difference means the input was converted before
        // limiting, and equal rates give null.
        f.add ("\"resampled\": " + juce::String (r.inputSampleRate != r.sampleRate ? "\"libsoxr very high quality\"" : "null"));
        // An empty list gives "[]", so both metadata keys hold an array even when no tag was
        // carried or lost.
        const auto list = [] (const juce::StringArray& items)
        {
            juce::StringArray quoted;
            for (const auto& item : items)
                quoted.add (Json::quote (item));
            return "[" + quoted.joinIntoString (", ") + "]";
        };
        f.add ("\"metadata\": { \"carried\": " + list (r.tagsCarried) + ", \"notCarried\": " + list (r.tagsNotCarried) + " }");
        f.add ("\"dither\": { \"type\": " + Json::quote (r.dither) + ", \"reason\": " + Json::quote (r.ditherReason) + " }");
        f.add ("\"latencySamples\": " + juce::String (r.latencySamples));

        juce::StringArray s;
        // A choice is written as quoted text and any other setting as a number with two decimals,
        // so the JSON type varies by setting. The keys use id, whereas formatText() prints name.
        for (const auto& setting : r.settings)
            s.add (Json::quote (setting.id) + ": " + (setting.isChoice ? Json::quote (setting.text) : Json::number (setting.value)));
        f.add ("\"settings\": { " + s.joinIntoString (", ") + " }");

        f.add ("\"learn\": " + (r.learn.has_value() ? learnJson (*r.learn) : juce::String ("null")));

        // Written even when the check is off, so a reader must look at "on" before "met".
        const auto& g = r.guarantee;
        f.add (juce::String ("\"truePeakGuarantee\": { \"on\": ") + (g.on ? "true" : "false") + ", \"met\": " + (g.met ? "true" : "false")
               + ", \"requestedCeilingDb\": " + Json::number (g.requestedCeilingDb) + ", \"finalCeilingDb\": " + Json::number (g.finalCeilingDb)
               + ", \"renders\": " + juce::String (g.renders) + ", \"note\": " + (g.note.isEmpty() ? juce::String ("null") : Json::quote (g.note))
               + " }");

        f.add ("\"ceilingDb\": " + Json::number (r.ceilingDb));
        f.add ("\"in\": " + levelsJson (r.in));
        f.add ("\"out\": " + levelsJson (r.out));
        f.add ("\"preset\": " + deliveryJson (r.delivery));
        f.add ("\"maxGainReductionDb\": " + Json::number (r.maxGainReductionDb));
        f.add ("\"clippedSamples\": " + juce::String (r.clippedSamples));
        f.add ("\"seconds\": " + Json::number (r.seconds, 3));
        f.add ("\"realtimeFactor\": " + Json::number (r.realtimeFactor(), 1));
    }

    return "    {\n      " + f.joinIntoString (",\n      ") + "\n    }";
}

juce::String levelLines (const Levels& in, const Levels* out, float ceilingDb)
{
    // A null out gives a single column, for files that were only measured. The widths have to
    // agree: a column takes 7 + 1 + 4 = 12 characters, three spaces make 15, and the second number
    // ends at 22, where the "output" heading also ends (7 + 15).
    juce::String s;
    const auto line = [&s] (const juce::String& name, const juce::String& text) { s << "  " << name.paddedRight (' ', 16) << text << "\n"; };
    const auto column = [] (double value, const char* unit) { return fixed (value, 2).paddedLeft (' ', 7) + " " + juce::String (unit).paddedRight (' ', 4); };
    const auto row = [&] (const char* name, double a, double b, const char* unit) { line (name, column (a, unit) + (out != nullptr ? "   " + column (b, unit) : juce::String())); };
    // Stands in for a missing second signal, so the rows can read o without a test; row() then
    // drops the second value.
    const auto& o = out != nullptr ? *out : in;

    if (out != nullptr)
        line ("", juce::String ("input").paddedLeft (' ', 7) + juce::String ("output").paddedLeft (' ', 15));
    row ("loudness", in.integratedLufs, o.integratedLufs, "LUFS");
    row ("loudness range", in.loudnessRangeLu, o.loudnessRangeLu, "LU");
    row ("max momentary", in.maxMomentaryLufs, o.maxMomentaryLufs, "LUFS");
    row ("max short-term", in.maxShortTermLufs, o.maxShortTermLufs, "LUFS");
    row ("true peak (8x)", in.truePeakDb, o.truePeakDb, "dBTP");
    row ("sample peak", in.samplePeakDb, o.samplePeakDb, "dBFS");
    // Counts have no unit after them, so the second one is padded to 15 to end under the "output"
    // heading.
    line ("overs", juce::String (in.overs).paddedLeft (' ', 7) + (out != nullptr ? juce::String (o.overs).paddedLeft (' ', 15) : juce::String())
                       + "    true-peak points over " + fixed (ceilingDb, 1) + " dBTP");
    if (in.nonFinite > 0)
        line ("non-finite", juce::String (in.nonFinite) + " NaN or infinite input samples replaced by 0");
    return s;
}
} // namespace

AlbumReport albumReport (const std::vector<FileReport>& reports)
{
    AlbumReport album;
    std::vector<const ProgrammeMeter*> in, out;
    for (const auto& r : reports)
    {
        // Failed files and those lacking either meter are left out of the album figures, so both
        // lists hold the same files in the same order. The pointers are only borrowed from
        // reports.
        if (! r.ok || r.inMeter == nullptr || r.outMeter == nullptr)
            continue;
        ++album.files;
        in.push_back (r.inMeter.get());
        out.push_back (r.outMeter.get());
        // The album's true peak is simply the largest of its files: -1.20 and -1.05 give -1.05.
        album.outTruePeakDb = std::max (album.outTruePeakDb, r.out.truePeakDb);
        // The first usable report that carries a learn result supplies the album's; later ones are
        // ignored.
        if (! album.learn.has_value())
            album.learn = r.learn;
    }
    // Per-file loudness cannot just be averaged, because the relative gate depends on the whole
    // programme, so the meters' blocks are pooled. With no usable file these calls give -100 LUFS
    // and a range of 0.
    album.inLufs = ProgrammeMeter::pooledIntegratedLufs (in);
    album.outLufs = ProgrammeMeter::pooledIntegratedLufs (out);
    album.inRangeLu = ProgrammeMeter::pooledLoudnessRangeLu (in);
    album.outRangeLu = ProgrammeMeter::pooledLoudnessRangeLu (out);
    // The tag fields are not filled here and keep their defaults.
    return album;
}

juce::String formatText (const AlbumReport& a)
{
    juce::String s;
    s << "album of " << a.files << (a.files == 1 ? " file" : " files") << "\n";
    const auto line = [&s] (const juce::String& name, const juce::String& text) { s << "  " << name.paddedRight (' ', 16) << text << "\n"; };
    if (a.learn.has_value())
    {
        const auto& l = *a.learn;
        // A valid gain of 3.2 dB reads "+3.2 dB for -14.0 LUFS" with a -14 target; an invalid
        // result prints no number, as the gain was left alone.
        line ("learned gain", l.valid ? signedDb (l.gainDb) + " for " + fixed (l.targetLufs, 1) + " LUFS, the whole album simulated ("
                                            + juce::String (l.probes) + " probes)"
                                      : juce::String ("none: the album is silent, gain unchanged"));
        if (l.note.isNotEmpty())
            line ("note", l.note);
    }
    line ("", juce::String ("input").paddedLeft (' ', 7) + juce::String ("output").paddedLeft (' ', 15));
    // The unit texts are padded by hand to 8 characters, here and in the next line, so 7 + 8 = 15
    // puts the second column where the heading expects it.
    line ("loudness", fixed (a.inLufs, 2).paddedLeft (' ', 7) + " LUFS   " + fixed (a.outLufs, 2).paddedLeft (' ', 7) + " LUFS");
    line ("loudness range", fixed (a.inRangeLu, 2).paddedLeft (' ', 7) + " LU     " + fixed (a.outRangeLu, 2).paddedLeft (' ', 7) + " LU");
    // Fifteen blanks skip the input column, because the album keeps only the output's peak.
    line ("true peak (8x)", juce::String().paddedLeft (' ', 15) + fixed (a.outTruePeakDb, 2).paddedLeft (' ', 7) + " dBTP");
    // Tag values win over the note; with neither, the line is left out.
    if (a.taggedFiles > 0)
    {
        juce::StringArray tags;
        for (const auto& [name, value] : a.tags)
            tags.add (name + " " + value);
        line ("album tags", tags.joinIntoString (", ") + " in " + juce::String (a.taggedFiles) + (a.taggedFiles == 1 ? " FLAC file" : " FLAC files"));
    }
    else if (a.tagsNote.isNotEmpty())
    {
        line ("album tags", a.tagsNote);
    }
    return s;
}

juce::String formatText (const FileReport& r)
{
    juce::String s;
    // A measured file returns early with one column, before an output, learn or guarantee field is
    // touched. Neither ok nor error is read in this function, so it suits reports that succeeded.
    if (r.measureOnly)
    {
        s << r.input.getFileName() << "\n";
        s << "  " << juce::String ("format").paddedRight (' ', 16) << r.inputFormat << ", " << juce::String (r.sampleRate, 0) << " Hz, "
          << (r.channels == 1 ? "mono" : "stereo") << ", " << duration (r.durationSeconds()) << "\n";
        s << levelLines (r.in, nullptr, r.ceilingDb);
        if (r.delivery.has_value())
            s << "  " << juce::String ("preset").paddedRight (' ', 16) << r.delivery->describe() << "\n";
        return s;
    }

    s << r.input.getFileName() << " -> " << r.output.getFullPathName() << "\n";

    const auto line = [&s] (const juce::String& name, const juce::String& text) { s << "  " << name.paddedRight (' ', 16) << text << "\n"; };

    line ("format", r.inputFormat + " -> " + r.outputFormat + ", " + juce::String (r.sampleRate, 0) + " Hz, "
                        + (r.channels == 1 ? "mono" : "stereo") + ", " + duration (r.durationSeconds()));

    juce::StringArray settings;
    for (const auto& setting : r.settings)
        settings.add (setting.name + " " + setting.text);
    line ("settings", settings.joinIntoString (", "));
    if (r.inputSampleRate != r.sampleRate)
        line ("rate", juce::String (r.inputSampleRate, 0) + " Hz converted to " + juce::String (r.sampleRate, 0)
                          + " Hz before the limiter (libsoxr, very high quality)");
    line ("tags", r.tagsCarried.isEmpty() ? juce::String ("none in the input") : "kept " + r.tagsCarried.joinIntoString (", "));
    for (const auto& lost : r.tagsNotCarried)
        line ("not kept", lost);
    // The test is for the exact text "Off"; any other value is printed as a name followed by
    // "TPDF".
    line ("dither", (r.dither == "Off" ? juce::String ("off") : r.dither + " TPDF") + ": " + r.ditherReason);
    line ("latency", juce::String (r.latencySamples) + " samples (removed)");

    if (r.learn.has_value())
    {
        const auto& l = *r.learn;
        if (l.method == "excerpt")
        {
            // The stored length is turned into an end time: a start of 12 s and a length of 10 s
            // read "excerpt 12.0 s to 22.0 s".
            const auto excerpt = "excerpt " + fixed (l.excerptStartSeconds, 1) + " s to " + fixed (l.excerptStartSeconds + l.excerptSeconds, 1) + " s"
                               + (l.loudestExcerpt ? " (the loudest)" : "");
            // The excerpt's position is appended in both cases, so a silent excerpt can still be
            // located.
            line ("learned gain", (l.valid ? signedDb (l.gainDb) + " for " + fixed (l.targetLufs, 1) + " LUFS"
                                           : juce::String ("none: the excerpt is silent, gain unchanged"))
                                      + ", " + excerpt);
        }
        else
        {
            // Handles "album" and any other method that is not "excerpt". The gain has two
            // decimals and no plus sign here, unlike in the excerpt's line.
            line ("learned gain", l.valid ? fixed (l.gainDb, 2) + " dB for " + fixed (l.targetLufs, 1) + " LUFS, "
                                                + (l.method == "album" ? "the album's gain" : "the whole file simulated") + " ("
                                                + juce::String (l.probes) + " probes)"
                                          : juce::String ("none: nothing to measure (silent, or shorter than 0.4 s), gain unchanged"));
        }
        if (l.note.isNotEmpty())
            line ("note", l.note);
    }

    s << levelLines (r.in, &r.out, r.ceilingDb);
    const auto& g = r.guarantee;
    // The order of the tests matters: a check that is off is reported as such whatever met holds,
    // and an unmet one is reported before the ceilings are compared. The ceilings are compared
    // exactly, so any change to the requested one selects the longer wording.
    if (! g.on)
        line ("true-peak check", "off");
    else if (! g.met)
        line ("true-peak check", "NOT met: " + g.note);
    else if (g.finalCeilingDb != g.requestedCeilingDb)
        line ("true-peak check", "met at a " + fixed (g.finalCeilingDb, 1) + " dB ceiling, rendered " + juce::String (g.renders)
                                     + (g.renders == 1 ? " time (" : " times (") + g.note + ")");
    else
        line ("true-peak check", "met, rendered once");
    if (r.delivery.has_value())
        line ("preset", r.delivery->describe());
    line ("gain reduction", "up to " + fixed (r.maxGainReductionDb, 1) + " dB");
    if (r.clippedSamples > 0)
        line ("clipped", juce::String (r.clippedSamples) + " samples outside the output format's range");
    line ("time", fixed (r.seconds, 2) + " s, " + fixed (r.realtimeFactor(), 1) + "x realtime");
    return s;
}

juce::String formatJson (const std::vector<FileReport>& reports, const std::optional<AlbumReport>& album)
{
    juce::StringArray files;
    int failed = 0;
    for (const auto& r : reports)
    {
        // measureOnly picks the object's shape, so one array can hold both kinds, and failed
        // counts the unsuccessful ones of either kind.
        files.add (r.measureOnly ? measuredJson (r) : fileJson (r));
        failed += r.ok ? 0 : 1;
    }

    // The album part starts with its own comma, so leaving it empty keeps the JSON valid when
    // there is no album. Its tagsNote is quoted even when empty, whereas an empty learn note
    // becomes null.
    juce::String albumPart;
    if (album.has_value())
        albumPart = ",\n  \"album\": { \"files\": " + juce::String (album->files) + ", \"learn\": "
                  + (album->learn.has_value() ? learnJson (*album->learn) : juce::String ("null")) + ", \"inLufs\": " + Json::number (album->inLufs)
                  + ", \"outLufs\": " + Json::number (album->outLufs) + ", \"inLoudnessRangeLu\": " + Json::number (album->inRangeLu)
                  + ", \"outLoudnessRangeLu\": " + Json::number (album->outRangeLu) + ", \"outTruePeakDbtp\": " + Json::number (album->outTruePeakDb)
                  + ", \"tags\": " + tagsJson (album->tags) + ", \"taggedFiles\": " + juce::String (album->taggedFiles)
                  + ", \"tagsNote\": " + Json::quote (album->tagsNote) + " }";

    return "{\n  \"files\": [\n" + files.joinIntoString (",\n") + "\n  ],\n  \"failed\": " + juce::String (failed) + albumPart + "\n}\n";
}

} // namespace qx::cli
