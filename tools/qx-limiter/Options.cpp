/*
 * Turns the command line into an options record, or one error message, and builds the help text.
 * Arguments are read once from left to right: each either names an input or sets something in the
 * record, and the first error ends the reading. Settings that depend on each other are judged only
 * after the last argument, so options can come in any order. That second pass also merges a
 * preset's values under the ones given, and works out the output format as far as the options fix
 * it. Limiter parameters are looked up in the host parameter table, which also supplies their
 * lines in the help.
 */
#include "Options.h"

#include "DeliveryPresets.h"
#include "HostParameters.h"

#include <cmath>

namespace qx::cli
{

juce::String describe (FileFormat format)
{
    return format == FileFormat::flac ? "FLAC" : "WAV";
}

// These texts are for people to read; the words that --bits accepts are compared separately in the
// parser.
juce::String describe (SampleFormat format)
{
    switch (format)
    {
        case SampleFormat::int16: return "16-bit";
        case SampleFormat::int24: return "24-bit";
        case SampleFormat::float32: return "32-bit float";
    }
    // An enum can hold a value outside its named cases, so the function still needs a result after
    // the switch: an empty string.
    return {};
}

// Whatever is neither int16 nor int24 counts as 32 bits, so a new sample format would need its own
// case here.
int bitsOf (SampleFormat format)
{
    return format == SampleFormat::int16 ? 16 : (format == SampleFormat::int24 ? 24 : 32);
}

// Goes by the name alone and never opens the file. Case does not matter: "Mix.FLAC" gives flac. An
// extension other than these three, or none, gives nullopt, which check() turns into an error for
// -o.
std::optional<FileFormat> fileFormatForName (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".wav" || ext == ".wave")
        return FileFormat::wav;
    if (ext == ".flac")
        return FileFormat::flac;
    return std::nullopt;
}

// Of all the pairs, only FLAC with 32-bit float is refused.
bool canStore (FileFormat file, SampleFormat samples)
{
    return ! (file == FileFormat::flac && samples == SampleFormat::float32);
}

// Runs through the whole list without stopping at a match, so the last entry for an id wins. With
// ceil -1 followed by ceil -2 the result is -2. An id that is not in the list gives nullopt, which
// tells "not given" apart from any value.
std::optional<float> Options::parameter (const juce::String& id) const
{
    std::optional<float> result;
    for (const auto& p : parameters)
        if (p.id == id)
            result = p.plain;
    return result;
}

namespace
{
// The error text of --demo-seconds spells this limit out as 3600, so the two must change together.
constexpr double kLongestDemoSeconds = 3600.0;
constexpr int kMostJobs = 256;
// The --rate error message repeats both figures as text and must be kept in step with them.
constexpr double kLowestRate = 8000.0, kHighestRate = 768000.0; // as the renderer reads

// Serves one command line: run() does not rewind the position and moves the options out at the
// end, so each parse needs a new object.
class Parser
{
public:
    explicit Parser (const juce::StringArray& a) : args (a) {}

    // Reads all arguments, then checks them as a whole. The check is skipped after a reading
    // error, since the options are then only partly filled in and would give misleading follow-up
    // messages.
    ParseResult run()
    {
        ParseResult result;
        error = {};

        // next() takes at least one argument on each call, so the loop always ends.
        while (pos < args.size() && error.isEmpty())
            next();

        if (error.isEmpty())
            check();

        // The options are handed over on failure too, holding whatever was read up to then; they
        // mean something only when the error is empty.
        result.options = std::move (options);
        result.error = error;
        return result;
    }

private:
    // A reference, not a copy: the array must outlive the parser.
    const juce::StringArray& args;
    int pos = 0;
    // Set by a bare "--"; from then on each argument is an input, even one such as "-take1.wav".
    bool endOfOptions = false;
    Options options;
    juce::String error;
    // Kept apart from the parameter list until check(), so that --learn -14 and --target -14 can
    // be compared whichever comes first.
    std::optional<float> learnTarget;
    std::optional<juce::String> attachedValue; // from --name=value, for the option that takes it

