// Tags and markers an output keeps from its input, read back by other programs: exiftool
// for WAV output (its ID3, INFO, bext and iXML), sndfile-info for its cue points and
// labels, metaflac for FLAC output. The inputs are tagged by ffmpeg and metaflac, not by
// the renderer's own tag library; chunks those cannot write are put together here.

#include "ChunkMetadata.h"
#include "CliTestSupport.h"

#include <juce_graphics/juce_graphics.h>

#include <cstring>
#include <map>
#include <tuple>

using namespace qx::clitest;

namespace
{
constexpr double kRate = 48000.0;

// Runs the program with `dir` as its working directory and returns what it wrote to stdout. A
// non-zero exit code is recorded as a test failure, with the command and its output, but the
// output is still returned and the calling test goes on.
juce::String runProgram (const juce::StringArray& command, const juce::File& dir)
{
    // The working directory belongs to the whole process and the child inherits it, which is why
    // commands can use bare names such as "plain.wav". It is put back before the exit code is
    // checked, so a failing command does not leave later tests in a temporary folder.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    dir.setAsCurrentWorkingDirectory();
    juce::ChildProcess process;
    juce::String out;
    if (process.start (command, juce::ChildProcess::wantStdOut))
        out = process.readAllProcessOutput();
    // The output is read to its end before this wait, because a child that fills its pipe blocks
    // until someone reads it and would never exit. The 30 s therefore cover just the time between
    // the end of the output and the exit.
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
// Used for both writing and checking: ffmpegTags() turns each row into an ffmpeg argument, and
// tagsOf() uses the Vorbis name as its key whichever program read the file. A row added here is
// written to the tagged inputs and expected in their outputs. The title's value is replaced for
// each input.
const Field kFields[] = {
    { "title", "TITLE", "Title", "Night Drive" },
    { "artist", "ARTIST", "Artist", "The Quiet Ones" },
    { "album", "ALBUM", "Album", "Late Hours" },
    { "album_artist", "ALBUMARTIST", "Band", "Various Quiet Artists" },
    { "track", "TRACKNUMBER", "Track", "3" },
    { "disc", "DISCNUMBER", "PartOfSet", "2" },
    { "comment", "COMMENT", "Comment", "Mixed at night" },
    { "date", "DATE", "RecordingTime", "2024" },
    { "genre", "GENRE", "Genre", "Ambient" },
    { "copyright", "COPYRIGHT", "Copyright", "(c) 2024 Quiet Records" },
    { "ISRC", "ISRC", "ISRC", "GBXYZ2400001" },
};

juce::MemoryBlock bytes (std::initializer_list<int> values)
{
    juce::MemoryBlock b;
    for (const int v : values)
        b.append (&v, 1); // little-endian: the low byte
    return b;
}

// Writes the four bytes by shifting, so the result does not depend on the machine's byte order.
// For 0x01020304 the first shift is 24 with bigEndian, giving 01 02 03 04, and 0 without it,
// giving 04 03 02 01.
void put32 (juce::MemoryBlock& b, std::uint32_t v, bool bigEndian)
{
    for (int i = 0; i < 4; ++i)
    {
        const auto byte = static_cast<std::uint8_t> (v >> (8 * (bigEndian ? 3 - i : i)));
        b.append (&byte, 1);
    }
}

/** Appends chunks to a RIFF (little-endian sizes) or AIFF FORM (big-endian) file and
    corrects the size of the whole. */
void appendChunks (const juce::File& file, const std::vector<std::pair<juce::String, juce::MemoryBlock>>& chunks, bool bigEndian)
{
    // The whole file is edited in memory and written back once. ASSERT_TRUE returns from this
    // function alone, so after a failed load or write the calling test continues with the file as
    // it is.
    juce::MemoryBlock data;
    ASSERT_TRUE (file.loadFileAsData (data));
    // Chunks start at even offsets, so a file of odd length needs a pad byte before the first new
    // header.
    if (data.getSize() % 2 != 0)
        data.append ("", 1);
    for (const auto& [id, body] : chunks)
    {
        // A chunk ID is exactly four bytes, so shorter names must be passed with their trailing
        // space, as "id3 " and "cue " are.
        data.append (id.toRawUTF8(), 4);
        // The size field counts the body without its pad byte: a 5-byte body is announced as 5 but
        // takes up 6 bytes. Counting the pad would make readers take it for content.
        put32 (data, static_cast<std::uint32_t> (body.getSize()), bigEndian);
        data.append (body.getData(), body.getSize());
        if (body.getSize() % 2 != 0)
            data.append ("", 1);
    }
    // The size at offset 4 covers all that follows it, which is the file's length less the 8 bytes
    // of the leading ID and the size itself. It can be set only after the last chunk and its pad
    // are in place.
    juce::MemoryBlock size;
    put32 (size, static_cast<std::uint32_t> (data.getSize() - 8), bigEndian);
    data.copyFrom (size.getData(), 4, 4);
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
}

/** The body of the first chunk named `id` in an AIFF file. */
juce::MemoryBlock chunkOf (const juce::File& aiff, const char* id)
{
    juce::MemoryBlock data;
    aiff.loadFileAsData (data);
    const auto* p = static_cast<const std::uint8_t*> (data.getData());
    // Starts after the 12 bytes of "FORM", the overall size and the form type. The condition
    // guarantees that a full 8-byte chunk header is there before it is read.
    for (size_t pos = 12; pos + 8 <= data.getSize();)
    {
        const size_t length = static_cast<size_t> (p[pos + 4]) << 24 | static_cast<size_t> (p[pos + 5]) << 16 | static_cast<size_t> (p[pos + 6]) << 8 | p[pos + 7];
        // The returned body is cut to what the file still holds, so a length that claims too much
        // cannot cause a read past the data. The subtraction cannot wrap, since the loop condition
        // has ensured pos + 8 is within the size.
        if (std::memcmp (p + pos, id, 4) == 0)
            return { p + pos + 8, std::min (length, data.getSize() - pos - 8) };
        // Skips the header, the body and the pad byte of an odd length: a chunk of length 5 moves
        // the position by 14.
        pos += 8 + length + (length & 1);
    }
    ADD_FAILURE() << "no " << id << " chunk in " << aiff.getFullPathName();
    return {};
}

// Gives two arguments per field, "-metadata" and "name=value". The title is the caller's, so that
// a test can tell from an output which input its tags came from.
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
    // Both branches fill the map under the same keys, the Vorbis names of kFields, so callers need
    // not know the format. The extra key "picture" is lower case and cannot collide with a FLAC
    // tag, whose name is put in upper case.
    std::map<juce::String, juce::String> tags;
    if (file.hasFileExtension ("flac"))
    {
        // Each line is split at its first '=', so a value may contain more of them. Vorbis comment
        // names are not case-sensitive, hence the upper case; lines without '=' are passed over.
        for (const auto& line : juce::StringArray::fromLines (runProgram ({ "metaflac", "--export-tags-to=-", file.getFullPathName() }, file.getParentDirectory())))
            if (line.containsChar ('='))
                tags[line.upToFirstOccurrenceOf ("=", false, false).toUpperCase()] = line.fromFirstOccurrenceOf ("=", false, false);
        if (tags.count ("COMMENT") == 0 && tags.count ("DESCRIPTION") != 0)
            tags["COMMENT"] = tags["DESCRIPTION"]; // as Vorbis comment readers take it
        if (runProgram ({ "metaflac", "--list", "--block-type=PICTURE", file.getFullPathName() }, file.getParentDirectory()).contains ("type: 3"))
            tags["picture"] = "front cover";
        return tags;
    }
    // With -j exiftool prints an array holding one object per file, hence the [0]. With -G1 each
    // name starts with its group, as in "ID3v2_3:Title", which lets the ID3 tags be told from the
    // INFO and bext values of the same file.
    const auto json = juce::JSON::parse (runProgram ({ "exiftool", "-j", "-G1", file.getFullPathName() }, file.getParentDirectory()))[0];
    // If the output could not be parsed there is no object and the map stays empty, so the
    // caller's checks for the fields fail instead of this function crashing.
    if (auto* object = json.getDynamicObject())
        for (const auto& p : object->getProperties())
            if (p.name.toString().startsWith ("ID3v2"))
            {
                const auto name = p.name.toString().fromFirstOccurrenceOf (":", false, false);
                // Translates exiftool's name back to the Vorbis one. A comment may carry a
                // language suffix, so a name such as "Comment-deu" is cut at the dash before it is
                // compared.
                for (const auto& f : kFields)
                    if (name == f.exif || (name.upToFirstOccurrenceOf ("-", false, false) == "Comment" && juce::String (f.exif) == "Comment"))
                        tags[f.vorbis] = p.value.toString(); // a comment in any language
                // Lower case makes exiftool's wording equal to the "front cover" that the FLAC
                // branch stores.
                if (name == "PictureType")
                    tags["picture"] = p.value.toString().toLowerCase();
            }
    return tags;
}

/** Tagged inputs: FLAC with Vorbis comments, a cover and a cue sheet; WAV with INFO and
    a broadcast chunk; AIFF with ID3. */
void writeTaggedInputs (const TempDir& tmp)
{
    // The three inputs and id3.aiff are all encoded from this one file, so it has to be written
    // first.
    writeAudio (tmp / "plain.wav", programme (2, kRate, 2.0, 0.3f), kRate, 24);
    const auto cover = juce::Image (juce::Image::RGB, 8, 8, true);
    juce::FileOutputStream png (tmp / "cover.png");
    juce::PNGImageFormat().writeImageToStream (cover, png);
    // The stream stays open until the end of this function, but metaflac reads cover.png before
    // that. Without the flush part of the picture could still be in the stream's buffer.
    png.flush();
    (tmp / "cue.txt").replaceWithText ("FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");

    auto flac = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "flac" };
    flac.addArray (ffmpegTags ("From FLAC"));
    flac.add ("in.flac");
    runProgram (flac, tmp.dir);
    // metaflac changes in.flac in place, so this must follow the ffmpeg run that creates it.
    runProgram ({ "metaflac", "--import-picture-from=cover.png", "--import-cuesheet-from=cue.txt", "in.flac" }, tmp.dir);

