// Audio files reach qx-limiter from anywhere: downloads, damaged disks, other tools'
// half-written renders. Whatever the bytes, opening a file must either fail with a
// FileError or give a reader that the renderer can read from start to end, and the
// frames it reads must lie within what the file holds.
//
// The first byte picks the file name's extension (the renderer picks the reader by it):
// 0 .wav, 1 .aiff, 2 .flac; the rest is the file.
#include "AudioFiles.h"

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