    // Keeps the first message and ignores later ones, so a branch may carry on after a failure
    // without hiding its cause. The result is always false, which lets a caller fail and return in
    // one statement.
    bool fail (const juce::String& message)
    {
        if (error.isEmpty())
            error = message;
        return false;
    }

    void next()
    {
        // The position moves on before the argument is handled, so an option finds its separate
        // value at args[pos].
        const auto arg = args[pos++];

        if (endOfOptions || ! arg.startsWith ("-") || arg == "-")
        {
            // A relative path is taken from the current folder, while an absolute one stays as it
            // is. A lone "-" also ends up here, as a file of that name.
            options.inputs.push_back (juce::File::getCurrentWorkingDirectory().getChildFile (arg));
            return;
        }

        // --name=value is the same as --name value.
        if (arg.startsWith ("--") && arg.containsChar ('='))
        {
            // Splits at the first equals sign, so "--output=a=b.wav" gives the name --output and
            // the value "a=b.wav". The form needs two dashes: "-o=b.wav" goes on whole and is
            // refused as an unknown option.
            const auto name = arg.upToFirstOccurrenceOf ("=", false, false);
            const auto rest = arg.fromFirstOccurrenceOf ("=", false, false);
            attachedValue = rest;
            option (name, true);
            return;
        }

        option (arg, false);
    }

    // An attached value comes first and is cleared once used, so it cannot leak into the next
    // option. Otherwise the next argument is taken whatever it looks like, which is what lets
    // "--ceil -1" work although -1 starts with a dash. On failure `out` is left alone.
    bool takeValue (const juce::String& option, juce::String& out)
    {
        if (attachedValue.has_value())
        {
            out = *attachedValue;
            attachedValue.reset();
            return true;
        }
        if (pos >= args.size())
            return fail (option + " needs a value");
        out = args[pos++];
        return true;
    }

    // Checks only that the text is a number; each caller applies its own range.
    bool takeNumber (const juce::String& option, double& out)
    {
        juce::String text;
        if (! takeValue (option, text))
            return false;
        if (! parseNumber (text, out))
            return fail (option + " '" + text + "': not a number");
        return true;
    }

