#include "AudioFiles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>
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

//==============================================================================
// How much audio a file really holds. JUCE's readers take the length from the header
// and pad with zeros wherever the data runs short, so a damaged file would otherwise
// render as silence. These look at the file's structure instead of its samples.

std::uint32_t littleEndian32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[3]) << 24 | static_cast<std::uint32_t> (p[2]) << 16
         | static_cast<std::uint32_t> (p[1]) << 8 | p[0];
}

/** What of a WAV (RIFF or RF64) file's layout matters here, found by stepping through
    its chunks exactly as JUCE's WAV reader does: where the reader's data begins, and
    the metadata chunks it would parse. */
struct WavLayout
{
    juce::int64 dataStart = -1;       // where the last data chunk's data begins; -1 without one
    std::vector<juce::int64> metadata; // positions of the headers of those chunks
};

WavLayout wavLayout (juce::InputStream& in)
{
    WavLayout layout;
    // As InputStream::readInt() and readInt64(): a short read gives 0.
    const auto read32 = [&in] {
        std::uint8_t b[4] {};
        return in.read (b, 4) == 4 ? littleEndian32 (b) : 0u;
    };
    const auto read64 = [&in] {
        std::uint8_t b[8] {};
        return in.read (b, 8) == 8 ? static_cast<std::uint64_t> (littleEndian32 (b + 4)) << 32 | littleEndian32 (b) : std::uint64_t { 0 };
    };
    const auto is = [] (std::uint32_t id, const char* name) {
        return id == littleEndian32 (reinterpret_cast<const std::uint8_t*> (name));
    };

    in.setPosition (0);
    const auto first = read32();
    const bool rf64 = is (first, "RF64");
    std::uint64_t end = 0;
    if (rf64)
    {
        in.skipNextBytes (4);
    }
    else if (is (first, "RIFF"))
    {
        const std::uint64_t length = read32();
        end = length + static_cast<std::uint64_t> (in.getPosition());
    }
    else
    {
        return layout;
    }

    const auto riffStart = static_cast<std::uint64_t> (in.getPosition());
    if (! is (read32(), "WAVE"))
        return layout;

    std::uint64_t rf64DataLength = 0;
    if (rf64 && is (read32(), "ds64"))
    {
        const auto length = read32();
        if (length < 28)
            return layout;
        const auto chunkEnd = in.getPosition() + length + (length & 1);
        end = read64() + riffStart;
        rf64DataLength = read64();
        in.setPosition (chunkEnd);
    }

    while (static_cast<std::uint64_t> (in.getPosition()) < end && ! in.isExhausted())
    {
        const auto header = in.getPosition();
        const auto id = read32();
        const auto length = read32();
        const auto here = static_cast<std::uint64_t> (in.getPosition());
        auto chunkEnd = here + length + (length & 1);

        if (is (id, "fmt "))
        {
            // The reader stops at a format it hands to another decoder (Ogg Vorbis).
            std::uint8_t format[2] {};
            in.read (format, 2);
            const auto tag = format[0] | format[1] << 8;
            if (tag >= 0x674f && tag <= 0x6771 && (tag <= 0x6751 || tag >= 0x676f))
                break;
        }
        else if (is (id, "data"))
        {
            if (rf64 && static_cast<juce::int64> (rf64DataLength) > 0)
                chunkEnd = here + rf64DataLength + (rf64DataLength & 1);
            layout.dataStart = in.getPosition();
        }
        else if (is (id, "bext") || is (id, "smpl") || is (id, "inst") || is (id, "INST") || is (id, "cue ")
                 || is (id, "axml") || is (id, "iXML") || is (id, "LIST") || is (id, "acid") || is (id, "Trkn"))
        {
            // An empty one stays as it is: under another name it would end the reader's walk.
            if (length > 0)
                layout.metadata.push_back (header);
        }
        else if (chunkEnd <= here)
        {
            break; // the reader stops at an empty chunk it does not know
        }

        in.setPosition (static_cast<juce::int64> (chunkEnd));
    }
    return layout;
}

