// Bad input never loses data: refusals leave every file as it was, one bad file fails
// alone, and parallel jobs write exactly what serial ones do.

#include "CliTestSupport.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

using namespace qx::clitest;

namespace
{
constexpr double kRate = 48000.0;

juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock m;
    f.loadFileAsData (m);
    return m;
}

/** A WAV file's bytes with the origination date and time of its broadcast chunk blanked:
    a new chunk is stamped with the second it was made, and two renders may straddle one. */
juce::MemoryBlock bytesWithoutOriginationTime (const juce::File& wav)
{
    auto m = bytesOf (wav);
    auto* bytes = static_cast<unsigned char*> (m.getData());
    const auto readSize = [bytes] (size_t at) { return static_cast<size_t> (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<unsigned> (bytes[at + 3]) << 24); };
    constexpr size_t dateAndTimeAt = 256 + 32 + 32, dateAndTimeLength = 10 + 8;
    if (m.getSize() < 12 || std::memcmp (bytes, "RIFF", 4) != 0)
        return m;
    for (size_t at = 12; at + 8 <= m.getSize(); at += 8 + ((readSize (at + 4) + 1) & ~size_t { 1 }))
        if (std::memcmp (bytes + at, "bext", 4) == 0 && at + 8 + dateAndTimeAt + dateAndTimeLength <= m.getSize())
            std::memset (bytes + at + 8 + dateAndTimeAt, 0, dateAndTimeLength);
    return m;
}

/** Grows the size of a file's outer chunk (bytes 4 to 7: AIFF's FORM big-endian, WAV's
    RIFF little-endian) by `added` bytes, after chunks were put into the file. */
void growOuterChunk (juce::MemoryBlock& file, std::uint32_t added, bool bigEndian)
{
    auto* size = static_cast<unsigned char*> (file.getData()) + 4;
    const auto shift = [bigEndian] (int k) { return bigEndian ? 24 - 8 * k : 8 * k; };
    std::uint32_t outer = 0;
    for (int k = 0; k < 4; ++k)
        outer |= (std::uint32_t) size[k] << shift (k);
    outer += added;
    for (int k = 0; k < 4; ++k)
        size[k] = static_cast<unsigned char> (outer >> shift (k));
}

/** Puts `size` bytes of chunks into an AIFF file just before its sound data chunk and
    grows FORM's size by as much. False when the file has no sound data chunk or
    cannot be written. */
bool insertBeforeSoundData (const juce::File& aiff, const void* chunks, size_t size)
{
    const auto bytes = bytesOf (aiff);
    const auto* begin = static_cast<const char*> (bytes.getData());
    const char name[] = "SSND";
    const auto ssnd = static_cast<size_t> (std::search (begin, begin + bytes.getSize(), name, name + 4) - begin);
    if (ssnd >= bytes.getSize())
        return false;

    juce::MemoryBlock patched (begin, ssnd);
    patched.append (chunks, size);
    patched.append (begin + ssnd, bytes.getSize() - ssnd);
    growOuterChunk (patched, static_cast<std::uint32_t> (size), true);
    return aiff.replaceWithData (patched.getData(), patched.getSize());
}

} // namespace

