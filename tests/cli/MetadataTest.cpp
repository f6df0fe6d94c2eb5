// Tags an output keeps from its input, read back by other programs: exiftool for WAV
// output (its ID3 and INFO), metaflac for FLAC output. The inputs are tagged by ffmpeg
// and metaflac, not by the renderer's own tag library.

#include "CliTestSupport.h"

#include <juce_graphics/juce_graphics.h>

#include <map>

using namespace qx::clitest;

namespace
{
constexpr double kRate = 48000.0;

juce::String runProgram (const juce::StringArray& command, const juce::File& dir)
{
    const auto previous = juce::File::getCurrentWorkingDirectory();
    dir.setAsCurrentWorkingDirectory();
    juce::ChildProcess process;
    juce::String out;
    if (process.start (command, juce::ChildProcess::wantStdOut))
        out = process.readAllProcessOutput();
    process.waitForProcessToFinish (30000);
    previous.setAsCurrentWorkingDirectory();
    EXPECT_EQ (process.getExitCode(), 0u) << command.joinIntoString (" ") << "\n" << out;
    return out;
}

// The fields every input carries, as ffmpeg names them, and the common names the
// readers show them under.
struct Field
{
    const char* ffmpeg;
    const char* vorbis; // metaflac's name
    const char* exif;   // exiftool's name in the output's ID3
    const char* value;
};
const Field kFields[] = {
    { "title", "TITLE", "Title", "Night Drive" },
    { "artist", "ARTIST", "Artist", "The Quiet Ones" },
    { "album", "ALBUM", "Album", "Late Hours" },
    { "date", "DATE", "RecordingTime", "2024" },
    { "genre", "GENRE", "Genre", "Ambient" },
    { "copyright", "COPYRIGHT", "Copyright", "(c) 2024 Quiet Records" },
    { "ISRC", "ISRC", "ISRC", "GBXYZ2400001" },
};

juce::StringArray ffmpegTags (const juce::String& title)
{
    juce::StringArray args;
    for (const auto& f : kFields)
        args.addArray ({ "-metadata", juce::String (f.ffmpeg) + "=" + (juce::String (f.ffmpeg) == "title" ? title : juce::String (f.value)) });
    return args;
}

/** The tags of a rendered file by name, as exiftool (WAV) or metaflac (FLAC) reads them. */
std::map<juce::String, juce::String> tagsOf (const juce::File& file)
{
    std::map<juce::String, juce::String> tags;
    if (file.hasFileExtension ("flac"))
    {
        for (const auto& line : juce::StringArray::fromLines (runProgram ({ "metaflac", "--export-tags-to=-", file.getFullPathName() }, file.getParentDirectory())))
            if (line.containsChar ('='))
                tags[line.upToFirstOccurrenceOf ("=", false, false).toUpperCase()] = line.fromFirstOccurrenceOf ("=", false, false);
        if (runProgram ({ "metaflac", "--list", "--block-type=PICTURE", file.getFullPathName() }, file.getParentDirectory()).contains ("type: 3"))
            tags["picture"] = "front cover";
        return tags;
    }
    const auto json = juce::JSON::parse (runProgram ({ "exiftool", "-j", "-G1", file.getFullPathName() }, file.getParentDirectory()))[0];
    if (auto* object = json.getDynamicObject())
        for (const auto& p : object->getProperties())
            if (p.name.toString().startsWith ("ID3v2"))
            {
                const auto name = p.name.toString().fromFirstOccurrenceOf (":", false, false);
                for (const auto& f : kFields)
                    if (name == f.exif)
                        tags[f.vorbis] = p.value.toString();
                if (name == "PictureType")
                    tags["picture"] = p.value.toString().toLowerCase();
            }
    return tags;
}

/** Tagged inputs: FLAC with Vorbis comments, a cover and a cue sheet; WAV with INFO and
    a broadcast chunk; AIFF with ID3. */
void writeTaggedInputs (const TempDir& tmp)
{
    writeAudio (tmp / "plain.wav", programme (2, kRate, 2.0, 0.3f), kRate, 24);
    const auto cover = juce::Image (juce::Image::RGB, 8, 8, true);
    juce::FileOutputStream png (tmp / "cover.png");
    juce::PNGImageFormat().writeImageToStream (cover, png);
    png.flush();
    (tmp / "cue.txt").replaceWithText ("FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");

    auto flac = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "flac" };
    flac.addArray (ffmpegTags ("From FLAC"));
    flac.add ("in.flac");
    runProgram (flac, tmp.dir);
    runProgram ({ "metaflac", "--import-picture-from=cover.png", "--import-cuesheet-from=cue.txt", "in.flac" }, tmp.dir);