    // Handles one option, taking its value from the attached text or from the arguments that
    // follow. The fixed names are tested before the limiter's parameters, so a parameter with the
    // same name as one of them could not be reached from here.
    void option (const juce::String& name, bool hasAttachedValue)
    {
        // For options that are plain switches: "--album=1" is an error rather than a silently
        // dropped value.
        const auto refuseAttached = [&]
        {
            if (hasAttachedValue)
                fail (name + " takes no value");
            attachedValue.reset();
        };

        if (name == "--")
        {
            refuseAttached();
            endOfOptions = true;
        }
        else if (name == "-h" || name == "--help")
        {
            refuseAttached();
            options.help = true;
        }
        else if (name == "--version")
        {
            refuseAttached();
            options.version = true;
        }
        else if (name == "-o" || name == "--output")
        {
            juce::String v;
            if (takeValue (name, v))
            {
                // A default-constructed File stands for "not given", here and throughout check().
                // A second -o is refused, whereas a repeated --out-dir, --snapshot or --plot
                // replaces the earlier one.
                if (options.output != juce::File())
                    fail ("-o given twice");
                options.output = juce::File::getCurrentWorkingDirectory().getChildFile (v);
            }
        }
        else if (name == "--snapshot")
        {
            juce::String v;
            if (takeValue (name, v))
                options.snapshot = juce::File::getCurrentWorkingDirectory().getChildFile (v);
        }
        else if (name == "--plot")
        {
            juce::String v;
            if (takeValue (name, v))
                options.plot = juce::File::getCurrentWorkingDirectory().getChildFile (v);
        }
        else if (name == "--out-dir")
        {
            juce::String v;
            if (takeValue (name, v))
                options.outDir = juce::File::getCurrentWorkingDirectory().getChildFile (v);
        }
        else if (name == "--format")
        {
            juce::String v;
            if (takeValue (name, v))
            {
                if (v.equalsIgnoreCase ("wav"))
                    options.format = FileFormat::wav;
                else if (v.equalsIgnoreCase ("flac"))
                    options.format = FileFormat::flac;
                else
                    fail ("--format '" + v + "': choose wav or flac");
            }
        }
        else if (name == "-b" || name == "--bits")
        {
            juce::String v;
            if (takeValue (name, v))
            {
                const auto s = v.toLowerCase();
                if (s == "16")
                    options.sampleFormat = SampleFormat::int16;
                else if (s == "24")
                    options.sampleFormat = SampleFormat::int24;
                else if (s == "32" || s == "32f" || s == "float")
                    options.sampleFormat = SampleFormat::float32;
                else
                    fail ("--bits '" + v + "': choose 16, 24 or 32 (32-bit float)");
            }
        }
        else if (name == "--rate")
        {
            double hz = 0.0;
            if (takeNumber (name, hz))
            {
                // The comparison with floor refuses fractions such as 44100.5, and the lower bound
                // takes care of zero and negative rates.
                if (hz < kLowestRate || hz > kHighestRate || hz != std::floor (hz))
                    fail ("--rate " + juce::String (hz) + ": give a whole number of Hz from 8000 to 768000");
                else
                    options.sampleRate = hz;
            }
        }
        else if (name == "--learn" || name == "--learn-excerpt")
        {
            // Both spellings turn learning on; the excerpt form adds its own flag, which check()
            // uses to refuse it together with --album.
            options.learn = true;
            if (name == "--learn-excerpt")
                options.learnExcerpt = true;
            // An optional target follows: a number, not a file name or an option.
            if (attachedValue.has_value() || (pos < args.size() && looksLikeNumber (args[pos])))
            {
                // In "--learn -14 in.wav" the -14 is taken as the target, while in "--learn
                // in.wav" the file name stays for next(). A file whose name is just a number would
                // be read as a target, unless "--" stands before it.
                juce::String v;
                takeValue (name, v);
                float target = 0.0f;
                // The target goes through the same parser as --target, so both accept the same
                // texts and range. The parameter table must therefore hold an entry with the id
                // "target", because the pointer is used directly.
                const auto message = findHostParameter ("target")->parse (v, target);
                // An empty message means success. Otherwise the part up to the first colon and
                // space is cut off, and the option name and value as typed here take its place.
                if (message.isNotEmpty())
                    fail (name + " " + v + ": " + message.fromFirstOccurrenceOf (": ", false, false));
                else if (learnTarget.has_value() && *learnTarget != target)
                    fail (name + " " + v + " and the target given before disagree");
                else
                    learnTarget = target;
            }
        }
        else if (name == "--album")
        {
            refuseAttached();
            options.album = true;
        }
        else if (name == "--no-tp-guarantee")
        {
            refuseAttached();
            options.tpGuarantee = false;
        }
        else if (name == "--no-loudness-tags")
        {
            refuseAttached();
            options.loudnessTags = false;
        }
        else if (name == "--preset")
        {
            juce::String v;
            if (takeValue (name, v))
            {
                // Collected only for the error message, so that it follows the preset table.
                juce::StringArray names;
                for (const auto& p : deliveryPresets())
                    names.add (p.name);
                // The word "list" is tested before the lookup and before the repeat test, so it
                // also works after another --preset. For a real preset the table's own name is
                // stored, not the typed text, and check() looks it up again by that name.
                if (v == "list")
                    options.listPresets = true;
                else if (options.preset.isNotEmpty())
                    fail ("--preset given twice");
                else if (const auto* preset = findDeliveryPreset (v))
                    options.preset = preset->name;
                else
                    fail ("--preset '" + v + "': choose " + names.joinIntoString (", ") + " (--preset list shows them)");
            }
        }
        else if (name == "--measure")
        {
            refuseAttached();
            options.measure = true;
        }
        else if (name == "--learn-at")
        {
            double seconds = 0.0;
            if (takeNumber (name, seconds))
            {
                // Giving a start time implies learning on an excerpt, so --learn-at works without
                // --learn or --learn-excerpt.
                if (seconds < 0.0)
                    fail ("--learn-at " + juce::String (seconds) + ": the excerpt start must be 0 s or later");
                options.learnAtSeconds = seconds;
                options.learn = true;
                options.learnExcerpt = true;
            }
        }
        else if (name == "--demo")
        {
            refuseAttached();
            options.demo = true;
        }
        else if (name == "--demo-seconds")
        {
            double seconds = 0.0;
            if (takeNumber (name, seconds))
            {
                // Sets the length only; the demo itself still has to be asked for with --demo.
                if (seconds < 8.0 || seconds > kLongestDemoSeconds)
                    fail ("--demo-seconds " + juce::String (seconds) + ": out of range (8 to 3600 s)");
                options.demoSeconds = seconds;
            }
        }
        else if (name == "--json")
        {
            refuseAttached();
            options.json = true;
        }
        else if (name == "-q" || name == "--quiet")
        {
            refuseAttached();
            options.quiet = true;
        }
        else if (name == "-v" || name == "--verbose")
        {
            refuseAttached();
            options.verbose = true;
        }
        else if (name == "-f" || name == "--force")
        {
            refuseAttached();
            options.force = true;
        }
        else if (name == "-j" || name == "--jobs")
        {
            double n = 0.0;
            if (takeNumber (name, n))
            {
                if (n < 1.0 || n > kMostJobs || n != std::floor (n))
                    fail (name + " " + juce::String (n) + ": give a whole number from 1 to " + juce::String (kMostJobs));
                options.jobs = static_cast<int> (n);
            }
        }
        else if (name == "--block-size")
        {
            double n = 0.0;
            if (takeNumber (name, n))
            {
                if (n < 1.0 || n > 65536.0 || n != std::floor (n))
                    fail ("--block-size " + juce::String (n) + ": give a whole number from 1 to 65536");
                options.blockSize = static_cast<int> (n);
            }
        }
        else if (auto* param = name.startsWith ("--") ? findHostParameter (name.substring (2)) : nullptr)
        {
            // The name without its two dashes is the id looked up. Each use appends an entry, and
            // because Options::parameter returns the last one, a repeated option overrides the
            // earlier.
            juce::String v;
            if (takeValue (name, v))
            {
                float plain = 0.0f;
                const auto message = param->parse (v, plain);
                if (message.isNotEmpty())
                    fail (message);
                else
                    options.parameters.push_back ({ param->id, plain });
            }
        }
        else
        {
            // Single-dash arguments that match no short option end here too, including a stray
            // negative number such as "-5".
            fail ("unknown option " + name + " (see --help)");
        }
    }