/** WAV: the frames of the data chunk that lie inside the file. */
juce::int64 wavFramesPresent (const juce::File& file, const juce::AudioFormatReader& reader)
{
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return 0;
    const auto dataStart = wavLayout (in).dataStart;
    const auto bytesPerFrame = static_cast<juce::int64> ((reader.numChannels * reader.bitsPerSample) >> 3);
    if (dataStart < 0 || bytesPerFrame <= 0)
        return 0;
    return std::clamp<juce::int64> ((in.getTotalLength() - dataStart) / bytesPerFrame, 0, reader.lengthInSamples);
}

std::uint32_t bigEndian32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[0]) << 24 | static_cast<std::uint32_t> (p[1]) << 16
         | static_cast<std::uint32_t> (p[2]) << 8 | p[3];
}

struct AiffChunk
{
    juce::int64 position; // of the chunk's header
    char id[4];
    juce::int64 end;      // of its data, as its header says
    std::uint32_t firstWord; // the first four bytes of its data (0 past the end of the file)
};

/** The chunks of an AIFF or AIFC file in order, as a reader steps through them (from
    one chunk's end, padded to an even position, to the next), up to the end of the
    FORM chunk or of the file. Empty when the file is not AIFF. */
std::vector<AiffChunk> aiffChunks (juce::InputStream& in)
{
    std::vector<AiffChunk> chunks;
    std::uint8_t head[12] {};
    in.setPosition (0);
    if (in.read (head, 12) != 12 || std::memcmp (head, "FORM", 4) != 0
        || (std::memcmp (head + 8, "AIFF", 4) != 0 && std::memcmp (head + 8, "AIFC", 4) != 0))
        return chunks;

    const auto size = in.getTotalLength();
    const auto end = 8 + static_cast<juce::int64> (bigEndian32 (head + 4));
    for (juce::int64 pos = 12; pos < end && pos + 8 <= size;)
    {
        std::uint8_t header[12] {};
        in.setPosition (pos);
        if (in.read (header, 12) < 8)
            break;
        AiffChunk chunk { pos, {}, pos + 8 + static_cast<juce::int64> (bigEndian32 (header + 4)), bigEndian32 (header + 8) };
        std::memcpy (chunk.id, header, 4);
        chunks.push_back (chunk);
        pos = chunk.end + (chunk.end & 1);
    }
    return chunks;
}

bool isChunk (const AiffChunk& c, const char* id)
{
    return std::memcmp (c.id, id, 4) == 0;
}

/** A file stream that shows JUCE's readers some chunks under another name, so that the
    reader skips them. The renderer uses no metadata, and the readers' parsers trust it:
    - AIFF Apple Loops categories ("cate"): the parser reads past its buffer when the
      chunk's size is not what it expects;
    - AIFF instrument settings ("INST"), and WAV broadcast, sampler, instrument and cue
      chunks: the reader allocates as much as the chunk's header claims, up to 4 GB,
      whatever the file holds;
    - AIFF markers ("MARK") and comments ("COMT"): the reader files as many entries as
      the chunk's count claims (up to 65535, read past the chunk's end), once per such
      chunk, so a small file of many of them kept it busy for minutes;
    - the other WAV metadata (lists, XML, loop information): the reader copies what
      they claim, up to the rest of the file, and a label list can do so once per
      label. */
class StreamWithHiddenChunks final : public juce::InputStream
{
public:
    StreamWithHiddenChunks (std::unique_ptr<juce::InputStream> s, std::vector<juce::int64> p)
        : source (std::move (s)), hidden (std::move (p)) {}

    juce::int64 getTotalLength() override { return source->getTotalLength(); }
    bool isExhausted() override { return source->isExhausted(); }
    juce::int64 getPosition() override { return source->getPosition(); }
    bool setPosition (juce::int64 position) override { return source->setPosition (position); }