TEST (CliFiles, ReplacesAnOutputOnlyWithForceAndNeverTheInput)
{
    TempDir tmp;
    writeAudio (tmp / "in.wav", programme (2, kRate, 0.5, 0.3f), kRate, 24);
    const auto input = bytesOf (tmp / "in.wav");
    ASSERT_TRUE ((tmp / "in.wav").copyFileTo (tmp / "in-limited.wav"));
    ASSERT_EQ ((tmp / "old.wav").replaceWithText ("an earlier render"), true);
    ASSERT_EQ (::link (tmp.path ("in.wav").toRawUTF8(), tmp.path ("hardlink.wav").toRawUTF8()), 0);
    ASSERT_TRUE ((tmp / "in.wav").createSymbolicLink (tmp / "symlink.wav", true));
    ASSERT_TRUE ((tmp / "sub").createDirectory());

    struct Case
    {
        const char* what;
        juce::StringArray args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        { "existing output", { "in.wav", "-o", "old.wav" }, 1, "exists (use --force" },
        { "output is the input", { "in.wav", "-o", "in.wav", "--force" }, 1, "overwrite the input" },
        { "output is a hard link to the input", { "in.wav", "-o", "hardlink.wav", "--force" }, 1, "overwrite the input" },
        { "output is a symbolic link to the input", { "in.wav", "-o", "symlink.wav", "--force" }, 1, "overwrite the input" },
        { "output folder is the input's", { "in.wav", "--out-dir", ".", "--force" }, 1, "overwrite the input" },
        { "output is another input", { "in.wav", "in-limited.wav", "--force" }, 1, "overwrite the input" },
        { "missing output folder", { "in.wav", "-o", "nowhere/out.wav" }, 1, "does not exist" },
        { "missing --out-dir", { "in.wav", "--out-dir", "nowhere" }, 1, "does not exist" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = runTool (c.args, tmp.dir);
        EXPECT_EQ (run.exitCode, c.exitCode);
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_EQ (bytesOf (tmp / "in.wav"), input);
        EXPECT_EQ (bytesOf (tmp / "in-limited.wav"), input);
        EXPECT_EQ ((tmp / "old.wav").loadFileAsString(), "an earlier render");
        EXPECT_EQ (tmp.hiddenFiles(), juce::StringArray()) << "temporary files left behind";
    }

    // With --force an ordinary output is replaced, through a rename.
    const auto replaced = runTool ({ "in.wav", "-o", "old.wav", "--force" }, tmp.dir);
    EXPECT_EQ (replaced.exitCode, 0) << replaced.err;
    const auto out = readAudio (tmp / "old.wav");
    ASSERT_TRUE (out.ok);
    EXPECT_EQ (out.audio.getNumSamples(), readAudio (tmp / "in.wav").audio.getNumSamples());
    EXPECT_EQ (bytesOf (tmp / "in.wav"), input);
    EXPECT_EQ (tmp.hiddenFiles(), juce::StringArray());
}

TEST (CliFiles, BadFilesFailClearlyAndWriteNothing)
{
    TempDir tmp;
    writeAudio (tmp / "short.wav", programme (2, kRate, 5.0, 0.3f), kRate, 16);
    writeAudio (tmp / "twenty.wav", programme (2, kRate, 20.0, 0.3f), kRate, 16);
    writeAudio (tmp / "float.wav", programme (1, kRate, 0.5, 0.3f), kRate, 32);
    writeAudio (tmp / "three.wav", programme (3, kRate, 0.5, 0.3f), kRate, 16);
    ASSERT_TRUE ((tmp / "text.wav").replaceWithText ("this is not audio"));
    ASSERT_TRUE ((tmp / "empty.flac").create());

    struct Case
    {
        juce::StringArray args;
        const char* message;
    };
    const Case cases[] = {
        { { "missing.wav", "-o", "out.wav" }, "no such file" },
        { { "text.wav", "-o", "out.wav" }, "not a readable WAV, AIFF or FLAC file" },
        { { "empty.flac", "-o", "out.wav" }, "not a readable WAV, AIFF or FLAC file" },
        { { "three.wav", "-o", "out.wav" }, "has 3 channels; only mono and stereo" },
        { { "float.wav", "-o", "out.flac" }, "FLAC cannot store" },
        { { "short.wav", "-o", "out.wav", "--learn-excerpt" }, "needs at least 8 s" },
        { { "twenty.wav", "-o", "out.wav", "--learn-at", "12.5" }, "after the end of the file" },
        { { "sub", "-o", "out.wav" }, "is a folder" },
    };
    ASSERT_TRUE ((tmp / "sub").createDirectory());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        const auto run = runTool (c.args, tmp.dir);
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        EXPECT_TRUE (run.err.contains (c.args[0])) << "the error names the file";
        EXPECT_FALSE ((tmp / "out.wav").exists() || (tmp / "out.flac").exists());
        EXPECT_EQ (tmp.hiddenFiles(), juce::StringArray());
    }
}