    // ffmpeg's AIFF writer adds an ID3 chunk only when asked to by -write_id3v2.
    auto aiff = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "pcm_s24be", "-write_id3v2", "1" };
    aiff.addArray (ffmpegTags ("From AIFF"));
    aiff.add ("in.aiff");
    runProgram (aiff, tmp.dir);

    // ffmpeg writes INFO into a WAV, which has no album artist or disc number: the WAV also
    // gets an ID3 chunk, the one ffmpeg wrote into an AIFF.
    auto id3 = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "pcm_s16be", "-write_id3v2", "1" };
    // Carries the same title as the WAV's own INFO, so the expected title does not depend on which
    // of the two the renderer prefers. The audio of id3.aiff is not used.
    id3.addArray (ffmpegTags ("From WAV"));
    id3.add ("id3.aiff");
    runProgram (id3, tmp.dir);
    // -write_bext makes ffmpeg add the broadcast chunk, which the report is later expected to name
    // as kept in WAV and as lost in FLAC.
    auto wav = juce::StringArray { "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "pcm_s24le", "-write_bext", "1",
                                   "-metadata", "description=BWF description" };
    wav.addArray (ffmpegTags ("From WAV"));
    wav.add ("in.wav");
    runProgram (wav, tmp.dir);
    // The ID3 data is copied unchanged; only the chunk's name differs, "ID3 " in AIFF and "id3 "
    // in WAV. It has to come after ffmpeg has written in.wav, since that run replaces the file.
    appendChunks (tmp / "in.wav", { { "id3 ", chunkOf (tmp / "id3.aiff", "ID3 ") } }, false);
}
} // namespace

