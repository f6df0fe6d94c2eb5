// Audio files reach qx-limiter from anywhere: downloads, damaged disks, other tools'
// half-written renders. Whatever the bytes, opening a file must either fail with a
// FileError or give a reader that the renderer can read from start to end, and the
// frames it reads must lie within what the file holds.
//
// The same bytes go through the metadata readers (tags through TagLib, and our own readers
// of bext, iXML, cue points and labels, AIFF markers and FLAC cue sheets): they must
// return within the file's own size, and what they give must be writable again.
//
// The first byte picks the file name's extension (the renderer picks the reader by it):
// 0 .wav, 1 .aiff, 2 .flac; the rest is the file.
#include "AudioFiles.h"
#include "Metadata.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{
// Where the bytes are written as a file: QX_FUZZ_SCRATCH (scripts/test-sanitizers gives
// the fuzzer's work folder, so that a crash leaves nothing elsewhere), else /dev/shm.
juce::File scratchFolder()
{
    if (const auto* folder = std::getenv ("QX_FUZZ_SCRATCH"); folder != nullptr && juce::File::isAbsolutePath (folder))
        return juce::File (folder);
    const juce::File shm ("/dev/shm");
    return shm.isDirectory() && shm.hasWriteAccess() ? shm : juce::File::getSpecialLocation (juce::File::tempDirectory);
}

const juce::File* files[3] = {};

// Reading is bounded so that a header promising hours of audio costs no more than a
// real file: the start, the middle and the end of what the file says it holds.
constexpr int kChunk = 16384;
constexpr juce::int64 kMaxFromStart = 4 * kChunk;

[[noreturn]] void fail (const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "audio reader fuzzer: %s: %s\n", what, detail.toRawUTF8());
    std::abort();
}

void readSpan (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, juce::int64 start, juce::int64 length)
{
    for (juce::int64 done = 0; done < length;)
    {
        const int n = static_cast<int> (std::min<juce::int64> (kChunk, length - done));
        if (! reader.read (&buffer, 0, n, start + done, true, true))
            return; // a failed read is reported by the renderer, not a fault
        done += n;
    }
}
/** Reads the file's metadata and writes what our own readers found as chunks again: no
    more is found than `fileSize` bytes can hold. */
void checkMetadata (const juce::File& file, size_t fileSize)
{
    const auto m = qx::cli::readMetadata (file);
    if (m.ixml.getSize() > fileSize)
        fail ("iXML larger than the file", juce::String (m.ixml.getSize()));
    if (m.cues.size() * 8 > fileSize) // a MARK entry, the smallest, takes 8 bytes
        fail ("more cue points than the file can hold", juce::String (m.cues.size()));
    if (m.broadcast.has_value())
        (void) qx::cli::broadcastChunk (*m.broadcast);
    (void) qx::cli::cueChunk (m.cues);
    (void) qx::cli::labelListChunk (m.cues);
    if (m.cueSheet.has_value())
    {
        auto sheet = *m.cueSheet;
        if (qx::cli::cuePointsOf (sheet).size() > fileSize)
            fail ("more cue sheet indices than the file can hold", juce::String (sheet.tracks.size()));
        qx::cli::moveToRate (sheet, 44100.0, 48000.0);
    }

}

/** The chunk readers given the bytes as a body directly, so that mutations reach every
    field without a file around them. */
void checkChunkReaders (const std::uint8_t* data, size_t size)
{
    auto cues = qx::cli::parseCuePoints (data, size);
    qx::cli::parseLabels (data, size, cues);
    if (cues.size() * 24 > size)
        fail ("more cue points than the chunk holds", juce::String (cues.size()));
    if (qx::cli::parseMarkers (data, size).size() * 8 > size)
        fail ("more markers than the chunk holds", juce::String (size));
    (void) qx::cli::parseBroadcast (data, size);
    (void) qx::cli::parseCueSheet (data, size);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    const auto folder = scratchFolder();
    const char* extensions[] = { ".wav", ".aiff", ".flac" };
    for (int i = 0; i < 3; ++i)
        files[i] = new juce::File (folder.getChildFile ("qx-reader-fuzz-" + juce::String (::getpid()) + extensions[i]));
    std::atexit ([]
    {
        for (auto* f : files)
            f->deleteFile();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return -1;

    const auto& file = *files[data[0] % 3];
    if (! file.replaceWithData (data + 1, size - 1))
        fail ("cannot write", file.getFullPathName());

    checkMetadata (file, size - 1);
    checkChunkReaders (data + 1, size - 1);

    std::unique_ptr<juce::AudioFormatReader> reader;
    try
    {
        reader = qx::cli::openInput (file);
    }
    catch (const qx::cli::FileError&)
    {
        return 0; // refused, with a message for the user
    }

    if (reader == nullptr)
        fail ("openInput gave no reader and no error", file.getFullPathName());
    const auto channels = static_cast<int> (reader->numChannels);
    const auto length = reader->lengthInSamples;
    if ((channels != 1 && channels != 2) || length <= 0 || ! (reader->sampleRate >= 8000.0 && reader->sampleRate <= 768000.0))
        fail ("openInput accepted a reader outside its own rules", juce::String (channels) + " channels, " + juce::String (length)
                                                                      + " frames, " + juce::String (reader->sampleRate) + " Hz");

    // A file the renderer accepts holds every frame its header promises.
    const auto present = qx::cli::framesPresent (file, *reader);
    if (present < length)
        fail ("openInput accepted a file shorter than its header", juce::String (present) + " of " + juce::String (length));

    (void) qx::cli::describeInput (*reader);
    (void) qx::cli::sampleFormatOf (*reader);

    juce::AudioBuffer<float> buffer (channels, kChunk);
    readSpan (*reader, buffer, 0, std::min (length, kMaxFromStart));
    readSpan (*reader, buffer, length / 2, std::min<juce::int64> (kChunk, length - length / 2));
    readSpan (*reader, buffer, std::max<juce::int64> (0, length - kChunk), std::min<juce::int64> (kChunk, length));
    return 0;
}