    // Decides whether the argument after --learn is its target. The unit is dropped in any case,
    // so "-14", "-14 LUFS" and "-14lufs" all count. It takes nothing and reports nothing; the
    // parameter's own parser judges the value afterwards.
    static bool looksLikeNumber (const juce::String& s)
    {
        double ignored = 0.0;
        const auto t = s.trim();
        return parseNumber (t, ignored) || parseNumber (t.upToLastOccurrenceOf ("LUFS", false, true).trim(), ignored);
    }

    /** A preset's settings, where the command line gave none: its ceiling and target go
        before the parameters given, which win; its target is learned over the whole file
        unless another learn was asked for. --measure takes only the ceiling, for the overs. */
    void applyPresetSettings (const DeliveryPreset& preset)
    {
        // Gathered apart first, so that the tests below see only what the command line gave.
        std::vector<ParameterValue> implied;
        if (! options.parameter ("ceil").has_value())
            implied.push_back ({ "ceil", preset.maxTruePeakDb });
        // With --measure the rate and learn flag must stay unset, because check() refuses both
        // there and could not tell a preset's from the user's.
        if (! options.measure)
        {
            if (preset.targetLufs.has_value() && ! options.parameter ("target").has_value())
                implied.push_back ({ "target", *preset.targetLufs });
            // A target from either side is enough: a preset without one still turns learning on
            // when --target was given. The excerpt flag is not touched, so --learn-excerpt with a
            // preset stays an excerpt learn.
            if (preset.targetLufs.has_value() || options.parameter ("target").has_value())
                options.learn = true;
            if (! options.sampleRate.has_value())
                options.sampleRate = preset.sampleRate;
            if (! options.sampleFormat.has_value())
                options.sampleFormat = preset.sampleFormat;
        }
        // Placed in front because the last entry for an id wins.
        options.parameters.insert (options.parameters.begin(), implied.begin(), implied.end());
    }