// Renders each of the three inputs to WAV and to FLAC, then checks the output twice: its tags as
// another program reads them, and the JSON report's lists of what was carried and what was not.
TEST (CliTags, EveryInputsTagsReachEveryOutputFormatAndTheRestIsNamed)
{
    TempDir tmp;
    writeTaggedInputs (tmp);

    struct Case
    {
        const char* input;
        const char* title;
        bool picture;
        // Both arrays are indexed by `out`, 0 for WAV and 1 for FLAC. A null entry means that
        // nothing in particular has to be named.
        const char* kept[2];    // what the report must name as kept in WAV and FLAC output
        const char* notKept[2]; // and as not kept
    };
    // The cue sheet written for in.flac has two tracks with one index each, which makes 2 cue
    // points in a WAV. Kept as a cue sheet in FLAC it counts 3 tracks, because the lead-out is
    // stored as a track too.
    const Case cases[] = {
        { "in.flac", "From FLAC", true, { "2 cue points with labels (from the cue sheet)", "cue sheet (3 tracks)" }, {} },
        { "in.wav", "From WAV", false, { "bext chunk", "TITLE" }, { nullptr, "bext chunk" } },
        { "in.aiff", "From AIFF", false, { "TITLE", "TITLE" }, {} },
    };
    for (const auto& c : cases)
        for (const int out : { 0, 1 })
        {
            const juce::String ext = out == 0 ? "wav" : "flac";
            SCOPED_TRACE (juce::String (c.input) + " -> " + ext);
            const auto output = "out." + ext;
            // The output names repeat from one input to the next, so -f is needed to replace the
            // file left by the previous case.
            const auto report = runJson ({ c.input, "-o", output, "-f" }, tmp.dir)["files"][0];
            const auto tags = tagsOf (tmp / output);
            for (const auto& f : kFields)
            {
                const auto found = tags.find (f.vorbis);
                // Must be an ASSERT, since the next line dereferences the iterator. It ends the
                // whole test, including the cases still to come.
                ASSERT_NE (found, tags.end()) << f.vorbis;
                EXPECT_EQ (found->second, juce::String (f.vorbis) == "TITLE" ? c.title : f.value) << f.vorbis;
            }
            EXPECT_EQ (tags.count ("picture"), c.picture ? 1u : 0u);
            if (c.picture)
            {
                EXPECT_EQ (tags.at ("picture"), "front cover");
            }

            for (const auto* list : { "carried", "notCarried" })
            {
                // Picks the expectation for this list and this output format; the report's items
                // may go on after the expected text, as only their start is compared.
                const auto* expected = juce::String (list) == "carried" ? c.kept[out] : c.notKept[out];
                const auto* items = report["metadata"][list].getArray();
                // The list has to be present as an array even when it is empty, as it may be when
                // nothing was lost.
                ASSERT_NE (items, nullptr);
                // With no expectation this starts as true, and the || in the loop then never
                // reaches startsWith(), which must not be given a null pointer.
                bool named = expected == nullptr;
                for (const auto& item : *items)
                    named = named || item.toString().startsWith (expected);
                EXPECT_TRUE (named) << list << ": " << expected << "\n" << juce::JSON::toString (report["metadata"]);
            }
        }
}