TEST (CliBatch, ACorruptFileFailsAloneInABatchOfThree)
{
    TempDir tmp;
    ASSERT_TRUE ((tmp / "out").createDirectory());
    writeAudio (tmp / "a.wav", programme (2, kRate, 1.0, 0.5f, 1), kRate, 24);
    writeAudio (tmp / "c.flac", programme (1, kRate, 1.5, 0.5f, 3), kRate, 16);

    // A WAV header that promises more than the file holds, then garbage.
    writeAudio (tmp / "b.wav", programme (2, kRate, 1.0, 0.5f, 2), kRate, 16);
    juce::MemoryBlock b;
    (tmp / "b.wav").loadFileAsData (b);
    b.setSize (20);
    b.append ("\xff\x00garbage", 9);
    ASSERT_TRUE ((tmp / "b.wav").replaceWithData (b.getData(), b.getSize()));

    for (const auto* jobs : { "1", "3" })
    {
        SCOPED_TRACE (juce::String ("-j ") + jobs);
        (tmp / "out").deleteRecursively();
        (tmp / "out").createDirectory();

        const auto run = runTool ({ "a.wav", "b.wav", "c.flac", "--out-dir", "out", "--json", "-j", jobs }, tmp.dir);
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.err.contains ("b.wav")) << run.err;

        const auto json = juce::JSON::parse (run.out);
        const auto* files = json["files"].getArray();
        ASSERT_NE (files, nullptr) << run.out;
        ASSERT_EQ (files->size(), 3);
        EXPECT_TRUE (static_cast<bool> ((*files)[0]["ok"]));
        EXPECT_FALSE (static_cast<bool> ((*files)[1]["ok"]));
        EXPECT_TRUE ((*files)[1]["error"].toString().isNotEmpty());
        EXPECT_TRUE (static_cast<bool> ((*files)[2]["ok"]));
        EXPECT_EQ (static_cast<int> (json["failed"]), 1);

        EXPECT_EQ (readAudio (tmp / "out/a.wav").audio.getNumSamples(), 48000);
        EXPECT_EQ (readAudio (tmp / "out/c.flac").audio.getNumSamples(), 72000);
        EXPECT_FALSE ((tmp / "out/b.wav").exists());
    }
}

TEST (CliBatch, TwoJobsWriteTheSameBytesAsOne)
{
    // Learning included: the learn hand-over of parallel jobs shares one message thread.
    TempDir tmp;
    const char* names[] = { "a.wav", "b.flac", "c.wav" };
    juce::StringArray inputs;
    for (std::uint32_t i = 0; i < 3; ++i)
    {
        writeAudio (tmp / names[i], programme (2 - static_cast<int> (i % 2), kRate, 8.5, 0.2f + 0.2f * static_cast<float> (i), i + 11), kRate, 24);
        inputs.add (names[i]);
    }
    ASSERT_TRUE ((tmp / "serial").createDirectory() && (tmp / "parallel").createDirectory());

    auto serialArgs = inputs, parallelArgs = inputs;
    serialArgs.addArray (juce::StringArray { "--learn", "-14", "--dither", "16 bit", "--out-dir", "serial", "-j", "1" });
    parallelArgs.addArray (juce::StringArray { "--learn", "-14", "--dither", "16 bit", "--out-dir", "parallel", "-j", "2" });

    const auto serial = runTool (serialArgs, tmp.dir);
    const auto parallel = runTool (parallelArgs, tmp.dir);
    ASSERT_EQ (serial.exitCode, 0) << serial.err;
    ASSERT_EQ (parallel.exitCode, 0) << parallel.err;

    for (const auto* name : names)
    {
        SCOPED_TRACE (name);
        const auto a = bytesWithoutOriginationTime ((tmp / "serial").getChildFile (name));
        const auto b = bytesWithoutOriginationTime ((tmp / "parallel").getChildFile (name));
        EXPECT_GT (a.getSize(), 8u * 48000u);
        EXPECT_TRUE (a == b);
    }
    EXPECT_TRUE (serial.out.contains ("learned gain")) << serial.out;
}