    // Judges the options together and fills in what follows from them. The order matters: learn
    // target, then preset, then the mode tests, then the output format, each step relying on the
    // ones before.
    void check()
    {
        // These requests need no inputs, so "--help" alone must not fail for want of a file.
        if (options.help || options.version || options.listPresets)
            return;

        // Has to come before the preset. With --learn -12 and a preset whose target is -14, the
        // -12 is already in the list, so the preset adds no target of its own.
        if (learnTarget.has_value())
        {
            // This is the last --target given, so an earlier, different one does not count as a
            // disagreement.
            const auto given = options.parameter ("target");
            if (given.has_value() && *given != *learnTarget)
            {
                fail ("--learn " + juce::String (*learnTarget, 1) + " and --target " + juce::String (*given, 1) + " disagree");
                return;
            }
            options.parameters.push_back ({ "target", *learnTarget });
        }

        const auto* preset = options.preset.isNotEmpty() ? findDeliveryPreset (options.preset) : nullptr;
        if (preset != nullptr)
            applyPresetSettings (*preset);

        if (options.measure && options.plot != juce::File())
            return (void) fail ("--plot pictures a render, and --measure renders nothing");

        if (options.measure)
        {
            if (options.demo || options.learn || options.album || options.snapshot != juce::File()
                || options.output != juce::File() || options.outDir != juce::File() || options.sampleRate.has_value())
                return (void) fail ("--measure only reports levels: it takes no -o, --out-dir, --rate, --learn, --album, --snapshot or --demo");
            // Catches limiter settings that would have no effect on a measurement. A ceiling added
            // by the preset passes like a typed one.
            for (const auto& p : options.parameters)
                if (p.id != "ceil")
                    return (void) fail ("--measure takes --ceil (the level for counting overs), not --" + p.id);
            if (options.inputs.empty())
                fail ("no input files (see --help)");
            return;
        }

        // Tested after the preset, since a preset with a target turns learning on and makes
        // --album valid without --learn.
        if (options.album)
        {
            if (! options.learn)
                return (void) fail ("--album learns one gain for all inputs: add --learn [TARGET]");
            if (options.learnExcerpt)
                return (void) fail ("--album learns on the whole album, not on an 8 s excerpt: use --learn, not --learn-excerpt or --learn-at");
        }

        if (options.demo)
        {
            if (! options.inputs.empty())
                fail ("--demo takes no input files");
            else if (options.output != juce::File() || options.outDir != juce::File())
                fail ("--demo writes qx-demo-in.wav and qx-demo-out.wav to the current folder; -o and --out-dir do not apply");
            // Ends here because a demo has no inputs and the next test would refuse it.
            return;
        }

        if (options.inputs.empty())
        {
            fail ("no input files (see --help)");
            return;
        }

        if (options.snapshot != juce::File())
        {
            if (! options.snapshot.hasFileExtension ("png"))
                return (void) fail ("--snapshot " + options.snapshot.getFileName() + ": the picture must be a .png file");
            if (options.inputs.size() > 1)
                return (void) fail ("--snapshot pictures one render, but " + juce::String (options.inputs.size()) + " inputs were given");
        }

        if (options.plot != juce::File())
        {
            if (! options.plot.hasFileExtension ("png"))
                return (void) fail ("--plot " + options.plot.getFileName() + ": the picture must be a .png file");
            if (options.inputs.size() > 1)
                return (void) fail ("--plot pictures one render, but " + juce::String (options.inputs.size()) + " inputs were given");
            // Found out now rather than after a long render, when the plot would have nowhere to
            // go.
            if (! options.plot.getParentDirectory().isDirectory())
                return (void) fail ("--plot: the folder " + options.plot.getParentDirectory().getFullPathName() + " does not exist");
        }

        if (options.output != juce::File())
        {
            if (options.outDir != juce::File())
                return (void) fail ("give either -o or --out-dir, not both");
            if (options.inputs.size() > 1)
                return (void) fail ("-o names one output, but " + juce::String (options.inputs.size()) + " inputs were given; use --out-dir");

            const auto named = fileFormatForName (options.output);
            if (! named.has_value())
                return (void) fail ("-o " + options.output.getFileName() + ": the output must be a .wav or .flac file");
            if (options.format.has_value() && *options.format != *named)
                return (void) fail ("--format " + describe (*options.format) + " disagrees with -o " + options.output.getFileName());
            // From here on the name's format counts as given, so with "-o out.wav" a preset that
            // prefers FLAC does not change it.
            options.format = named;
        }
        // The preset comes last, after --format and the name of -o, but before the FLAC test,
        // which has to see the final choice.
        if (preset != nullptr && ! options.format.has_value())
            options.format = preset->format;

        // An unset optional equals neither value, so when the format is left to the input, 32-bit
        // float is not judged here.
        if (options.format == FileFormat::flac && options.sampleFormat == SampleFormat::float32)
            fail ("FLAC stores 16 or 24 bit, not 32-bit float: use --bits 16 or 24, or a .wav output");

        if (options.quiet && options.verbose)
            fail ("--quiet and --verbose exclude each other");
    }
};
} // namespace

