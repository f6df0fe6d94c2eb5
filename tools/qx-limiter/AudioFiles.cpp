#include "AudioFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::cli
{

namespace
{
juce::AudioFormatManager& formats()
{
    // Registered once, read-only afterwards: safe to share between jobs.
    struct Formats
    {
        Formats()
        {
            manager.registerFormat (new juce::WavAudioFormat(), true);
            manager.registerFormat (new juce::AiffAudioFormat(), false);
            manager.registerFormat (new juce::FlacAudioFormat(), false);
        }
        juce::AudioFormatManager manager;
    };
    static Formats formats;
    return formats.manager;
}

juce::String systemError()
{
    return std::strerror (errno);
}
} // namespace

std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file)
{
    if (! file.exists())
        throw FileError ("no such file");
    if (file.isDirectory())
        throw FileError ("is a folder, not an audio file");

    auto stream = file.createInputStream();
    if (stream == nullptr || stream->failedToOpen())
        throw FileError ("cannot open: " + (stream != nullptr ? stream->getStatus().getErrorMessage() : juce::String ("unreadable")));
    stream.reset();

    std::unique_ptr<juce::AudioFormatReader> reader (formats().createReaderFor (file));
    if (reader == nullptr)
        throw FileError ("not a readable WAV, AIFF or FLAC file");

    if (reader->numChannels == 0 || reader->bitsPerSample == 0 || ! (reader->sampleRate > 0.0))
        throw FileError ("not a readable WAV, AIFF or FLAC file (damaged header)");
    if (reader->numChannels != 1 && reader->numChannels != 2)
        throw FileError ("has " + juce::String (reader->numChannels) + " channels; only mono and stereo files are supported");
    if (reader->lengthInSamples <= 0)
        throw FileError ("holds no audio");
    if (! (reader->sampleRate >= 8000.0 && reader->sampleRate <= 768000.0))
        throw FileError ("has an unsupported sample rate (" + juce::String (reader->sampleRate) + " Hz)");

    return reader;
}

SampleFormat sampleFormatOf (const juce::AudioFormatReader& reader)
{
    if (reader.usesFloatingPointData || reader.bitsPerSample > 24)
        return SampleFormat::float32;
    return reader.bitsPerSample > 16 ? SampleFormat::int24 : SampleFormat::int16;
}

juce::String describeInput (const juce::AudioFormatReader& reader)
{
    const auto kind = reader.getFormatName().upToFirstOccurrenceOf (" ", false, false);
    return kind + " " + juce::String (reader.bitsPerSample) + "-bit" + (reader.usesFloatingPointData ? " float" : "");
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;

    return a.getLinkedTarget() == b.getLinkedTarget();
}

//==============================================================================
OutputFile::OutputFile (const juce::File& dest, FileFormat format, SampleFormat samples, double sampleRate, int channels)
    : destination (dest), sampleFormat (samples)
{
    const auto folder = destination.getParentDirectory();
    if (! folder.isDirectory())
        throw FileError ("output folder " + folder.getFullPathName() + " does not exist");
    if (destination.isDirectory())
        throw FileError ("output " + destination.getFullPathName() + " is a folder");
    if (! canStore (format, samples))
        throw FileError ("FLAC stores 16 or 24 bit, not 32-bit float: use --bits 16 or 24, or a .wav output");

    static std::atomic<int> counter { 0 };
    temporary = folder.getChildFile ("." + destination.getFileName() + ".qx-" + juce::String (::getpid()) + "-"
                                     + juce::String (counter.fetch_add (1)) + ".tmp");

    auto stream = std::make_unique<juce::FileOutputStream> (temporary);
    if (stream->failedToOpen())
        throw FileError ("cannot write in " + folder.getFullPathName() + ": " + stream->getStatus().getErrorMessage());
    stream->setPosition (0);
    stream->truncate();

    std::unique_ptr<juce::AudioFormat> audioFormat;
    if (format == FileFormat::flac)
        audioFormat = std::make_unique<juce::FlacAudioFormat>();
    else
        audioFormat = std::make_unique<juce::WavAudioFormat>();

    writer.reset (audioFormat->createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (channels),
                                                bitsOf (samples), {}, 0));
    if (writer == nullptr)
    {
        stream.reset();
        temporary.deleteFile();
        throw FileError ("cannot write " + describe (format) + " " + describe (samples) + " at " + juce::String (sampleRate) + " Hz");
    }
    stream.release(); // the writer owns it now
}

OutputFile::~OutputFile()
{
    writer.reset();
    if (! committed)
        temporary.deleteFile();
}

void OutputFile::write (juce::AudioBuffer<float>& buffer, int numFrames)
{
    if (numFrames <= 0)
        return;

    const int channels = buffer.getNumChannels();
    bool ok = true;

    if (sampleFormat == SampleFormat::float32)
    {
        ok = writer->writeFromFloatArrays (buffer.getArrayOfReadPointers(), channels, numFrames);
    }
    else
    {
        // Integer samples go to the writer left-justified in 32 bits.
        const int bits = bitsOf (sampleFormat);
        const double scale = std::ldexp (1.0, bits - 1);
        const long top = (1L << (bits - 1)) - 1, bottom = -(1L << (bits - 1));
        const int shift = 32 - bits;

        if (scratchFrames < numFrames)
        {
            scratch.allocate (static_cast<size_t> (numFrames * channels), false);
            scratchFrames = numFrames;
        }

        const int* pointers[3] = {};
        for (int c = 0; c < channels; ++c)
        {
            auto* data = buffer.getWritePointer (c);
            auto* out = scratch.get() + static_cast<size_t> (c * numFrames);
            for (int i = 0; i < numFrames; ++i)
            {
                long v = std::lrint (static_cast<double> (data[i]) * scale);
                if (v > top || v < bottom)
                {
                    v = std::clamp (v, bottom, top);
                    ++clipped;
                }
                data[i] = static_cast<float> (static_cast<double> (v) / scale);
                out[i] = static_cast<int> (static_cast<std::uint32_t> (v) << shift);
            }
            pointers[c] = out;
        }

        ok = writer->write (pointers, numFrames);
    }

    if (! ok)
        throw FileError ("writing " + temporary.getParentDirectory().getFullPathName() + " failed (disk full?)");
}

void OutputFile::commit (bool replaceExisting)
{
    writer.reset(); // finishes the header and closes the file

    // Make the data durable before the name points at it.
    const auto tmpPath = temporary.getFullPathName();
    if (const int fd = ::open (tmpPath.toRawUTF8(), O_RDONLY); fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }

    const auto destPath = destination.getFullPathName();

    if (replaceExisting)
    {
        if (::rename (tmpPath.toRawUTF8(), destPath.toRawUTF8()) != 0)
            throw FileError ("cannot replace " + destPath + ": " + systemError());
    }
    else if (::link (tmpPath.toRawUTF8(), destPath.toRawUTF8()) == 0)
    {
        // A hard link never replaces a file that appeared in the meantime.
        ::unlink (tmpPath.toRawUTF8());
    }
    else
    {
        if (errno == EEXIST)
            throw FileError ("output " + destPath + " exists (use --force to replace it)");

        // File systems without hard links: check, then rename.
        if (destination.exists())
            throw FileError ("output " + destPath + " exists (use --force to replace it)");
        if (::rename (tmpPath.toRawUTF8(), destPath.toRawUTF8()) != 0)
            throw FileError ("cannot create " + destPath + ": " + systemError());
    }

    committed = true;
}

} // namespace qx::cli
