// The output's loudness written into it: a WAV's bext chunk version 2 read by
// sndfile-info, a FLAC's ReplayGain 2.0 and R128 gains read by metaflac and ffprobe, both
// checked against libebur128's measure of the output and loudgain's own scan.

#include "CliTestSupport.h"

#include <ebur128.h>

#include <map>

using namespace qx::clitest;

namespace
{
// Runs a command with dir as its working directory, so tests can pass bare file names, and returns
// stdout and stderr merged into one string. The start call takes no directory, so the working
// directory of the whole test process is switched and put back afterwards. That makes this unfit
// for calls from several threads at once.
juce::String runProgram (const juce::StringArray& command, const juce::File& dir, bool mustSucceed = true)
{
    const auto previous = juce::File::getCurrentWorkingDirectory();
    dir.setAsCurrentWorkingDirectory();
    juce::ChildProcess process;
    juce::String out;
    // Reading comes before waiting: it drains the pipe until the child closes it, whereas a child
    // with much to print would block on a full pipe while we waited for its end.
    if (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        out = process.readAllProcessOutput();
    process.waitForProcessToFinish (30000);
    previous.setAsCurrentWorkingDirectory();
    // An EXPECT rather than an ASSERT, since ASSERT cannot be used in a function that returns a
    // value; the caller gets the output even after a failure.
    if (mustSucceed)
    {
        EXPECT_EQ (process.getExitCode(), 0u) << command.joinIntoString (" ") << "\n" << out;
    }
    return out;
}

struct Loudness
{
    // The two maxima start at -200 so that a real reading replaces them; they keep it when the
    // file is too short to fill a window (400 ms and 3 s).
    double integrated = 0.0, range = 0.0, truePeakDb = 0.0, maxMomentary = -200.0, maxShortTerm = -200.0;
};

/** libebur128's measure, momentary and short-term read every 100 ms. */
Loudness measure (const AudioFile& f)
{
    const auto channels = static_cast<unsigned> (f.audio.getNumChannels());
    auto* st = ebur128_init (channels, static_cast<unsigned long> (f.rate), EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    // 100 ms in frames, 4800 at 48 kHz. The loop takes whole hops, so a remainder shorter than
    // that at the end of the file is not measured; 8 s at 48 kHz is exactly 80 hops.
    const int hop = static_cast<int> (f.rate / 10);
    Loudness l;
    std::vector<float> interleaved;
    for (int start = 0; start + hop <= f.audio.getNumSamples(); start += hop)
    {
        interleaved.clear();
        // JUCE keeps each channel in its own buffer while libebur128 wants the frames interleaved;
        // the count passed below is in frames, not in single samples.
        for (int i = start; i < start + hop; ++i)
            for (unsigned c = 0; c < channels; ++c)
                interleaved.push_back (f.audio.getSample (static_cast<int> (c), i));
        ebur128_add_frames_float (st, interleaved.data(), static_cast<size_t> (hop));
        double m = 0.0, s = 0.0;
        // start + hop is the number of frames fed so far. The momentary window is 400 ms, or 4
        // hops, so the first reading counts at 19200 frames (48 kHz); before that the window would
        // still be partly empty.
        if (start + hop >= 4 * hop && ebur128_loudness_momentary (st, &m) == EBUR128_SUCCESS)
            l.maxMomentary = std::max (l.maxMomentary, m);
        // Likewise for the 3 s short-term window: 30 hops, first read at 144000 frames at 48 kHz.
        if (start + hop >= 30 * hop && ebur128_loudness_shortterm (st, &s) == EBUR128_SUCCESS)
            l.maxShortTerm = std::max (l.maxShortTerm, s);
    }
    ebur128_loudness_global (st, &l.integrated);
    ebur128_loudness_range (st, &l.range);
    double peak = 0.0;
    // The library gives a linear peak per channel; the largest is kept and turned into decibels
    // once, after the loop.
    for (unsigned c = 0; c < channels; ++c)
    {
        double p = 0.0;
        ebur128_true_peak (st, c, &p);
        peak = std::max (peak, p);
    }
    l.truePeakDb = toDb (peak);
    ebur128_destroy (&st);
    return l;
}

/** "Name : value unit" lines as sndfile-info --broadcast prints them; none without a
    broadcast chunk. */
std::map<juce::String, double> broadcastLoudnessOf (const juce::File& wav)
{
    std::map<juce::String, double> fields;
    // The exit code is not checked, because a file without a broadcast chunk is an expected case
    // here and should simply give an empty map.
    for (const auto& line : juce::StringArray::fromLines (runProgram ({ "sndfile-info", "--broadcast", wav.getFullPathName() }, wav.getParentDirectory(), false)))
        if (line.containsIgnoreCase ("loudness") || line.containsIgnoreCase ("true peak") || line.startsWith ("BWF version"))
            fields[line.upToFirstOccurrenceOf (":", false, false).trim()] = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
    return fields;
}

// Reads the tags as metaflac exports them, one NAME=value per line. Names are upper-cased because
// Vorbis comment names ignore case; the split is at the first "=", so a value may contain more of
// them. Of a repeated name the last value wins.
std::map<juce::String, juce::String> vorbisCommentsOf (const juce::File& flac)
{
    std::map<juce::String, juce::String> tags;
    for (const auto& line : juce::StringArray::fromLines (runProgram ({ "metaflac", "--export-tags-to=-", flac.getFullPathName() }, flac.getParentDirectory())))
        tags[line.upToFirstOccurrenceOf ("=", false, false).toUpperCase()] = line.fromFirstOccurrenceOf ("=", false, false);
    return tags;
}
} // namespace

TEST (CliLoudnessTags, OutputCarriesItsOwnLoudnessUnlessAskedNot)
{
    TempDir tmp;
    writeAudio (tmp / "in.wav", programme (2, 48000.0, 8.0, 0.5f), 48000.0, 24);
    // Loudness tags of the input are stale once the limiter has worked: never passed on.
    runProgram ({ "ffmpeg", "-v", "error", "-y", "-i", "in.wav", "-c:a", "flac", "-metadata", "REPLAYGAIN_TRACK_GAIN=+9.99 dB", "in.flac" }, tmp.dir);

    // Two input formats by two output formats, each with and without tags: eight renders. The FLAC
    // input carries the stale gain, so its runs also show that +9.99 dB does not survive.
    for (const auto* input : { "in.wav", "in.flac" })
        for (const auto* ext : { "wav", "flac" })
            for (const bool tags : { true, false })
            {
                SCOPED_TRACE (juce::String (input) + " -> " + ext + (tags ? "" : " --no-loudness-tags"));
                const auto output = juce::String ("out.") + ext;
                // The same output names come round again in later passes, hence -f to replace
                // them.
                auto args = juce::StringArray { input, "-o", output, "-f", "--gain", "6" };
                if (! tags)
                    args.add ("--no-loudness-tags");
                runJson (args, tmp.dir);
                const auto audio = readAudio (tmp / output);
                ASSERT_TRUE (audio.ok);
                // The expected figures come from the output as read back from disk, not from the
                // input or the tool's report.
                const auto measured = measure (audio);

                if (juce::String (ext) == "wav")
                {
                    const auto bext = broadcastLoudnessOf (tmp / output);
                    if (! tags)
                    {
                        EXPECT_EQ (bext.count ("Loudness value"), 0u);
                        continue;
                    }
                    // at() throws for a missing key, so an absent field fails the test instead of
                    // reading as 0.
                    EXPECT_EQ (bext.at ("BWF version"), 2.0);
                    // The chunk stores loudness as whole hundredths, so 0.01 is one step of the
                    // stored value.
                    EXPECT_NEAR (bext.at ("Loudness value"), measured.integrated, 0.01);
                    EXPECT_NEAR (bext.at ("Loudness range"), measured.range, 0.01);
                    EXPECT_NEAR (bext.at ("Max. momentary loudness"), measured.maxMomentary, 0.01);
                    EXPECT_NEAR (bext.at ("Max. short term loudness"), measured.maxShortTerm, 0.01);
                    // libebur128 looks between samples at 4x, the renderer at 8x: it finds as
                    // much, or a little more.
                    EXPECT_GE (bext.at ("Max. true peak level"), measured.truePeakDb - 0.01);
                    EXPECT_LE (bext.at ("Max. true peak level"), measured.truePeakDb + 0.25);
                    continue;
                }

                const auto comments = vorbisCommentsOf (tmp / output);
                if (! tags)
                {
                    EXPECT_EQ (comments.count ("REPLAYGAIN_TRACK_GAIN"), 0u);
                    continue;
                }
                const auto gain = comments.at ("REPLAYGAIN_TRACK_GAIN");
                EXPECT_TRUE (gain.endsWith (" dB") && gain.upToFirstOccurrenceOf (".", false, false).isNotEmpty()) << gain;
                // ReplayGain 2.0 refers to -18 LUFS: an output at -14 LUFS would carry -4.00 dB.
                // The tolerance covers rounding to two decimals, which moves the value by at most
                // 0.005.
                EXPECT_NEAR (gain.getDoubleValue(), -18.0 - measured.integrated, 0.0051);
                // The peak is a linear amplitude written with six digits after the point, so it
                // goes through toDb before the comparison.
                EXPECT_EQ (comments.at ("REPLAYGAIN_TRACK_PEAK").fromFirstOccurrenceOf (".", false, false).length(), 6);
                const auto peakDb = toDb (comments.at ("REPLAYGAIN_TRACK_PEAK").getDoubleValue()); // 8x against 4x, as above
                EXPECT_GE (peakDb, measured.truePeakDb - 0.01);
                EXPECT_LE (peakDb, measured.truePeakDb + 0.25);
                // R128 gains refer to -23 LUFS and count in 1/256 dB: -14 LUFS would give -9 dB,
                // stored as -2304. Two steps of tolerance are about 0.008 dB.
                EXPECT_NEAR (comments.at ("R128_TRACK_GAIN").getIntValue(), std::round ((-23.0 - measured.integrated) * 256.0), 2.0);
                // A bare integer, with neither a unit nor a plus sign.
                EXPECT_TRUE (comments.at ("R128_TRACK_GAIN").containsOnly ("-0123456789"));

                // ffmpeg reads them as ReplayGain; loudgain's own scan gives the same gain.
                EXPECT_TRUE (runProgram ({ "ffprobe", "-v", "error", "-show_streams", output }, tmp.dir).contains ("Replay Gain"));
                const auto scan = runProgram ({ "loudgain", "-q", output }, tmp.dir);
                const auto scanned = scan.fromFirstOccurrenceOf ("Gain:", false, false).trim().getDoubleValue();
                EXPECT_NEAR (gain.getDoubleValue(), scanned, 0.0051) << scan;
            }
}

namespace
{
/** libebur128's album measure: integrated loudness of all files' gating blocks pooled,
    and the largest true peak (dBTP) of any. */
std::pair<double, double> albumMeasure (const std::vector<AudioFile>& files)
{
    // The states stay alive until the pooled measure has been taken, as it reads the gating blocks
    // held in them; they are destroyed after it.
    std::vector<ebur128_state*> states;
    double peakDb = -200.0;
    for (const auto& f : files)
    {
        const auto channels = static_cast<unsigned> (f.audio.getNumChannels());
        auto* st = ebur128Measured (f, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        for (unsigned c = 0; c < channels; ++c)
        {
            double p = 0.0;
            ebur128_true_peak (st, c, &p);
            peakDb = std::max (peakDb, toDb (p));
        }
        states.push_back (st);
    }
    double lufs = 0.0;
    // Pooling is not averaging the files' loudness: a longer track brings more blocks and so
    // weighs more.
    ebur128_loudness_global_multiple (states.data(), states.size(), &lufs);
    for (auto* st : states)
        ebur128_destroy (&st);
    return { lufs, peakDb };
}
} // namespace

TEST (CliLoudnessTags, AlbumGainsOfTheWholeAlbumGoIntoEveryFlacOfIt)
{
    // Three tracks of different loudness and length: two FLAC outputs and a WAV, whose
    // audio counts towards the album's loudness although it has no place for album gains.
    TempDir tmp;
    writeAudio (tmp / "a.wav", programme (2, 48000.0, 6.0, 0.15f, 3), 48000.0, 24);
    writeAudio (tmp / "b.wav", programme (2, 48000.0, 9.0, 0.6f, 4), 48000.0, 24);
    writeAudio (tmp / "c.wav", programme (1, 48000.0, 5.0, 0.3f, 5), 48000.0, 24);
    // c stays a WAV, so the album mixes input formats as well as output formats.
    for (const auto* name : { "a", "b" }) // stale album gains of the input are never passed on
        runProgram ({ "ffmpeg", "-v", "error", "-y", "-i", juce::String (name) + ".wav", "-c:a", "flac", "-metadata",
                      "REPLAYGAIN_ALBUM_GAIN=+9.99 dB", juce::String (name) + ".flac" }, tmp.dir);

    struct Case
    {
        const char* what;
        juce::StringArray extra;
        bool outputInTheWay; // c.wav is there already: that track fails, the album is not whole
        // Whether the FLAC outputs should end up with album gains.
        bool albumTags;
    };
    // The first case meets all the conditions; each of the others takes one away: tags allowed,
    // album mode, all tracks rendered.
    const Case cases[] = {
        { "album", { "--album", "--learn", "-16" }, false, true },
        { "album without loudness tags", { "--album", "--learn", "-16", "--no-loudness-tags" }, false, false },
        { "learned one by one", { "--learn", "-16" }, false, false },
        { "album with a track missing", { "--album", "--learn", "-16" }, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto out = tmp / "out";
        // Each case starts with an empty folder: the command has no -f, so outputs left by the
        // previous case would stand in its way.
        out.deleteRecursively();
        ASSERT_TRUE (out.createDirectory());
        if (c.outputInTheWay)
        {
            ASSERT_TRUE ((tmp / "c.wav").copyFileTo (out.getChildFile ("c.wav")));
        }

        auto args = juce::StringArray { "a.flac", "b.flac", "c.wav", "--out-dir", "out", "--ceil", "-1", "--json" };
        args.addArray (c.extra);
        const auto run = runTool (args, tmp.dir);
        // One failed track makes the exit code 1, yet a.flac and b.flac are still written and are
        // read below.
        ASSERT_EQ (run.exitCode, c.outputInTheWay ? 1 : 0) << run.err;
        const auto album = juce::JSON::parse (run.out)["album"];

        const auto a = vorbisCommentsOf (out.getChildFile ("a.flac")), b = vorbisCommentsOf (out.getChildFile ("b.flac"));
        if (! c.albumTags)
        {
            for (const auto* name : { "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK", "R128_ALBUM_GAIN" })
                EXPECT_TRUE (a.count (name) == 0 && b.count (name) == 0) << name;
            if (c.outputInTheWay)
            {
                EXPECT_TRUE (album["tagsNote"].toString().contains ("1 file of the album did not render")) << run.out;
            }
            continue;
        }

        // Measured on the three rendered files, the WAV included, so that leaving it out of the
        // album's loudness would show up as a wrong gain.
        const auto [lufs, peakDb] = albumMeasure ({ readAudio (out.getChildFile ("a.flac")), readAudio (out.getChildFile ("b.flac")),
                                                    readAudio (out.getChildFile ("c.wav")) });
        EXPECT_EQ (static_cast<int> (album["taggedFiles"]), 2) << run.out;
        for (const auto* tags : { &a, &b })
        {
            const auto& gain = tags->at ("REPLAYGAIN_ALBUM_GAIN");
            EXPECT_TRUE (gain.endsWith (" dB")) << gain;
            // An album at -16 LUFS would give -2.00 dB here and -7 * 256 = -1792 in the R128 tag
            // below; both tolerances amount to 0.01 dB.
            EXPECT_NEAR (gain.getDoubleValue(), -18.0 - lufs, 0.01);
            EXPECT_NEAR (tags->at ("R128_ALBUM_GAIN").getIntValue(), (-23.0 - lufs) * 256.0, 0.01 * 256.0);
            EXPECT_TRUE (tags->at ("R128_ALBUM_GAIN").containsOnly ("-0123456789"));
            EXPECT_EQ (tags->at ("REPLAYGAIN_ALBUM_PEAK").fromFirstOccurrenceOf (".", false, false).length(), 6);
            const auto albumPeakDb = toDb (tags->at ("REPLAYGAIN_ALBUM_PEAK").getDoubleValue()); // 8x against libebur128's 4x
            EXPECT_GE (albumPeakDb, peakDb - 0.01);
            EXPECT_LE (albumPeakDb, peakDb + 0.25);
        }
        // The album's figures are the same in every file; the tracks keep their own.
        EXPECT_EQ (a.at ("REPLAYGAIN_ALBUM_GAIN"), b.at ("REPLAYGAIN_ALBUM_GAIN"));
        EXPECT_EQ (a.at ("REPLAYGAIN_ALBUM_PEAK"), b.at ("REPLAYGAIN_ALBUM_PEAK"));
        // The source tracks were made at different levels (0.15 and 0.6), and their own gains must
        // still tell them apart.
        EXPECT_NE (a.at ("REPLAYGAIN_TRACK_GAIN"), b.at ("REPLAYGAIN_TRACK_GAIN"));
        // The tags went into a copy that took the file's name: the audio is whole.
        EXPECT_EQ (readAudio (out.getChildFile ("b.flac")).audio.getNumSamples(), 9 * 48000);
        // The tool must also be able to read back a file it has tagged.
        EXPECT_EQ (runTool ({ "--measure", "out/b.flac" }, tmp.dir).exitCode, 0);
    }
}