// The parser holds only a reference to `args`, which is enough because it is gone before this call
// returns.
ParseResult parseOptions (const juce::StringArray& args)
{
    return Parser (args).run();
}

// The fixed parts are plain text: a new option, limit or default in the parser needs its line
// changed here by hand.
juce::String usageText()
{
    juce::String s;
    s << "Usage: qx-limiter [options] IN... [-o OUT | --out-dir DIR]\n"
      << "   or: qx-limiter --measure [--ceil DB] [--preset NAME] [--json] FILE...\n"
      << "   or: qx-limiter --demo [options]\n"
      << "\n"
      << "Limits WAV, AIFF and FLAC files (mono or stereo) with QX Limiter and writes WAV or FLAC.\n"
      << "The output lines up sample for sample with the input.\n"
      << "\n"
      << "Output:\n"
      << "  -o, --output FILE     output file (.wav or .flac); one input only\n"
      << "  --out-dir DIR         output folder for every input (must exist)\n"
      << "                        without either: IN's folder, named NAME-limited.EXT\n"
      << "  --format wav|flac     output format (default: from -o, else the input's, else WAV)\n"
      << "  -b, --bits 16|24|32   sample format, 32 being float (default: the input's); integer\n"
      << "                        output is dithered at its word length unless --dither is given\n"
      << "  --rate HZ             convert to HZ before the limiter (libsoxr, very high quality), so\n"
      << "                        that learn and true-peak check work at the delivery rate\n"
      << "                        (default: the input's rate)\n"
      << "  --no-loudness-tags    leave the output's loudness out of it (by default a WAV gets a\n"
      << "                        bext chunk version 2 with its loudness, a FLAC ReplayGain 2.0\n"
      << "                        and R128 track gains, and with --album its FLAC outputs the\n"
      << "                        album's gains too)\n"
      << "  -f, --force           replace existing outputs (never the input)\n"
      << "  --snapshot FILE.png   after rendering, picture the plug-in's window as the host shows it,\n"
      << "                        at 100, 85 and 75 % (FILE.png, FILE-85.png, FILE-75.png); one input only\n"
      << "  --plot FILE.png       after rendering, plot the input's and output's short-term loudness,\n"
      << "                        the target, the ceiling, the true peak and the gain reduction over\n"
      << "                        time; one input only\n"
      << "\n"
      << "Limiter (the plug-in's parameters, with their own values and texts):\n";

    // Taken from the same table that option() searches, so a parameter added there shows up in the
    // help without a change here.
    for (const auto& p : hostParameters())
    {
        // The padding fills up to 24 columns and never cuts: a text of 14 characters gets 10
        // spaces, and one of 24 or more gets none.
        juce::String line = "  " + p.optionName() + " VALUE";
        line = line.paddedRight (' ', 24);
        line << p.name << ": ";
        if (p.isChoice)
            line << "\"" << p.choices.joinIntoString ("\", \"") << "\"";
        else
            line << p.textOf (p.minimum) << " to " << p.textOf (p.maximum);
        // This default depends on the output's sample format, so it is described in words instead
        // of printed from the table. The 24 spaces line the second row up with the text column.
        if (p.id == "dither")
            line << " (default: 16 or 24 bit\n" << juce::String().paddedRight (' ', 24)
                 << "as the output's word length, Off for float output)\n";
        else
            line << " (default " << p.textOf (p.defaultValue) << ")\n";
        s << line;
    }

    s << "\n"
      << "Learn (sets the gain so the limited output meets the target loudness):\n"
      << "  --learn [TARGET]      find the gain at which the whole limited file (every setting:\n"
      << "                        mode, ceiling, release, True Peak, dither) has TARGET integrated\n"
      << "                        loudness (BS.1770), by simulating the limiter over the whole file;\n"
      << "                        TARGET in LUFS (same as --target). Gains stay within -12 to +24 dB;\n"
      << "                        a target out of reach gets the nearest gain and a note\n"
      << "  --album               with --learn: one gain for all inputs, so that the album (all\n"
      << "                        files' gating blocks pooled) meets TARGET; the files keep their\n"
      << "                        loudness relative to each other\n"
      << "  --learn-excerpt [TARGET]  the plug-in's own learn, on the loudest 8 s of each file\n"
      << "  --learn-at SECONDS    --learn-excerpt on the 8 s starting at SECONDS\n"
      << "\n"
      << "True peak:\n"
      << "  With True Peak on, every output is checked by an independent 8x meter; if it\n"
      << "  exceeds the ceiling, the file is rendered again with the ceiling lowered by the\n"
      << "  excess, in the ceiling's 0.1 dB steps (and a learned gain found again), until it\n"
      << "  does not. A whole-file learn checks the simulated output first.\n"
      << "  --no-tp-guarantee     render once and only report the true peak\n"
      << "\n"
      << "Delivery presets:\n"
      << "  --preset NAME         target loudness (learned over the whole file), ceiling, rate, word\n"
      << "                        length and format of a published delivery standard:\n"
      << "                        streaming, ebu-r128, atsc-a85, podcast, cd; options given\n"
      << "                        override them. The report says whether each output meets the\n"
      << "                        preset's loudness tolerance and true-peak maximum. --preset list\n"
      << "                        prints the table with the sources of the figures\n"
      << "\n"
      << "Measuring:\n"
      << "  --measure FILE...     render nothing: print each file's integrated loudness, loudness\n"
      << "                        range, largest momentary and short-term loudness, true peak (8x),\n"
      << "                        sample peak and the true-peak points over the ceiling (--ceil,\n"
      << "                        default -0.3 dB); takes --ceil, --preset (checked against its\n"
      << "                        limits), --json, -j, -q, -v\n"
      << "\n"
      << "Running:\n"
      << "  -j, --jobs N          files rendered in parallel (default: one per core)\n"
      << "  --block-size N        host block size in samples (default 512)\n"
      << "  --json                print the reports as JSON\n"
      << "  -q, --quiet           no progress or notes on stderr (errors still show)\n"
      << "  -v, --verbose         notes on stderr as each file goes\n"
      << "  --demo                synthesize a 30 s programme, learn to -14 LUFS in Master mode\n"
      << "                        with a -1 dB ceiling, write qx-demo-in.wav and qx-demo-out.wav\n"
      << "  --demo-seconds S      length of the demo programme (default 30)\n"
      << "  -h, --help            this help\n"
      << "  --version             the program's name and version\n"
      << "\n"
      << "Exit status: 0 all files done, 1 some file failed, 2 usage error.\n";
    return s;
}

} // namespace qx::cli
