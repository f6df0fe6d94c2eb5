// Delivery presets: the option parser applies a preset under the options given, and the
// report's verdict on each preset's limits agrees with libebur128's own measure of the
// output, on real music (an excerpt of Debian's asc-music).

#include "CliTestSupport.h"
#include "DeliveryPresets.h"
#include "Options.h"

#include <ebur128.h>

using namespace qx::clitest;

namespace
{
// Checks delivery presets at two levels. The first test feeds command lines straight to the option
// parser, with no audio involved, and compares the resulting settings with a table. The second
// renders a music excerpt with the tool for each case, reads the result back and holds the JSON
// verdict against figures that loudnessAndTruePeak takes from the written file. Both tests build
// their arguments with split, which cuts at spaces and knows no quotes, so an argument in a case
// string cannot contain a space.
juce::StringArray split (const char* commandLine)
{
    juce::StringArray args;
    args.addTokens (commandLine, " ", "");
    args.removeEmptyStrings();
    return args;
}

/** libebur128's integrated loudness and largest true peak (dBTP, 4x) of a file. */
std::pair<double, double> loudnessAndTruePeak (const AudioFile& f)
{
    const auto channels = static_cast<unsigned> (f.audio.getNumChannels());
    auto* st = ebur128Measured (f, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    double lufs = 0.0, peak = 0.0;
    ebur128_loudness_global (st, &lufs);
    for (unsigned c = 0; c < channels; ++c)
    {
        double p = 0.0;
        // The library gives the peak as a linear amplitude, so the channels are compared in linear
        // terms and the largest is converted to dB once, at the end.
        ebur128_true_peak (st, c, &p);
        peak = std::max (peak, p);
    }
    ebur128_destroy (&st);
    return { lufs, toDb (peak) };
}
} // namespace

TEST (CliPresets, ExplicitOptionsOverrideThePresetsSettings)
{
    struct Case
    {
        const char* args;
        float ceil;
        std::optional<float> target;
        bool learn;
        // An empty optional is an expectation too: it matches only a setting that neither the
        // preset nor the options have filled in.
        std::optional<double> rate;
        std::optional<qx::cli::SampleFormat> bits;
        std::optional<qx::cli::FileFormat> format;
    };
    using qx::cli::FileFormat;
    using qx::cli::SampleFormat;
    // The rows also pin rules that are easy to break: preset names ignore case, an option wins
    // whether it stands before or after --preset, and an output name ending in .flac replaces the
    // preset's WAV format but keeps its 24 bits. A target given with cd turns learning on, and
    // --measure keeps the ceiling while dropping target, rate and format.
    const Case cases[] = {
        { "--preset ebu-r128 in.wav", -1.0f, -23.0f, true, 48000.0, SampleFormat::int24, FileFormat::wav },
        { "--preset EBU-R128 --ceil -2 in.wav", -2.0f, -23.0f, true, 48000.0, SampleFormat::int24, FileFormat::wav },
        { "--ceil -2 --preset ebu-r128 --rate 44100 -b 16 in.wav", -2.0f, -23.0f, true, 44100.0, SampleFormat::int16, FileFormat::wav },
        { "--preset ebu-r128 in.flac -o out.flac", -1.0f, -23.0f, true, 48000.0, SampleFormat::int24, FileFormat::flac },
        { "--preset atsc-a85 --target -20 in.wav", -2.0f, -20.0f, true, 48000.0, std::nullopt, std::nullopt },
        { "--preset atsc-a85 --learn -30 in.wav", -2.0f, -30.0f, true, 48000.0, std::nullopt, std::nullopt },
        { "--preset streaming in.wav", -1.0f, -14.0f, true, std::nullopt, std::nullopt, std::nullopt },
        { "--preset podcast in.wav", -1.0f, -16.0f, true, 44100.0, std::nullopt, std::nullopt },
        { "--preset cd in.wav", -1.0f, std::nullopt, false, 44100.0, SampleFormat::int16, FileFormat::wav },
        { "--preset cd --target -9 in.wav", -1.0f, -9.0f, true, 44100.0, SampleFormat::int16, FileFormat::wav },
        { "--measure --preset atsc-a85 in.wav", -2.0f, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        const auto parsed = qx::cli::parseOptions (split (c.args));
        ASSERT_TRUE (parsed.error.isEmpty()) << parsed.error;
        const auto& o = parsed.options;
        EXPECT_EQ (o.parameter ("ceil"), c.ceil);
        EXPECT_EQ (o.parameter ("target"), c.target);
        EXPECT_EQ (o.learn, c.learn);
        EXPECT_FALSE (o.learnExcerpt);
        EXPECT_EQ (o.sampleRate, c.rate);
        EXPECT_EQ (o.sampleFormat, c.bits);
        EXPECT_EQ (o.format, c.format);
    }

    // In the second string the preset takes in.wav as its name. In the last, the explicit 32 bits
    // and the FLAC output displace cd's 16-bit WAV and leave a pair that must be refused.
    for (const auto* wrong : { "--preset radio in.wav", "--preset in.wav", "--preset cd --preset podcast in.wav", "--preset cd --bits 32 -o x.flac in.wav" })
        EXPECT_TRUE (qx::cli::parseOptions (split (wrong)).error.isNotEmpty()) << wrong;

    // Every preset in the table --preset list prints, with its source.
    const auto list = runTool ({ "--preset", "list" }, juce::File::getCurrentWorkingDirectory());
    EXPECT_EQ (list.exitCode, 0);
    // The newline before the name and the space after it tie the match to a whole name at the
    // start of a line, so a short name such as cd cannot match inside other text.
    for (const auto& p : qx::cli::deliveryPresets())
        EXPECT_TRUE (list.out.contains ("\n" + p.name + " ") && list.out.contains (p.source.substring (0, 20))) << p.name << "\n" << list.out;
}

TEST (CliPresets, TheVerdictOnEachPresetsLimitsAgreesWithLibebur128)
{
    const juce::File music ("/usr/share/games/asc/music/time_to_strike.mp3"); // the asc-music package
    ASSERT_TRUE (music.existsAsFile()) << "install asc-music (scripts/bootstrap)";

    TempDir tmp;
    juce::ChildProcess ffmpeg;
    // The excerpt is 44.1 kHz and 24 bit, so the 48 kHz presets must resample it and cd must
    // reduce its word length.
    ASSERT_TRUE (ffmpeg.start (juce::StringArray { "ffmpeg", "-v", "error", "-y", "-ss", "40", "-t", "20", "-i", music.getFullPathName(),
                                                   "-ar", "44100", "-c:a", "pcm_s24le", (tmp / "music.wav").getFullPathName() }));
    ffmpeg.waitForProcessToFinish (60000);
    ASSERT_EQ (ffmpeg.getExitCode(), 0u) << ffmpeg.readAllProcessOutput();

    struct Case
    {
        const char* args;
        double rate;
        int bits;
        // Cases without a target set loudnessMet to true, so that the combined verdict expected
        // below rests on the true peak alone.
        bool loudnessMet, truePeakMet; // a preset without a target has loudness unchecked (null)
        bool text = false;             // the text report's line read too
    };
    // Where a preset sets no rate or bit depth, the expected values are those of the source:
    // streaming keeps 44100 and 24.
    const Case cases[] = {
        { "--preset streaming", 44100.0, 24, true, true },
        { "--preset ebu-r128", 48000.0, 24, true, true, true },
        { "--preset atsc-a85", 48000.0, 24, true, true },
        { "--preset podcast", 44100.0, 24, true, true },
        { "--preset cd", 44100.0, 16, true, true },
        // Options that break a preset's limits: the verdict must say which one.
        { "--preset atsc-a85 --target -20", 48000.0, 24, false, true, true },
        { "--preset cd --ceil -0.1 --gain 12", 44100.0, 16, true, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args);
        auto args = split (c.args);
        // All cases write the same out.wav, so -f is needed from the second one on.
        args.addArray ({ "music.wav", "-o", "out.wav", "-f" });
        const auto json = runJson (args, tmp.dir);
        const auto& file = json["files"][0];
        const auto& preset = file["preset"];
        ASSERT_TRUE (preset.isObject()) << juce::JSON::toString (file);

        const auto out = readAudio (tmp / "out.wav");
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.rate, c.rate);
        EXPECT_EQ (out.bits, c.bits);

        const auto [lufs, peakDb] = loudnessAndTruePeak (out);
        const bool hasTarget = ! preset["targetLufs"].isVoid();
        if (hasTarget)
        {
            const double target = preset["targetLufs"], tolerance = preset["toleranceLu"];
            // The two meters may differ by up to 0.02 LU, so a loudness almost on the limit could
            // get either verdict. With a target of -23 and a tolerance of 0.5, a reading of -23.48
            // lies 0.02 from the limit and stops the test here.
            ASSERT_GT (std::abs (std::abs (lufs - target) - tolerance), 0.05) << "too near the limit to tell: " << lufs;
            EXPECT_EQ (std::abs (lufs - target) <= tolerance, c.loudnessMet) << lufs;
            EXPECT_EQ (static_cast<bool> (preset["loudnessMet"]), c.loudnessMet);
            EXPECT_NEAR (static_cast<double> (preset["integratedLufs"]), lufs, 0.02);
        }
        else
        {
            // Unchecked must stay distinct from failed: a void value cast to bool would read as
            // false.
            EXPECT_TRUE (preset["loudnessMet"].isVoid());
        }

        // libebur128 looks between samples at 4x, the renderer at 8x: a peak the
        // renderer passes libebur128 must pass too; one it fails must be clearly over.
        const double maxPeak = preset["maxTruePeakDbtp"];
        EXPECT_EQ (static_cast<bool> (preset["truePeakMet"]), c.truePeakMet);
        // For a limit of -1 dBTP, a pass must measure at most -0.995 and a failure more than -0.8.
        if (c.truePeakMet)
            EXPECT_LE (peakDb, maxPeak + 0.005);
        else
            EXPECT_GT (peakDb, maxPeak + 0.2);
        EXPECT_EQ (static_cast<bool> (preset["met"]), c.loudnessMet && c.truePeakMet);

        // The text report says the same in one line.
        if (! c.text)
            continue;
        // This renders again over out.wav, which has already been read into memory.
        const auto text = runTool (args, tmp.dir).out;
        const auto line = text.fromFirstOccurrenceOf ("  preset ", false, false).upToFirstOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (line.contains (c.loudnessMet && c.truePeakMet ? " met: " : " NOT met: ")) << text;
        // Each word must appear exactly when its own limit is broken: the atsc-a85 case at -20
        // must say outside but not over, and the cd case with the raised ceiling the reverse.
        EXPECT_EQ (line.contains (" outside "), ! c.loudnessMet) << line;
        EXPECT_EQ (line.contains (" over "), ! c.truePeakMet) << line;
    }
}