    int read (void* destination, int bytes) override
    {
        const auto start = source->getPosition();
        const int n = source->read (destination, bytes);
        for (const auto id : hidden)
            for (juce::int64 k = std::max (id, start); k < std::min (id + 4, start + n); ++k)
                static_cast<char*> (destination)[k - start] = "Qcat"[k - id];
        return n;
    }

private:
    std::unique_ptr<juce::InputStream> source;
    std::vector<juce::int64> hidden; // positions of the names to hide
};

/** AIFF: the frames of the sound data (SSND) chunk that lie inside the file. The chunk
    walk stops where JUCE's reader stops, so this finds the chunk that the reader reads
    from; without one, the reader would read from an undefined place, and this says 0. */
juce::int64 aiffFramesPresent (const juce::File& file, const juce::AudioFormatReader& reader)
{
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return 0;
    const auto size = in.getTotalLength();

    bool version = false, type = false, data = false;
    juce::int64 dataStart = -1;
    for (const auto& chunk : aiffChunks (in))
    {
        if (isChunk (chunk, "FVER"))
        {
            version = true;
            if (chunk.firstWord != 0 && chunk.firstWord != 0xa2805140)
                break;
        }
        else if (isChunk (chunk, "COMM"))
        {
            type = true;
        }
        else if (isChunk (chunk, "SSND"))
        {
            data = true;
            const auto offset = static_cast<std::int32_t> (chunk.firstWord);
            dataStart = offset >= 0 ? chunk.position + 16 + offset : -1;
        }
        else if (! isChunk (chunk, "basc") && ((version && data && type) || chunk.position + 8 >= size))
        {
            break; // the hidden chunks (see createReader()) included: the reader sees them renamed
        }
    }

    const auto bytesPerFrame = static_cast<juce::int64> ((reader.numChannels * reader.bitsPerSample) >> 3);
    if (dataStart < 0 || bytesPerFrame <= 0)
        return 0;
    return std::clamp<juce::int64> ((size - dataStart) / bytesPerFrame, 0, reader.lengthInSamples);
}

/** A reader for the file by the formats that claim its name's extension, as JUCE's
    format manager picks them; WAV and AIFF files through StreamWithHiddenChunks. */
std::unique_ptr<juce::AudioFormatReader> createReader (const juce::File& file)
{
    auto& manager = formats();
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat (i);
        if (! format->canHandleFile (file))
            continue;
        std::unique_ptr<juce::InputStream> stream (file.createInputStream());
        if (stream == nullptr)
            return nullptr;

        if (dynamic_cast<juce::AiffAudioFormat*> (format) != nullptr)
        {
            std::vector<juce::int64> hidden;
            for (const auto& chunk : aiffChunks (*stream))
                if (isChunk (chunk, "cate") || isChunk (chunk, "INST") || isChunk (chunk, "MARK") || isChunk (chunk, "COMT"))
                    hidden.push_back (chunk.position);
            stream->setPosition (0);
            if (! hidden.empty())
                stream = std::make_unique<StreamWithHiddenChunks> (std::move (stream), std::move (hidden));
        }
        else if (dynamic_cast<juce::WavAudioFormat*> (format) != nullptr)
        {
            auto hidden = wavLayout (*stream).metadata;
            stream->setPosition (0);
            if (! hidden.empty())
                stream = std::make_unique<StreamWithHiddenChunks> (std::move (stream), std::move (hidden));
        }

        // The reader owns the stream now, or deleted it when it could not read it.
        if (auto* reader = format->createReaderFor (stream.release(), true))
            return std::unique_ptr<juce::AudioFormatReader> (reader);
    }
    return nullptr;
}