// Four inputs that differ only in their titles are rendered two at a time. A tag that slipped from
// one job into another would show as the wrong "Song" number.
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
    // Outputs in the folder keep the input's base name. If the title is missing, [] yields an
    // empty string and the comparison fails.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (tagsOf (tmp / ("out/song" + juce::String (i) + ".flac"))["TITLE"], "Song " + juce::String (i));
}

TEST (CliTags, MetadataChunksThatLieAboutTheirSizeAreSkipped)
{
    // Chunks whose sizes or counts claim far more than the file holds, after the audio:
    // what they hold is lost, but the file renders in 400 MB of address space.
    TempDir tmp;
    writeAudio (tmp / "plain.wav", programme (2, kRate, 1.0, 0.3f), kRate, 16);
    // Only the ten-byte head of an ID3v2 tag, with no frames behind it.
    const auto id3 = bytes ({ 'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F });
    struct Case
    {
        const char* name;
        const char* id;
        std::uint32_t size; // as the header claims
        juce::MemoryBlock body;
    };
    // The lie sits at different levels. In most rows the chunk header claims 0xFFFFFFF0 bytes. In
    // the cue row the header is true, 4 bytes of count and 24 for one point make 28, but the count
    // is 0xFFFFFFFF. In the small list the 16 bytes are true and the label inside claims too much.
    // The short bext claims 40 bytes and has 5.
    const Case cases[] = {
        { "ID3 of 4 GB", "id3 ", 0xFFFFFFF0u, id3 },
        { "INFO of 4 GB", "LIST", 0xFFFFFFF0u, bytes ({ 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 0xF0, 0xFF, 0xFF, 0xFF }) },
        { "bext of 4 GB", "bext", 0xFFFFFFF0u, bytes ({ 'A', 'B' }) },
        { "iXML of 4 GB", "iXML", 0xFFFFFFF0u, bytes ({ '<', 'B' }) },
        { "labels of 4 GB", "LIST", 0xFFFFFFF0u, bytes ({ 'a', 'd', 't', 'l', 'l', 'a', 'b', 'l', 0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0 }) },
        { "cue points counted in billions", "cue ", 28, bytes ({ 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
        { "label of 4 GB in a small list", "LIST", 16, bytes ({ 'a', 'd', 't', 'l', 'l', 'a', 'b', 'l', 0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0 }) },
        { "bext cut short", "bext", 40, bytes ({ 'S', 'h', 'o', 'r', 't' }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Reloaded for each case, so a file never holds more than one damaged chunk and a failure
        // points at that chunk.
        juce::MemoryBlock data;
        ASSERT_TRUE ((tmp / "plain.wav").loadFileAsData (data));
        // Put together by hand because appendChunks() would write the body's real size, and here
        // the header must carry the claimed one.
        data.append (c.id, 4);
        put32 (data, c.size, false);
        data.append (c.body.getData(), c.body.getSize());
        // Taken after the last append, since appending can move the block's memory and leave an
        // earlier pointer dangling.
        auto* riff = static_cast<std::uint8_t*> (data.getData());
        // The size of the whole file is correct, so the damaged chunk is really reached and the
        // file is not rejected for its outer size.
        const auto riffSize = static_cast<std::uint32_t> (data.getSize() - 8);
        for (int b = 0; b < 4; ++b)
            riff[4 + b] = static_cast<std::uint8_t> (riffSize >> (8 * b));
        (tmp / "damaged.wav").replaceWithData (data.getData(), data.getSize());

        // 400u << 20 is 419,430,400 bytes, so an attempt to allocate the nearly 4 GB a header
        // claims fails here. AddressSanitizer reserves far more address space than that for
        // itself, so 0 is passed in such builds.
        const auto run = runTool ({ "damaged.wav", "-o", "out.wav", "-f", "--json" }, tmp.dir,
                                  kUnderAddressSanitizer ? 0u : 400u << 20);
        EXPECT_EQ (run.exitCode, 0) << run.err;
        EXPECT_TRUE (readAudio (tmp / "out.wav").ok);
        // sndfile-info reads every chunk of the output: what was written is well formed.
        EXPECT_FALSE (runProgram ({ "sndfile-info", "out.wav" }, tmp.dir).containsIgnoreCase ("error"));
    }
}

//==============================================================================
namespace
{
/** sndfile-info's cue points: "ID POSITION LABEL" per point. */
juce::StringArray cuePointsOf (const juce::File& wav)
{
    // Positions and labels are printed in separate parts of the listing, so they are gathered by
    // ID first and joined at the end.
    const auto info = runProgram ({ "sndfile-info", wav.getFullPathName() }, wav.getParentDirectory());
    std::map<juce::String, juce::String> positions, labels;
    // Keeps the order of the listing. The maps sort their keys as text, which would put "10"
    // before "2".
    juce::StringArray order;
    for (const auto& line : juce::StringArray::fromLines (info))
    {
        auto tokens = juce::StringArray::fromTokens (line.trim(), " :", "");
        tokens.removeEmptyStrings();
        // Once split at spaces and colons, a cue line has the ID as its third token and the
        // position as its fifth. The size test keeps shorter lines that begin alike from being
        // taken for one.
        if (tokens.size() >= 5 && tokens[0] == "Cue" && tokens[1] == "ID")
        {
            positions[tokens[2]] = tokens[4];
            order.add (tokens[2]);
        }
        else if (line.trim().startsWith ("labl :"))
            labels[tokens[1]] = line.fromFirstOccurrenceOf (tokens[1] + " : ", false, false).trim();
    }
    // A point without a label ends in a space, as in "1 24000 ". The label itself was cut from the
    // raw line, not from the tokens, so that "Chorus 1" stays whole.
    juce::StringArray points;
    for (const auto& id : order)
        points.add (id + " " + positions[id] + " " + labels[id]);
    return points;
}

// The object keeps exiftool's group names, so values are looked up as "RIFF:Description" or
// "XML:BwfxmlTake". If nothing could be parsed the lookups give empty strings and the comparisons
// fail.
juce::var exifOf (const juce::File& file)
{
    return juce::JSON::parse (runProgram ({ "exiftool", "-j", "-G1", file.getFullPathName() }, file.getParentDirectory()))[0];
}

// ffmpeg reads the UMID in 8-byte groups as signed numbers: each starts below 0x80.
const char* const kUmid = "060A2B340101010101010210130000000123456789ABCDEF0123456789ABCDEF"
                          "00112233445566770011223344556677123456789ABCDEF00FEDCBA987654321";
} // namespace

// ffmpeg writes the broadcast chunk, and the cue points, labels and iXML are appended by hand. The
// file is rendered once at its own rate and once at 44.1 kHz, to show that texts stay the same
// while values counted in samples are converted.
TEST (CliChunks, BroadcastChunkIxmlAndCuePointsReachAWavOutputAtItsRate)
{
    TempDir tmp;
    writeAudio (tmp / "plain.wav", programme (2, kRate, 2.0, 0.3f), kRate, 24);
    runProgram ({ "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "pcm_s24le", "-write_bext", "1",
                  "-metadata", "description=Take 4, room mics", "-metadata", "originator=Studio B",
                  "-metadata", "originator_reference=STB-0042", "-metadata", "origination_date=2024-05-17",
                  "-metadata", "origination_time=10:20:30", "-metadata", "time_reference=172800000",
                  "-metadata", juce::String ("umid=0x") + kUmid, "-metadata", "coding_history=A=PCM,F=48000,W=24,M=stereo,T=Recorder",
                  "in.wav" },
                tmp.dir);
    std::vector<std::pair<juce::String, juce::MemoryBlock>> chunks;
    juce::MemoryBlock cue;
    // The body is the number of points followed by six 32-bit values for each: 4 + 2 * 24 = 52
    // bytes.
    put32 (cue, 2, false);
    // The points lie at 24000 and 48000 samples, which is 0.5 s and 1 s at 48 kHz. The position is
    // written twice, as the second and the last value. The constant reads "data" because put32()
    // writes its low byte, 0x64, first.
    for (const std::uint32_t point : { 1u, 2u })
        for (const std::uint32_t v : { point, point * 24000u, 0x61746164u /* "data" */, 0u, 0u, point * 24000u })
            put32 (cue, v, false);
    chunks.emplace_back ("cue ", cue);
    juce::MemoryBlock labels;
    labels.append ("adtl", 4);
    // The IDs are those of the cue points above; a label is tied to its point by nothing else.
    for (const auto& [id, text] : { std::pair { 1u, "Verse" }, std::pair { 2u, "Chorus 1" } })
    {
        labels.append ("labl", 4);
        // Counts the 4-byte ID, the text and its terminating zero. "Verse" gives 4 + 5 + 1 = 10;
        // "Chorus 1" gives 13, which is odd, so a pad byte follows that the length leaves out.
        const auto length = static_cast<std::uint32_t> (4 + std::strlen (text) + 1);
        put32 (labels, length, false);
        put32 (labels, id, false);
        labels.append (text, length - 4);
        if (length % 2 != 0)
            labels.append ("", 1);
    }
    chunks.emplace_back ("LIST", labels);
    const juce::String ixml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><PROJECT>Night Drive</PROJECT><SCENE>12A</SCENE><TAKE>4</TAKE></BWFXML>";
    chunks.emplace_back ("iXML", juce::MemoryBlock (ixml.toRawUTF8(), ixml.getNumBytesAsUTF8()));
    appendChunks (tmp / "in.wav", chunks, false);
    // Stops the test if the hand-made chunks cannot be read, so that a broken fixture is not
    // mistaken for a fault in the renderer.
    ASSERT_EQ (cuePointsOf (tmp / "in.wav").joinIntoString ("; "), "1 24000 Verse; 2 48000 Chorus 1"); // the fixture itself

    struct Case
    {
        const char* rate;                // --rate, or none
        const char* timeReference;       // exiftool's, in samples at the output's rate
        const char* cuePoints;           // sndfile-info's
        const char* codingHistoryLine;   // the line this render adds
    };
    // The time reference is one hour: 172800000 / 48000 = 3600 s, and 3600 * 44100 = 158760000.
    // The cue point at 24000 moves to 24000 * 44100 / 48000 = 22050. The history line gives the
    // output's own rate and depth, hence F=44100 and W=16 in the second row.
    const Case cases[] = {
        { nullptr, "172800000", "1 24000 Verse; 2 48000 Chorus 1", "A=PCM,F=48000,W=24,M=stereo,T=QX Limiter " },
        { "44100", "158760000", "1 22050 Verse; 2 44100 Chorus 1", "A=PCM,F=44100,W=16,M=stereo,T=QX Limiter " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate == nullptr ? "at the input's rate" : c.rate);
        auto args = juce::StringArray { "in.wav", "-o", "out.wav", "-f" };
        if (c.rate != nullptr)
            args.addArray ({ "--rate", c.rate, "--bits", "16" });
        const auto report = runJson (args, tmp.dir)["files"][0];

        const auto exif = exifOf (tmp / "out.wav");
        EXPECT_EQ (exif["RIFF:Description"].toString(), "Take 4, room mics");
        EXPECT_EQ (exif["RIFF:Originator"].toString(), "Studio B");
        EXPECT_EQ (exif["RIFF:OriginatorReference"].toString(), "STB-0042");
        EXPECT_EQ (exif["RIFF:DateTimeOriginal"].toString(), "2024:05:17 10:20:30");
        EXPECT_EQ (exif["RIFF:TimeReference"].toString(), c.timeReference);
        EXPECT_EQ (exif["RIFF:BWF_UMID"].toString(), kUmid);
        // exiftool shows the break between two history lines as "..", which is turned back into a
        // line break so that the entries can be compared one by one.
        const auto history = juce::StringArray::fromLines (exif["RIFF:CodingHistory"].toString().replace ("..", "\n"));
        // Guards the two index accesses below. The recorder's line must still come first, with the
        // render's own line added after it.
        ASSERT_GE (history.size(), 2);
        EXPECT_EQ (history[0], "A=PCM,F=48000,W=24,M=stereo,T=Recorder");
        EXPECT_TRUE (history[1].startsWith (c.codingHistoryLine)) << history[1];
        EXPECT_EQ (exif["XML:BwfxmlProject"].toString(), "Night Drive");
        EXPECT_EQ (exif["XML:BwfxmlScene"].toString(), "12A");
        EXPECT_EQ (exif["XML:BwfxmlTake"].toString(), "4");
        EXPECT_EQ (cuePointsOf (tmp / "out.wav").joinIntoString ("; "), c.cuePoints);

        // FLAC has no place for any of it: each is named.
        const auto flac = runJson ({ "in.wav", "-o", "out.flac", "-f" }, tmp.dir)["files"][0]["metadata"]["notCarried"];
        // Searches the whole list as text, so neither the order of the items nor any wording
        // around these names matters.
        for (const auto* lost : { "bext chunk", "iXML chunk", "2 cue points with labels" })
            EXPECT_TRUE (juce::JSON::toString (flac).contains (lost)) << lost << "\n" << juce::JSON::toString (flac);
        (void) report;
    }
}

TEST (CliChunks, CueSheetsAndMarkersMoveWithTheRate)
{
    // A FLAC cue sheet (a CD's: 44.1 kHz, on 588-frame sectors) and AIFF markers, into
    // FLAC and WAV output at the input's rate and at 48 kHz.
    TempDir tmp;
    // 3 s at 44.1 kHz are 132300 samples, the lead-out position expected of the cue sheet below.
    writeAudio (tmp / "plain.wav", programme (2, 44100.0, 3.0, 0.3f), 44100.0, 16);
    runProgram ({ "ffmpeg", "-v", "error", "-y", "-i", "plain.wav", "-c:a", "flac", "in.flac" }, tmp.dir);
    (tmp / "cue.txt").replaceWithText ("CATALOG 1234567890123\nFILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    ISRC GBXYZ2400001\n    INDEX 01 00:00:00\n"
                                       "  TRACK 02 AUDIO\n    INDEX 00 00:01:00\n    INDEX 01 00:01:30\n");
    // Cue sheet times are minutes, seconds and frames, with 75 frames to a second. Track 02's
    // INDEX 01 at 00:01:30 is thus 1 + 30 / 75 = 1.4 s, or 61740 samples at 44.1 kHz.
    runProgram ({ "metaflac", "--import-cuesheet-from=cue.txt", "in.flac" }, tmp.dir);
    writeAudio (tmp / "in.aiff", programme (2, 44100.0, 3.0, 0.3f), 44100.0, 16);
    juce::MemoryBlock marks;
    // The number of markers as a 16-bit big-endian value. The length has to be given, since the
    // text starts with a zero byte.
    marks.append ("\0\2", 2);
    for (const auto& [id, position, name] : { std::tuple { 1, 22050u, "Intro" }, std::tuple { 2, 88200u, "Drop" } })
    {
        const char idBytes[2] = { 0, static_cast<char> (id) };
        marks.append (idBytes, 2);
        put32 (marks, position, true);
        // The name is stored as a length byte followed by the text, with no terminator, so it can
        // have 255 bytes at most.
        const auto length = static_cast<char> (std::strlen (name));
        marks.append (&length, 1);
        marks.append (name, static_cast<size_t> (length));
        // The length byte and the text together must be even: "Intro" takes 1 + 5 = 6 and needs no
        // pad, "Drop" takes 1 + 4 = 5 and gets one.
        if ((length + 1) % 2 != 0)
            marks.append ("", 1);
    }
    appendChunks (tmp / "in.aiff", { { "MARK", marks } }, true);

    struct Case
    {
        const char* input;
        const char* output;
        const char* rate;
        const char* expected; // metaflac's cue sheet (the lines that matter) or sndfile-info's cue points
    };
    // Positions keep their time when the rate changes: 1.4 s becomes 67200 samples at 48 kHz, and
    // the marker at 22050 becomes 24000. Away from 44.1 kHz the sheet is no longer a CD's, so
    // metaflac prints its indexes as sample numbers and not as times. In a WAV an index 00 becomes
    // a cue point of its own, with a label that says so.
    const Case cases[] = {
        { "in.flac", "out.flac", nullptr, "CATALOG 1234567890123|ISRC GBXYZ2400001|INDEX 01 00:00:00|INDEX 00 00:01:00|INDEX 01 00:01:30|REM FLAC__lead-out 170 132300" },
        { "in.flac", "out.flac", "48000", "CATALOG 1234567890123|ISRC GBXYZ2400001|INDEX 01 0|INDEX 00 48000|INDEX 01 67200|REM FLAC__lead-out 170 144000" },
        { "in.flac", "out.wav", nullptr, "1 0 Track 01; 2 44100 Track 02 index 00; 3 61740 Track 02" },
        { "in.flac", "out.wav", "48000", "1 0 Track 01; 2 48000 Track 02 index 00; 3 67200 Track 02" },
        { "in.aiff", "out.wav", nullptr, "1 22050 Intro; 2 88200 Drop" },
        { "in.aiff", "out.wav", "48000", "1 24000 Intro; 2 96000 Drop" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.input) + " -> " + c.output + " at " + (c.rate == nullptr ? "the input's rate" : c.rate));
        auto args = juce::StringArray { c.input, "-o", c.output, "-f" };
        if (c.rate != nullptr)
            args.addArray ({ "--rate", c.rate });
        runJson (args, tmp.dir);
        if (juce::String (c.output).endsWith (".wav"))
        {
            EXPECT_EQ (cuePointsOf (tmp / c.output).joinIntoString ("; "), c.expected);
            continue;
        }
        juce::StringArray lines;
        // Keeps only the kinds of line the expectations list, in the order of the sheet, and drops
        // the rest, such as the FILE and TRACK lines.
        for (const auto& line : juce::StringArray::fromLines (runProgram ({ "metaflac", "--export-cuesheet-to=-", c.output }, tmp.dir)))
            for (const auto* kind : { "CATALOG", "ISRC", "INDEX", "REM FLAC__lead-out" })
                if (line.trim().startsWith (kind))
                    lines.add (line.trim());
        EXPECT_EQ (lines.joinIntoString ("|"), c.expected);
    }
}

TEST (CliChunks, TextOfAnyBytesIsReadWithinItsField)
{
    // Chunk text is UTF-8 where it is valid, otherwise a byte per character; a multi-byte
    // sequence cut off by the end of its field once made the decoder read past it.
    struct Case
    {
        const char* bytes;
        // Given separately because the field may contain a zero byte, as in "Verse\0garbage", or
        // end before the literal does, as with the 3 bytes of "Chorus".
        size_t length;
        const char* expectedUtf8;
    };
    // The choice between UTF-8 and single bytes is made for the whole field. In "cut \xc3\xa9\xea"
    // the last byte is not valid, so the two bytes before it, a proper character on their own,
    // also come out as two characters. An encoded surrogate, "\xed\xa0\x80", counts as invalid as
    // well.
    const Case cases[] = {
        { "Intro \xc3\xa9t\xc3\xa9", 11, "Intro \xc3\xa9t\xc3\xa9" },
        { "\xe2\x82\xac 5 \xf0\x9f\x8e\xb5", 11, "\xe2\x82\xac 5 \xf0\x9f\x8e\xb5" },
        { "\xed\xa0\x80 half a pair", 15, "\xc3\xad\xc2\xa0\xc2\x80 half a pair" },
        { "Caf\xe9 au lait", 12, "Caf\xc3\xa9 au lait" },
        { "cut \xea\xea", 6, "cut \xc3\xaa\xc3\xaa" },
        { "cut \xc3\xa9\xea", 7, "cut \xc3\x83\xc2\xa9\xc3\xaa" },
        { "Verse\0garbage", 13, "Verse" },
        { "Chorus", 3, "Cho" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expectedUtf8);
        // Because the heap block ends where the field ends, AddressSanitizer can report a read of
        // even one byte too many.
        std::vector<char> field (c.bytes, c.bytes + c.length); // exactly the field, no terminator
        EXPECT_EQ (qx::cli::textFromBytes (field.data(), field.size()), juce::String::fromUTF8 (c.expectedUtf8));
    }

    EXPECT_EQ (qx::cli::textFromBytes (nullptr, 0), juce::String()); // an empty block's data

    // An AIFF marker whose name is 79 bytes that are not UTF-8, ending its chunk.
    std::vector<unsigned char> mark { 0, 1, 0, 1, 0, 0, 0, 0, 79 };
    // The name fills the buffer to its last byte, so a decoder that trusts 0xea as the start of a
    // three-byte sequence would read beyond it.
    mark.insert (mark.end(), 79, 0xea);
    const auto markers = qx::cli::parseMarkers (mark.data(), mark.size());
    ASSERT_EQ (markers.size(), 1u);
    // Each byte has to become one character, so 79 bytes give 79 times the same letter.
    EXPECT_EQ (markers[0].label, juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xaa"), 79));
}