TEST (CliFiles, AFileCutShortIsAnErrorNamingTheShortfall)
{
    // Every format the renderer reads, cut in the middle of its audio and by its last
    // three bytes. JUCE's readers would pad the missing part with silence; the renderer
    // refuses the file, says how much of it is there, and writes nothing. The intact
    // file ends in a second of digital silence, which is audio like any other.
    struct Case
    {
        const char* name;
        int channels, bits;
    };
    const Case cases[] = {
        { "stereo16.wav", 2, 16 }, { "mono24.wav", 1, 24 },   { "float.wav", 2, 32 },  { "stereo16.aiff", 2, 16 },
        { "mono24.aiff", 1, 24 },  { "stereo16.flac", 2, 16 }, { "mono24.flac", 1, 24 },
    };
    constexpr int kFrames = 3 * 48000;

    TempDir tmp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto audio = programme (c.channels, kRate, 3.0, 0.5f);
        for (int ch = 0; ch < c.channels; ++ch)
            audio.clear (ch, 2 * 48000, 48000);
        writeAudio (tmp / c.name, audio, kRate, c.bits);
        const auto whole = bytesOf (tmp / c.name);
        const auto isFlac = juce::String (c.name).endsWith ("flac");

        const auto intact = runTool ({ c.name, "-o", "out.wav" }, tmp.dir);
        ASSERT_EQ (intact.exitCode, 0) << intact.err;
        EXPECT_EQ (readAudio (tmp / "out.wav").audio.getNumSamples(), kFrames);
        (tmp / "out.wav").deleteFile();

        // WAV and AIFF: the data chunk is last, so the header is what precedes it.
        const auto bytesPerFrame = static_cast<size_t> (c.channels * c.bits / 8);
        const auto header = whole.getSize() - static_cast<size_t> (kFrames) * bytesPerFrame;

        struct Cut
        {
            size_t size;
            juce::int64 expectedFrames; // -1: somewhere before the cut
        };
        const Cut cuts[] = {
            { isFlac ? whole.getSize() * 2 / 5 : header + 60000 * bytesPerFrame + 1, isFlac ? -1 : 60000 },
            { whole.getSize() - 3, isFlac ? -1 : kFrames - 1 },
        };
        for (const auto& cut : cuts)
        {
            SCOPED_TRACE ("cut to " + juce::String (cut.size) + " of " + juce::String (whole.getSize()) + " bytes");
            ASSERT_TRUE ((tmp / c.name).replaceWithData (whole.getData(), cut.size));

            const auto run = runTool ({ c.name, "-o", "out.wav" }, tmp.dir);
            EXPECT_EQ (run.exitCode, 1);
            EXPECT_TRUE (run.err.contains (c.name)) << run.err;
            EXPECT_TRUE (run.err.contains (" s of the 3.00 s its header promises")) << run.err;
            EXPECT_FALSE ((tmp / "out.wav").exists());
            EXPECT_EQ (tmp.hiddenFiles(), juce::StringArray());

            const auto counts = run.err.fromLastOccurrenceOf ("(", false, false).upToFirstOccurrenceOf (" frames)", false, false);
            const auto present = counts.upToFirstOccurrenceOf (" of ", false, false).getLargeIntValue();
            EXPECT_EQ (counts.fromFirstOccurrenceOf (" of ", false, false).getLargeIntValue(), kFrames) << run.err;
            if (cut.expectedFrames >= 0)
                EXPECT_EQ (present, cut.expectedFrames) << run.err;
            else // FLAC: up to the last whole frame, which JUCE's writer makes 4096 long
                EXPECT_TRUE (present % 4096 == 0 && present < kFrames && present > 0) << run.err;
        }
    }

    // An AIFF file whose sound data chunk lost its name: the header still promises 3 s,
    // and JUCE's reader would read them from nowhere in particular.
    writeAudio (tmp / "nodata.aiff", programme (2, kRate, 3.0, 0.5f), kRate, 16);
    auto bytes = bytesOf (tmp / "nodata.aiff");
    auto* begin = static_cast<char*> (bytes.getData());
    const char name[] = "SSND";
    auto* ssnd = std::search (begin, begin + std::min<size_t> (bytes.getSize(), 512), name, name + 4);
    ASSERT_NE (ssnd, begin + std::min<size_t> (bytes.getSize(), 512));
    std::memcpy (ssnd, "JUNK", 4);
    ASSERT_TRUE ((tmp / "nodata.aiff").replaceWithData (bytes.getData(), bytes.getSize()));
    const auto run = runTool ({ "nodata.aiff", "-o", "out.wav" }, tmp.dir);
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_TRUE (run.err.contains ("its data ends after 0.00 s of the 3.00 s")) << run.err;
    EXPECT_FALSE ((tmp / "out.wav").exists());
}