/** CRC-8 (polynomial 0x07) of a FLAC frame header. */
std::uint8_t flacCrc8 (const std::uint8_t* data, size_t size)
{
    std::uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint8_t> ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

/** CRC-16 (polynomial 0x8005) of a FLAC frame; zero over a whole frame with its CRC. */
std::uint16_t flacCrc16 (const std::uint8_t* data, size_t size)
{
    static const auto table = []
    {
        std::array<std::uint16_t, 256> t {};
        for (int i = 0; i < 256; ++i)
        {
            auto crc = static_cast<std::uint16_t> (i << 8);
            for (int b = 0; b < 8; ++b)
                crc = static_cast<std::uint16_t> ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
            t[static_cast<size_t> (i)] = crc;
        }
        return t;
    }();

    std::uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t> ((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

struct FlacStreamInfo
{
    int maxBlockSize = 0, channels = 0, bits = 0;
    juce::int64 audioStart = 0; // the first byte after the metadata
};

/** The first sample and length of the frame whose header starts at `p`, or nothing when
    the bytes there are not a frame header of this stream (sync, fields and CRC-8). */
std::optional<std::pair<juce::int64, int>> parseFlacFrameHeader (const std::uint8_t* p, size_t available, const FlacStreamInfo& info)
{
    if (available < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return {};
    const bool variable = (p[1] & 1) != 0;
    const int sizeCode = p[2] >> 4, rateCode = p[2] & 15, channelCode = p[3] >> 4, bitsCode = (p[3] >> 1) & 7;
    if (sizeCode == 0 || rateCode == 15 || channelCode > 10 || bitsCode == 3 || (p[3] & 1) != 0)
        return {};
    if ((channelCode < 8 ? channelCode + 1 : 2) != info.channels)
        return {};
    static constexpr int bitsOfCode[] = { 0, 8, 12, 0, 16, 20, 24, 32 };
    if (bitsCode != 0 && bitsOfCode[bitsCode] != info.bits)
        return {};

    // The frame or sample number, UTF-8 coded (up to 36 bits in 7 bytes).
    size_t i = 4;
    int extra = 0;
    juce::int64 number = p[i];
    if ((p[i] & 0x80) == 0)
        extra = 0;
    else if ((p[i] & 0xE0) == 0xC0) { extra = 1; number &= 0x1F; }
    else if ((p[i] & 0xF0) == 0xE0) { extra = 2; number &= 0x0F; }
    else if ((p[i] & 0xF8) == 0xF0) { extra = 3; number &= 0x07; }
    else if ((p[i] & 0xFC) == 0xF8) { extra = 4; number &= 0x03; }
    else if ((p[i] & 0xFE) == 0xFC) { extra = 5; number &= 0x01; }
    else if (p[i] == 0xFE && variable) { extra = 6; number = 0; }
    else return {};
    if (available < i + 1 + static_cast<size_t> (extra) + 3)
        return {};
    for (int k = 0; k < extra; ++k)
    {
        const auto byte = p[++i];
        if ((byte & 0xC0) != 0x80)
            return {};
        number = (number << 6) | (byte & 0x3F);
    }
    ++i;

    int blockSize = 0;
    if (sizeCode == 1) blockSize = 192;
    else if (sizeCode <= 5) blockSize = 576 << (sizeCode - 2);
    else if (sizeCode == 6) blockSize = p[i++] + 1;
    else if (sizeCode == 7) { blockSize = ((p[i] << 8) | p[i + 1]) + 1; i += 2; }
    else blockSize = 256 << (sizeCode - 8);
    if (rateCode == 12) i += 1;
    else if (rateCode == 13 || rateCode == 14) i += 2;

    if (i >= available || flacCrc8 (p, i) != p[i])
        return {};

    const auto first = variable ? number : number * info.maxBlockSize;
    return std::make_pair (first, blockSize);
}

/** FLAC: the samples up to the end of the last whole frame (its CRC-16 checks out at the
    end of the file), or -1 when the structure cannot tell. */
juce::int64 flacFramesPresent (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return 0;
    const auto size = in.getTotalLength();

    // An ID3v2 tag may come first, as libFLAC allows.
    juce::int64 pos = 0;
    std::uint8_t head[10] {};
    if (in.read (head, 10) == 10 && std::memcmp (head, "ID3", 3) == 0)
        pos = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F));

    FlacStreamInfo info;
    in.setPosition (pos);
    std::uint8_t magic[4] {};
    if (in.read (magic, 4) != 4 || std::memcmp (magic, "fLaC", 4) != 0)
        return -1;
    pos += 4;
    for (bool last = false; ! last;)
    {
        std::uint8_t block[4] {};
        in.setPosition (pos);
        if (in.read (block, 4) != 4)
            return 0;
        last = (block[0] & 0x80) != 0;
        const int length = block[1] << 16 | block[2] << 8 | block[3];
        if ((block[0] & 0x7F) == 0)
        {
            std::uint8_t streamInfo[18] {};
            if (length < 18 || in.read (streamInfo, 18) != 18)
                return 0;
            info.maxBlockSize = streamInfo[2] << 8 | streamInfo[3];
            info.channels = ((streamInfo[12] >> 1) & 7) + 1;
            info.bits = (((streamInfo[12] & 1) << 4) | (streamInfo[13] >> 4)) + 1;
        }
        pos += 4 + length;
    }
    if (info.channels == 0)
        return -1;
    info.audioStart = pos;

    // The last frames are somewhere in the tail; a frame of a mono or stereo stream is
    // far smaller than this.
    constexpr juce::int64 window = 1 << 20;
    const auto start = std::max (info.audioStart, size - window);
    if (start >= size)
        return 0;
    std::vector<std::uint8_t> tail (static_cast<size_t> (size - start));
    in.setPosition (start);
    const auto tailBytes = static_cast<int> (tail.size()); // at most the window
    if (in.read (tail.data(), tailBytes) != tailBytes)
        return -1;

    // A trailing ID3v1 tag is not audio.
    auto end = tail.size();
    if (end >= 128 && std::memcmp (tail.data() + end - 128, "TAG", 3) == 0)
        end -= 128;

    // Frame headers from the end backwards. The last one ends the audio if the bytes to
    // the end of the file are its whole frame (the CRC-16 checks out); if they are not,
    // it is a frame cut short when the frame before it is whole and leads up to it.
    // Anything else was a chance match inside a frame's data.
    std::optional<std::pair<size_t, std::pair<juce::int64, int>>> later;
    for (size_t p = end; p-- > 0;)
    {
        const auto frame = parseFlacFrameHeader (tail.data() + p, end - p, info);
        if (! frame.has_value())
            continue;
        if (flacCrc16 (tail.data() + p, end - p) == 0)
            return frame->first + frame->second;
        if (later.has_value() && frame->first + frame->second == later->second.first
            && flacCrc16 (tail.data() + p, later->first - p) == 0)
            return later->second.first;
        later = std::make_pair (p, *frame);
    }
    return start == info.audioStart ? 0 : -1;
}

juce::String seconds2 (double s)
{
    return juce::String (s, 2) + " s";
}
} // namespace

juce::int64 framesPresent (const juce::File& file, const juce::AudioFormatReader& reader)
{
    const auto kind = reader.getFormatName();
    if (kind.startsWith ("WAV"))
        return wavFramesPresent (file, reader);
    if (kind.startsWith ("AIFF"))
        return aiffFramesPresent (file, reader);
    if (kind.startsWith ("FLAC"))
    {
        const auto present = flacFramesPresent (file);
        return present < 0 ? reader.lengthInSamples : std::min (present, reader.lengthInSamples);
    }
    return reader.lengthInSamples;
}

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

    auto reader = createReader (file);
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

    const auto present = framesPresent (file, *reader);
    if (present < reader->lengthInSamples)
        throw FileError ("is damaged: its data ends after " + seconds2 (static_cast<double> (present) / reader->sampleRate)
                         + " of the " + seconds2 (static_cast<double> (reader->lengthInSamples) / reader->sampleRate)
                         + " its header promises (" + juce::String (present) + " of "
                         + juce::String (reader->lengthInSamples) + " frames)");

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

void OutputFile::commit (bool replaceExisting, const std::function<void (const juce::File&)>& finish)
{
    writer.reset(); // finishes the header and closes the file
    if (finish)
        finish (temporary);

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
