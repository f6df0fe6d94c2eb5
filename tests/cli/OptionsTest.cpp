// The option parser: every host parameter with its own values and texts, and a clear
// usage error (exit code 2) for anything outside them.

#include "CliTestSupport.h"
#include "Options.h"

using qx::cli::parseOptions;

namespace
{
// Splits a command line roughly as a shell would, so that the tables can hold readable text.
// Quoted words keep their spaces, and an empty line gives no arguments.
juce::StringArray split (const char* commandLine)
{
    juce::StringArray args;
    args.addTokens (commandLine, " ", "\"");
    // addTokens() leaves the quotes on a token, so "-2 dB" would otherwise reach the parser with
    // them.
    for (auto& a : args)
        a = a.unquoted();
    args.removeEmptyStrings();
    return args;
}
} // namespace

// Each row is one way to write one parameter, and the parsed value must be the plain one:
// decibels, milliseconds or LUFS for numbers, the position in the list for choices.
TEST (CliOptions, TakesEveryParameterInItsOwnUnitsAndTexts)
{
    struct Case
    {
        const char* args;
        const char* id;
        float plain; // index for choices
    };
    // The rows include both ends of several ranges, such as -12 and 24 for the gain, which must
    // still be accepted. Units may be attached, and choices match without regard to case or
    // spaces, so "live0ms" is "Live 0 ms", index 2. A number given to --learn or --learn-excerpt
    // is stored as the target.
    constexpr Case cases[] = {
        { "--gain -3.5 in.wav", "gain", -3.5f },
        { "--gain 24 in.wav", "gain", 24.0f },
        { "--gain -12 in.wav", "gain", -12.0f },
        { "--gain +6dB in.wav", "gain", 6.0f },
        { "--ceil -1 in.wav", "ceil", -1.0f },
        { "--ceil=-0.3 in.wav", "ceil", -0.3f },
        { "--ceil \"-2 dB\" in.wav", "ceil", -2.0f },
        { "--rel 60 in.wav", "rel", 60.0f },
        { "--rel 10ms in.wav", "rel", 10.0f },
        { "--rel 300 in.wav", "rel", 300.0f },
        { "--mode Master in.wav", "mode", 0.0f },
        { "--mode Multiband in.wav", "mode", 1.0f },
        { "--mode \"Live 0 ms\" in.wav", "mode", 2.0f },
        { "--mode live0ms in.wav", "mode", 2.0f },
        { "--tp On in.wav", "tp", 1.0f },
        { "--tp off in.wav", "tp", 0.0f },
        { "--dither \"16 bit\" in.wav", "dither", 1.0f },
        { "--dither 24bit in.wav", "dither", 2.0f },
        { "--dither Off in.wav", "dither", 0.0f },
        { "--target -14 in.wav", "target", -14.0f },
        { "--target -6 in.wav", "target", -6.0f },
        { "--target -30LUFS in.wav", "target", -30.0f },
        { "--bypass Bypass in.wav", "bypass", 1.0f },
        { "--bypass active in.wav", "bypass", 0.0f },
        { "--learn -14 in.wav", "target", -14.0f },
        { "--learn=-20 in.wav", "target", -20.0f },
        { "--learn-excerpt -12 in.wav", "target", -12.0f },
        { "--album --learn -11 in.wav", "target", -11.0f },
        { "--measure --ceil -1 in.wav", "ceil", -1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto parsed = parseOptions (split (c.args));
        ASSERT_EQ (parsed.error, juce::String()) << parsed.error;
        const auto value = parsed.options.parameter (c.id);
        // parameter() gives an empty optional for a parameter the command line did not set, so
        // this has to hold before the value is dereferenced.
        ASSERT_TRUE (value.has_value());
        EXPECT_FLOAT_EQ (*value, c.plain);
        // Also shows that the option took its value: a "-3.5" left over would have been counted as
        // another input or raised an error.
        ASSERT_EQ (parsed.options.inputs.size(), 1u);
        EXPECT_EQ (parsed.options.inputs[0].getFileName(), "in.wav");
    }
}

// Puts options with and without values on one line to show that they do not disturb each other,
// above all that --learn followed by another option does not take it as its number.
TEST (CliOptions, ReadsAWholeCommandLine)
{
    const auto parsed = parseOptions (split ("--gain -3.5 --ceil -1 --rel 60 --mode Multiband --tp On --dither \"16 bit\" "
                                             "--target -14 --bypass Bypass --learn --learn-at 12.5 -j 3 --bits 16 "
                                             "--out-dir out --format flac --json --force a.wav b.aiff -- --c.wav"));
    ASSERT_EQ (parsed.error, juce::String());
    const auto& o = parsed.options;

    // Choices appear as indexes: "Multiband" is 1 and "16 bit" is 1, since "Off" comes before it.
    const std::pair<const char*, float> expected[] = { { "gain", -3.5f }, { "ceil", -1.0f }, { "rel", 60.0f }, { "mode", 1.0f },
                                                       { "tp", 1.0f },    { "dither", 1.0f }, { "target", -14.0f }, { "bypass", 1.0f } };
    for (const auto& [id, plain] : expected)
    {
        SCOPED_TRACE (id);
        ASSERT_TRUE (o.parameter (id).has_value());
        EXPECT_FLOAT_EQ (*o.parameter (id), plain);
    }

    EXPECT_TRUE (o.learn);
    ASSERT_TRUE (o.learnAtSeconds.has_value());
    EXPECT_DOUBLE_EQ (*o.learnAtSeconds, 12.5);
    EXPECT_EQ (o.jobs, 3);
    EXPECT_EQ (o.sampleFormat, qx::cli::SampleFormat::int16);
    EXPECT_EQ (o.format, qx::cli::FileFormat::flac);
    EXPECT_EQ (o.outDir.getFileName(), "out");
    EXPECT_TRUE (o.json && o.force);
    ASSERT_EQ (o.inputs.size(), 3u);
    EXPECT_EQ (o.inputs[1].getFileName(), "b.aiff");
    EXPECT_EQ (o.inputs[2].getFileName(), "--c.wav"); // after "--" names are files

    // --learn without a number leaves the target alone and takes the next word as a file.
    const auto bare = parseOptions (split ("--learn in.wav"));
    ASSERT_EQ (bare.error, juce::String());
    EXPECT_TRUE (bare.options.learn);
    // The empty optional is what tells "no target given" from a target that happens to equal the
    // default.
    EXPECT_FALSE (bare.options.parameter ("target").has_value());
    ASSERT_EQ (bare.options.inputs.size(), 1u);
    EXPECT_EQ (bare.options.inputs[0].getFileName(), "in.wav");
}

// Shows which switches follow from others, reading all five flags for each line so that an
// unwanted side effect is noticed too.
TEST (CliOptions, PicksTheLearnAndTheTruePeakCheck)
{
    struct Case
    {
        const char* args;
        bool learn, excerpt, album, guarantee, measure;
    };
    // --learn-at turns on both the learn and the excerpt, even next to a plain --learn. --album
    // leaves the excerpt off. The true-peak guarantee is on unless --no-tp-guarantee is given.
    constexpr Case cases[] = {
        { "in.wav", false, false, false, true, false },
        { "--learn in.wav", true, false, false, true, false },
        { "--learn-excerpt in.wav", true, true, false, true, false },
        { "--learn-at 3 in.wav", true, true, false, true, false },
        { "--learn -14 --learn-at 3 in.wav", true, true, false, true, false },
        { "--learn --album a.wav b.wav", true, false, true, true, false },
        { "--no-tp-guarantee --learn in.wav", true, false, false, false, false },
        { "--measure a.wav b.wav", false, false, false, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto parsed = parseOptions (split (c.args));
        ASSERT_EQ (parsed.error, juce::String()) << parsed.error;
        const auto& o = parsed.options;
        EXPECT_EQ (o.learn, c.learn);
        EXPECT_EQ (o.learnExcerpt, c.excerpt);
        EXPECT_EQ (o.album, c.album);
        EXPECT_EQ (o.tpGuarantee, c.guarantee);
        EXPECT_EQ (o.measure, c.measure);
    }
}

// The messages are part of what is tested: each has to name the option at fault or say what would
// have been accepted.
TEST (CliOptions, RejectsWhatThePlugInWouldNotTake)
{
    struct Case
    {
        const char* args;
        const char* messageParts[2]; // each must appear in the error
    };
    // Several numbers lie just past a limit, such as 24.1 for a gain that ends at 24.0. 1e400 is
    // too large for a double and is refused as not a number, not cut to the range. In the --learn
    // -31 row the limits are the target's, but the message must name the option the user typed.
    // The later rows combine options that are valid alone but not together.
    constexpr Case cases[] = {
        { "--gain 24.1 in.wav", { "--gain 24.1", "-12.0 to 24.0 dB" } },
        { "--gain -13 in.wav", { "out of range", "Gain" } },
        { "--ceil 0.5 in.wav", { "--ceil", "-12.0 to 0.0 dB" } },
        { "--rel 9 in.wav", { "--rel", "10 to 300 ms" } },
        { "--rel 301 in.wav", { "out of range", "Release" } },
        { "--target -5 in.wav", { "--target", "-30.0 to -6.0 LUFS" } },
        { "--learn -31 in.wav", { "--learn -31", "-30.0 to -6.0 LUFS" } },
        { "--gain loud in.wav", { "not a number", "--gain" } },
        { "--gain nan in.wav", { "not a number", "" } },
        { "--gain 1e400 in.wav", { "not a number", "" } },
        { "--mode Turbo in.wav", { "--mode 'Turbo'", "\"Master\", \"Multiband\", \"Live 0 ms\"" } },
        { "--tp Maybe in.wav", { "--tp", "\"Off\", \"On\"" } },
        { "--dither \"8 bit\" in.wav", { "--dither", "\"16 bit\"" } },
        { "--bypass yes in.wav", { "--bypass", "\"Active\", \"Bypass\"" } },
        { "--gain", { "--gain needs a value", "" } },
        { "--learn -14 --target -12 in.wav", { "disagree", "" } },
        { "--learn-at -1 in.wav", { "--learn-at", "0 s or later" } },
        { "--bits 20 in.wav", { "--bits '20'", "16, 24 or 32" } },
        { "--bits 32 -o out.flac in.wav", { "FLAC", "16 or 24" } },
        { "--format flac --bits float in.wav", { "FLAC", "" } },
        { "--format ogg in.wav", { "--format 'ogg'", "wav or flac" } },
        { "-o out.mp3 in.wav", { "out.mp3", ".wav or .flac" } },
        { "-o out.wav a.wav b.wav", { "-o names one output", "--out-dir" } },
        { "-o out.wav --out-dir d in.wav", { "either -o or --out-dir", "" } },
        { "--format wav -o out.flac in.wav", { "disagrees", "" } },
        { "--snapshot shot.jpg in.wav", { "shot.jpg", ".png" } },
        { "--snapshot shot.png a.wav b.wav", { "--snapshot", "2 inputs" } },
        { "--plot plot.jpg in.wav", { "plot.jpg", ".png" } },
        { "--plot plot.png a.wav b.wav", { "--plot", "2 inputs" } },
        { "--plot nowhere/plot.png in.wav", { "--plot", "does not exist" } },
        { "--measure --plot plot.png in.wav", { "--plot", "--measure renders nothing" } },
        { "-j 0 in.wav", { "-j 0", "whole number" } },
        { "-j 1.5 in.wav", { "-j", "whole number" } },
        { "--block-size 0 in.wav", { "--block-size", "" } },
        { "--quiet --verbose in.wav", { "--quiet and --verbose", "" } },
        { "--frobnicate in.wav", { "unknown option --frobnicate", "" } },
        { "--json=yes in.wav", { "--json takes no value", "" } },
        { "", { "no input files", "" } },
        { "--gain 3", { "no input files", "" } },
        { "--demo in.wav", { "--demo takes no input", "" } },
        { "--demo --out-dir x", { "current folder", "" } },
        { "--demo --demo-seconds 5", { "--demo-seconds", "8 to 3600" } },
        { "--album a.wav b.wav", { "--album", "add --learn" } },
        { "--album --learn-excerpt a.wav b.wav", { "--album", "not on an 8 s excerpt" } },
        { "--album --learn --learn-at 3 a.wav b.wav", { "--album", "not on an 8 s excerpt" } },
        { "--learn -14 --learn-excerpt -12 in.wav", { "disagree", "" } },
        { "--measure -o out.wav in.wav", { "--measure", "takes no -o" } },
        { "--measure --learn in.wav", { "--measure", "--learn" } },
        { "--measure --gain 3 in.wav", { "--measure takes --ceil", "not --gain" } },
        { "--measure", { "no input files", "" } },
        { "--no-tp-guarantee=1 in.wav", { "takes no value", "" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto parsed = parseOptions (split (c.args));
        // An EXPECT, so that when no error is raised the missing message parts are listed as well.
        EXPECT_TRUE (parsed.error.isNotEmpty());
        for (const auto* part : c.messageParts)
            EXPECT_TRUE (parsed.error.contains (part)) << parsed.error.toStdString() << "\n  lacks: " << part;
    }
}

// Runs the real program, where the tests above call only the parser, to check the exit code, the
// output streams and that nothing is written.
TEST (CliOptions, UsageErrorsExitWithTwoBeforeTouchingAnyFile)
{
    qx::clitest::TempDir tmp;
    // The inputs named here are not created in the folder, so the exit code 2 has to come from the
    // options and not from an attempt to open a file. The last line runs the program with no
    // arguments at all.
    const char* commandLines[] = { "--ceil 3 in.wav", "--frobnicate in.wav", "" };

    for (const auto* commandLine : commandLines)
    {
        SCOPED_TRACE (commandLine);
        const auto run = qx::clitest::runTool (split (commandLine), tmp.dir);
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_TRUE (run.err.contains ("qx-limiter: ")) << run.err;
        // Errors belong on stderr alone, so a program reading stdout is not given a message in
        // place of a result.
        EXPECT_TRUE (run.out.isEmpty());
        // Counts folders as well as files, so an output folder made too early would also be
        // caught.
        EXPECT_EQ (tmp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }

    // Asking for help is not a usage error: it exits with 0 and prints to stdout. The texts looked
    // for show that the parameters and their choices are listed.
    const auto help = qx::clitest::runTool ({ "--help" }, tmp.dir);
    EXPECT_EQ (help.exitCode, 0);
    EXPECT_TRUE (help.out.contains ("--ceil VALUE") && help.out.contains ("\"Live 0 ms\"")) << help.out;
}
