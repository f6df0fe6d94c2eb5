// Writes the audio reader fuzzer's seed corpus: tiny files in every format and sample
// layout the renderer reads, each with its selector byte in front (see
// AudioReaderFuzzer.cpp), and a few damaged ones.
//
//     qx_write_seed_audio <corpus directory>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>

namespace
{
struct Seed
{
    const char* name;
    // Chooses the encoder in encode() and becomes the first byte of the seed file, so the
    // numbering must match the fuzzer's extension order.
    int selector; // 0 WAV, 1 AIFF, 2 FLAC
    int channels, bits, frames;
    double rate;
};

// The position in this table gives the number in the file name, so a row inserted in the middle
// renames the seeds after it.
const Seed kSeeds[] = {
    { "wav-16-stereo", 0, 2, 16, 300, 48000.0 }, { "wav-24-mono", 0, 1, 24, 300, 44100.0 },
    { "wav-32f-stereo", 0, 2, 32, 200, 96000.0 }, { "wav-8-mono", 0, 1, 8, 300, 8000.0 },
    { "aiff-16-stereo", 1, 2, 16, 300, 48000.0 }, { "aiff-24-mono", 1, 1, 24, 300, 44100.0 },
    { "flac-16-stereo", 2, 2, 16, 5000, 48000.0 }, { "flac-24-mono", 2, 1, 24, 700, 44100.0 },
};

juce::MemoryBlock encode (const Seed& seed)
{
    juce::AudioBuffer<float> audio (seed.channels, seed.frames);
    // The second channel's sine runs twice as fast, so the channels differ. Every 97th frame adds
    // a click of 0.4, and the peak stays within 0.5 + 0.4 = 0.9, below full scale.
    for (int c = 0; c < seed.channels; ++c)
        for (int i = 0; i < seed.frames; ++i)
            audio.setSample (c, i, 0.5f * std::sin (0.05f * static_cast<float> ((c + 1) * i)) + (i % 97 == 0 ? 0.4f : 0.0f));

    std::unique_ptr<juce::AudioFormat> format;
    if (seed.selector == 0)
        format = std::make_unique<juce::WavAudioFormat>();
    else if (seed.selector == 1)
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::FlacAudioFormat>();

    juce::MemoryBlock bytes;
    bytes.append ("", 0);
    {
        auto* stream = new juce::MemoryOutputStream (bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format->createWriterFor (stream, seed.rate, static_cast<unsigned> (seed.channels), seed.bits, {}, 0));
        // A writer that was created owns the stream; without one it is still ours to delete. The
        // empty block returned tells main() that encoding failed.
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }
        writer->writeFromAudioSampleBuffer (audio, 0, seed.frames);
    }
    // The bytes are complete only now that the inner block has closed: destroying the writer
    // finishes the file and releases the stream, which trims the block to the length written.
    return bytes;
}

bool write (const juce::File& dir, const juce::String& name, int selector, const void* data, size_t size)
{
    juce::MemoryBlock seed;
    const auto byte = static_cast<char> (selector);
    seed.append (&byte, 1);
    seed.append (data, size);
    const auto file = dir.getChildFile (name + ".bin");
    if (! file.replaceWithData (seed.getData(), seed.getSize()))
    {
        std::fprintf (stderr, "qx_write_seed_audio: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: qx_write_seed_audio <corpus directory>\n");
        return 2;
    }

    // An absolute argument is taken as it is, a relative one from the working directory.
    const juce::File dir (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    if (! dir.createDirectory())
        return 1;

    bool ok = true;
    int index = 0;
    for (const auto& seed : kSeeds)
    {
        const auto bytes = encode (seed);
        if (bytes.isEmpty())
        {
            std::fprintf (stderr, "qx_write_seed_audio: cannot encode %s\n", seed.name);
            return 1;
        }
        const auto prefix = juce::String (++index).paddedLeft ('0', 2) + "-" + seed.name;
        // write() stands before "&& ok" so that one failed file does not skip the rest. The cut
        // copy is measured on the encoded bytes, 600 becoming 400, and its selector byte is added
        // afterwards, so it still reaches the right reader.
        ok = write (dir, prefix, seed.selector, bytes.getData(), bytes.getSize()) && ok;
        // Cut short, as an interrupted download or copy leaves it.
        ok = write (dir, prefix + "-cut", seed.selector, bytes.getData(), bytes.getSize() * 2 / 3) && ok;
    }
    return ok ? 0 : 1;
}