    auto wav = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "pcm_s24le", "-write_bext", "1",
                                   "-metadata", "description=BWF description" };
    wav.addArray (ffmpegTags ("From WAV"));
    wav.add ("in.wav");
    runProgram (wav, tmp.dir);

    auto aiff = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "pcm_s24be", "-write_id3v2", "1" };
    aiff.addArray (ffmpegTags ("From AIFF"));
    aiff.add ("in.aiff");
    runProgram (aiff, tmp.dir);
}
} // namespace

TEST (CliTags, EveryInputsTagsReachEveryOutputFormatAndTheRestIsNamed)
{
    TempDir tmp;
    writeTaggedInputs (tmp);

    struct Case
    {
        const char* input;
        const char* title;
        bool picture;
        const char* notCarried; // what the report must name
    };
    const Case cases[] = {
        { "in.flac", "From FLAC", true, "FLAC cue sheet" },
        { "in.wav", "From WAV", false, "bext chunk" },
        { "in.aiff", "From AIFF", false, nullptr },
    };
    for (const auto& c : cases)
        for (const auto* ext : { "wav", "flac" })
        {
            SCOPED_TRACE (juce::String (c.input) + " -> " + ext);
            const auto output = juce::String ("out.") + ext;
            const auto report = runJson ({ c.input, "-o", output, "-f" }, tmp.dir)["files"][0];
            const auto tags = tagsOf (tmp / output);
            for (const auto& f : kFields)
            {
                const auto found = tags.find (f.vorbis);
                ASSERT_NE (found, tags.end()) << f.vorbis;
                EXPECT_EQ (found->second, juce::String (f.vorbis) == "TITLE" ? c.title : f.value) << f.vorbis;
            }
            EXPECT_EQ (tags.count ("picture"), c.picture ? 1u : 0u);
            if (c.picture)
            {
                EXPECT_EQ (tags.at ("picture"), "front cover");
            }

            const auto* notCarried = report["metadata"]["notCarried"].getArray();
            ASSERT_NE (notCarried, nullptr);
            bool named = c.notCarried == nullptr;
            for (const auto& item : *notCarried)
                named = named || item.toString().contains (c.notCarried);
            EXPECT_TRUE (named) << juce::JSON::toString (report["metadata"]);
        }
}

TEST (CliTags, TwoJobsKeepEachFilesOwnTags)
{
    TempDir tmp;
    writeAudio (tmp / "plain.wav", programme (2, kRate, 1.0, 0.3f), kRate, 16);
    (tmp / "out").createDirectory();
    juce::StringArray inputs;
    for (int i = 0; i < 4; ++i)
    {
        const auto name = "song" + juce::String (i) + ".flac";
        auto command = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "flac" };
        command.addArray (ffmpegTags ("Song " + juce::String (i)));
        command.add (name);
        runProgram (command, tmp.dir);
        inputs.add (name);
    }
    auto args = inputs;
    args.addArray ({ "--out-dir", "out", "-j", "2", "--format", "flac" });
    runJson (args, tmp.dir);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (tagsOf (tmp / ("out/song" + juce::String (i) + ".flac"))["TITLE"], "Song " + juce::String (i));
}

TEST (CliTags, TagChunksClaimingMoreThanTheFileAreSkipped)
{
    // An ID3 and an INFO chunk whose sizes claim 4 GB, after the audio: the tags are lost,
    // but the file renders in 400 MB of address space.
    TempDir tmp;
    writeAudio (tmp / "in.wav", programme (2, kRate, 1.0, 0.3f), kRate, 16);
    juce::MemoryBlock data;
    (tmp / "in.wav").loadFileAsData (data);
    for (const char* id : { "id3 ", "LIST" })
    {
        data.append (id, 4);
        const std::uint8_t huge[12] = { 0xF0, 0xFF, 0xFF, 0xFF, 'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F };
        data.append (huge, sizeof (huge));
    }
    auto* riff = static_cast<std::uint8_t*> (data.getData());
    const auto riffSize = static_cast<std::uint32_t> (data.getSize() - 8);
    for (int b = 0; b < 4; ++b)
        riff[4 + b] = static_cast<std::uint8_t> (riffSize >> (8 * b));
    (tmp / "damaged.wav").replaceWithData (data.getData(), data.getSize());

    const auto run = runTool ({ "damaged.wav", "-o", "out.wav", "--json" }, tmp.dir, 400u << 20);
    EXPECT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (readAudio (tmp / "out.wav").ok);
}