TEST (CliFiles, MetadataChunksClaimingGigabytesAreSkipped)
{
    // JUCE's readers allocate what some metadata chunks claim, up to 4 GB, whatever the
    // file holds (found by the reader fuzzer): AIFF instrument chunks ("INST"), WAV
    // broadcast, sampler, instrument and cue chunks. The renderer uses no metadata: such
    // a file renders whole, with the tool's address space kept far below 4 GB (not under
    // AddressSanitizer, which reserves terabytes of it).
    const rlim_t limit = kUnderAddressSanitizer ? 0 : rlim_t { 3 } << 30;

    // After the audio data: a chunk whose header claims 0xF0000000 bytes, of which the
    // file holds 8. The outer chunk's size (FORM's big-endian, RIFF's little-endian)
    // grows by what was appended.
    const struct
    {
        const char* file;
        const char* chunk;
    } cases[] = { { "inst.aiff", "INST" }, { "bext.wav", "bext" }, { "smpl.wav", "smpl" },
                  { "inst.wav", "inst" },  { "INST.wav", "INST" }, { "cue.wav", "cue " } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        TempDir tmp;
        writeAudio (tmp / c.file, programme (2, kRate, 1.0, 0.5f), kRate, 16);
        auto bytes = bytesOf (tmp / c.file);
        const bool aiff = juce::String (c.file).endsWith (".aiff");

        unsigned char chunk[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 127, 0, 127, 0, 0 };
        std::memcpy (chunk, c.chunk, 4);
        chunk[aiff ? 4 : 7] = 0xF0;
        juce::MemoryBlock patched (bytes.getData(), bytes.getSize());
        patched.append (chunk, sizeof (chunk));
        growOuterChunk (patched, sizeof (chunk), aiff);
        ASSERT_TRUE ((tmp / c.file).replaceWithData (patched.getData(), patched.getSize()));

        const auto run = runTool ({ c.file, "-o", "out.wav", "-j", "1" }, tmp.dir, limit);
        ASSERT_EQ (run.exitCode, 0) << run.err;
        EXPECT_EQ (readAudio (tmp / "out.wav").audio.getNumSamples(), 48000);
    }
}

TEST (CliFiles, AnAiffOfManyMarkerChunksIsReadWhole)
{
    // JUCE's AIFF reader files as many marker ("MARK") and comment ("COMT") entries as
    // a chunk's count claims, up to 65535, reading past the chunk's end, once per such
    // chunk (found by the reader fuzzer): a 20 kB file of them kept it busy for minutes.
    // The renderer uses neither: such a file renders whole, well within 20 s of
    // processor time (not under AddressSanitizer, which runs many times slower).
    TempDir tmp;
    writeAudio (tmp / "marks.aiff", programme (2, kRate, 1.0, 0.5f), kRate, 16);

    // Before the sound data, 1000 marker and 1000 comment chunks of two bytes, each
    // counting 65535 entries.
    juce::MemoryBlock chunks;
    for (int i = 0; i < 1000; ++i)
    {
        const unsigned char mark[] = { 'M', 'A', 'R', 'K', 0, 0, 0, 2, 0xFF, 0xFF, 'C', 'O', 'M', 'T', 0, 0, 0, 2, 0xFF, 0xFF };
        chunks.append (mark, sizeof (mark));
    }
    ASSERT_TRUE (insertBeforeSoundData (tmp / "marks.aiff", chunks.getData(), chunks.getSize()));

    const rlim_t seconds = kUnderAddressSanitizer ? 0 : 20;
    const auto run = runTool ({ "marks.aiff", "-o", "out.wav", "-j", "1" }, tmp.dir, 0, seconds);
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (readAudio (tmp / "out.wav").audio.getNumSamples(), 48000);
}

TEST (CliFiles, AnAiffWithAnOddCategoryChunkIsReadWhole)
{
    // Apple Loops category chunks ("cate") of a size JUCE's parser does not expect made
    // it read past its buffer (seen under AddressSanitizer). The renderer has no use for
    // them: the file renders whole.
    TempDir tmp;
    writeAudio (tmp / "loop.aiff", programme (2, kRate, 1.0, 0.5f), kRate, 16);

    // A category chunk of 8 bytes of header and 6 of data, before the sound data.
    const unsigned char cate[] = { 'c', 'a', 't', 'e', 0, 0, 0, 6, 0, 0, 0, 0, 'A', 'b' };
    ASSERT_TRUE (insertBeforeSoundData (tmp / "loop.aiff", cate, sizeof (cate)));

    const auto run = runTool ({ "loop.aiff", "-o", "out.wav" }, tmp.dir);
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (readAudio (tmp / "out.wav").audio.getNumSamples(), 48000);
}
