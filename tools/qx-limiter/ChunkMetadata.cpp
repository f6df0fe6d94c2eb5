/*
 * Converts the descriptive data stored beside audio between raw bytes and plain structs:
 * broadcast, cue, label and marker chunks, and FLAC cue sheets. Parsing goes through a
 * bounds-checked reader, so a truncated field gives zeros and sets a flag instead of reading past
 * the end; building goes through a small writer that appends little-endian fields to a memory
 * block. Positions count frames at the file's sample rate, so they must be moved when the rate
 * changes, before they are written. The functions at the end add finished chunks or a cue sheet to
 * a file that already exists.
 */
#include "ChunkMetadata.h"

#include <FLAC/metadata.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace qx::cli
{

namespace
{
/** Strict UTF-8: every continuation byte 10xxxxxx, no overlong forms, no surrogates,
    nothing above U+10FFFF (JUCE's own check lets continuation bytes of any value pass). */
bool isStrictUtf8 (const unsigned char* bytes, size_t length)
{
    for (size_t i = 0; i < length;)
    {
        const unsigned b = bytes[i];
        if (b < 0x80)
        {
            ++i;
            continue;
        }
        // The lead byte sets the sequence length and, for some values, a narrower range for the
        // second byte, which is what rules out overlong forms, surrogates and values above
        // U+10FFFF. ED A0 80, for instance, would be the surrogate U+D800 and fails because A0 is
        // above 9F. Lead bytes C0 and C1 could only start overlong forms and fall through to the
        // rejection.
        size_t extra = 0;
        unsigned low = 0x80, high = 0xbf; // the second byte's range
        if (b >= 0xc2 && b <= 0xdf)
            extra = 1;
        else if (b >= 0xe0 && b <= 0xef)
        {
            extra = 2;
            low = b == 0xe0 ? 0xa0 : 0x80;
            high = b == 0xed ? 0x9f : 0xbf;
        }
        else if (b >= 0xf0 && b <= 0xf4)
        {
            extra = 3;
            low = b == 0xf0 ? 0x90 : 0x80;
            high = b == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return false;
        // The length test must come first: it guarantees that bytes[i + 1] exists.
        if (extra > length - i - 1 || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (size_t k = 2; k <= extra; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}
} // namespace

juce::String textFromBytes (const char* chars, size_t length)
{
    // JUCE's UTF-8 decoding trusts the bytes: a sequence cut off by the end of the field
    // would read past it. Invalid text is therefore never decoded as UTF-8.
    if (chars == nullptr || length == 0)
        return {}; // an empty block has no data to point at
    // Fields are often padded with zeros or lack a terminator when full, so the text ends at the
    // first zero or at length, whichever comes first.
    const auto n = ::strnlen (chars, length);
    if (isStrictUtf8 (reinterpret_cast<const unsigned char*> (chars), n))
        return juce::String::fromUTF8 (chars, static_cast<int> (n));
    // Fallback for text that isn't UTF-8: each byte becomes the character of the same number, as
    // in Latin-1, so E9 turns into é. No byte is dropped and nothing can fail.
    std::vector<juce::juce_wchar> wide;
    wide.reserve (n + 1);
    for (size_t i = 0; i < n; ++i)
        wide.push_back (static_cast<juce::juce_wchar> (static_cast<unsigned char> (chars[i])));
    // The string is built from a bare pointer and ends at this zero.
    wide.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (wide.data()));
}

namespace
{
// A file with more cue points than this is not a session's markers.
constexpr size_t kMostCuePoints = 65536;

constexpr size_t kBroadcastFixedSize = 602; // everything before the coding history

/** Reads fields from a byte range without ever reading past its end: a read beyond it
    gives zeros and marks the reader as short. */
class Bytes
{
public:
    Bytes (const void* d, size_t n) : data (static_cast<const std::uint8_t*> (d)), size (n) {}

    // Can't wrap around, since pos never exceeds size.
    bool has (size_t n) const noexcept { return n <= size - pos; }
    size_t left() const noexcept { return size - pos; }
    size_t position() const noexcept { return pos; }
    bool isShort() const noexcept { return tooShort; }

    std::uint64_t le (int bytes) { return number (bytes, false); }
    std::uint64_t be (int bytes) { return number (bytes, true); }

    /** A fixed-length text field, cut at its first zero. */
    juce::String text (size_t length)
    {
        // Takes what is there if the field is cut off; skip() is still given the full length, so
        // the reader gets marked as short.
        const auto n = std::min (length, left());
        const auto* chars = reinterpret_cast<const char*> (data + pos);
        auto s = textFromBytes (chars, n);
        skip (length);
        return s;
    }

    // On a short read the rest of out keeps the values it had.
    void copy (std::uint8_t* out, size_t length)
    {
        const auto n = std::min (length, left());
        std::memcpy (out, data + pos, n);
        skip (length);
    }

    void skip (size_t n)
    {
        // Has to be worked out before pos moves, as has() depends on it.
        tooShort = tooShort || ! has (n);
        pos += std::min (n, left());
    }

private:
    // Borrowed, not copied: the caller's memory must outlive the reader.
    const std::uint8_t* data;
    size_t size, pos = 0;
    // Once set it stays set, so a parser can read a whole record and check once afterwards.
    bool tooShort = false;

    std::uint64_t number (int bytes, bool bigEndian)
    {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
        {
            // Past the end the byte counts as 0 and pos stays where it is. For the bytes 01 02,
            // big-endian gives 0x0102 and little-endian 0x0201.
            const std::uint64_t b = has (1) ? data[pos++] : (tooShort = true, 0u);
            v = bigEndian ? (v << 8 | b) : (v | b << (8 * i));
        }
        return v;
    }
};

class Writer
{
public:
    juce::MemoryBlock block;

    // Lowest byte first; bits above the given number of bytes are dropped, so callers limit the
    // value beforehand.
    void le (std::uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
        {
            const auto b = static_cast<std::uint8_t> (v >> (8 * i));
            block.append (&b, 1);
        }
    }

    /** Text in a fixed-length field, cut to fit and padded with zeros. */
    void text (const juce::String& s, size_t length)
    {
        // The length counts UTF-8 bytes, not characters. A text that fills the field gets no
        // terminating zero, which textFromBytes() allows for when reading.
        const auto* utf8 = s.toRawUTF8();
        const auto n = std::min (length, std::strlen (utf8));
        block.append (utf8, n);
        zeros (length - n);
    }

    void zeros (size_t n)
    {
        const auto at = block.getSize();
        // The second argument makes JUCE clear the added bytes, which would otherwise be
        // undefined.
        block.setSize (at + n, true);
    }
};

// Keeps an out-of-range value at the limit instead of letting it wrap: 40000 becomes 32767, where
// a plain cast would give -25536.
std::int16_t clampHundredths (int v)
{
    return static_cast<std::int16_t> (std::clamp (v, -32768, 32767));
}
} // namespace

std::optional<Broadcast> parseBroadcast (const void* data, size_t size)
{
    // The shortest chunk accepted has 602 - 190 = 412 bytes; the 190 left out are the 10 of
    // loudness and the 180 reserved ones that broadcastChunk() writes as zeros.
    if (size < kBroadcastFixedSize - 190) // older versions end after the UMID's place
        return std::nullopt;
    Bytes in (data, size);
    Broadcast b;
    b.description = in.text (256);
    b.originator = in.text (32);
    b.originatorReference = in.text (32);
    b.date = in.text (10);
    b.time = in.text (8);
    // A 64-bit count stored as two 32-bit halves, low half first. They are read in separate
    // statements to fix their order.
    b.timeReference = in.le (4);
    b.timeReference |= in.le (4) << 32;
    b.version = static_cast<int> (in.le (2));
    in.copy (b.umid.data(), b.umid.size());
    // Before version 2 these bytes are not loudness values, and a 412-byte chunk ends before them
    // whatever version it states.
    if (b.version >= 2 && in.has (10))
    {
        Broadcast::Loudness l;
        for (auto* field : { &l.value, &l.range, &l.maxTruePeak, &l.maxMomentary, &l.maxShortTerm })
            *field = static_cast<std::int16_t> (in.le (2));
        b.loudness = l;
    }
    // Read from its fixed offset rather than from the reader's position, which has not passed the
    // reserved bytes.
    if (size > kBroadcastFixedSize)
        b.codingHistory = textFromBytes (static_cast<const char*> (data) + kBroadcastFixedSize, size - kBroadcastFixedSize);
    return b;
}

juce::MemoryBlock broadcastChunk (const Broadcast& b)
{
    Writer out;
    out.text (b.description, 256);
    out.text (b.originator, 32);
    out.text (b.originatorReference, 32);
    out.text (b.date, 10);
    out.text (b.time, 8);
    out.le (b.timeReference & 0xFFFFFFFFu, 4);
    out.le (b.timeReference >> 32, 4);
    // Raised to 2 when there is loudness, since parseBroadcast() ignores the fields in a lower
    // version.
    out.le (static_cast<std::uint64_t> (b.loudness.has_value() ? std::max (2, b.version) : b.version), 2);
    out.block.append (b.umid.data(), b.umid.size());
    const auto l = b.loudness.value_or (Broadcast::Loudness {});
    for (const int field : { l.value, l.range, l.maxTruePeak, l.maxMomentary, l.maxShortTerm })
        out.le (static_cast<std::uint16_t> (clampHundredths (field)), 2);
    // Fills the reserved bytes so that the coding history starts at byte 602, where
    // parseBroadcast() looks for it.
    out.zeros (180);
    out.block.append (b.codingHistory.toRawUTF8(), b.codingHistory.getNumBytesAsUTF8());
    return out.block;
}

std::vector<CuePoint> parseCuePoints (const void* data, size_t size)
{
    Bytes in (data, size);
    // The stated count is not believed beyond the 24-byte records that fit in the rest of the
    // chunk. The braces matter: they evaluate from left to right, so the count is read before the
    // remaining bytes are measured.
    const auto count = std::min<size_t> ({ in.le (4), in.left() / 24, kMostCuePoints });
    std::vector<CuePoint> cues;
    for (size_t i = 0; i < count; ++i)
    {
        CuePoint c;
        c.id = static_cast<std::uint32_t> (in.le (4));
        in.skip (4 + 4 + 4 + 4); // play order position, data chunk id, chunk start, block start
        c.position = static_cast<juce::int64> (in.le (4));
        cues.push_back (c);
    }
    return cues;
}

// Adds texts to cues that are already parsed, matching them by id; a text for an unknown id is
// ignored. If the same kind of text occurs twice for one cue, the last one stays.
void parseLabels (const void* data, size_t size, std::vector<CuePoint>& cues)
{
    std::unordered_map<std::uint32_t, size_t> byId;
    // emplace() keeps the first entry, so of cues sharing an id only the first gets the texts.
    for (size_t i = 0; i < cues.size(); ++i)
        byId.emplace (cues[i].id, i);
    Bytes in (data, size);
    while (in.left() >= 8)
    {
        char id[4] {};
        for (auto& c : id)
            c = static_cast<char> (in.le (1));
        const auto length = static_cast<size_t> (in.le (4));
        const auto start = in.position();
        // Anything shorter than the 4-byte cue id can't be a text entry and is stepped over like
        // the other types.
        if (length >= 4 && (std::memcmp (id, "labl", 4) == 0 || std::memcmp (id, "note", 4) == 0))
        {
            const auto cueId = static_cast<std::uint32_t> (in.le (4));
            const auto text = in.text (length - 4).trim();
            if (const auto found = byId.find (cueId); found != byId.end())
                (id[0] == 'l' ? cues[found->second].label : cues[found->second].note) = text;
        }
        // Entries start at even offsets, so an odd length is followed by a padding byte that the
        // length doesn't count: length 11 takes up 12 bytes. Working from the start skips whatever
        // the branch above left unread.
        const auto end = start + length + (length & 1); // each round moves on by 8 bytes at least
        if (end > in.position())
            in.skip (end - in.position());
    }
}

juce::MemoryBlock cueChunk (const std::vector<CuePoint>& cues)
{
    Writer out;
    out.le (cues.size(), 4);
    for (const auto& c : cues)
    {
        // The field has 32 unsigned bits: negative positions become 0 and larger ones stay at the
        // maximum.
        const auto position = static_cast<std::uint64_t> (std::clamp<juce::int64> (c.position, 0, 0xFFFFFFFF));
        out.le (c.id, 4);
        out.le (position, 4);
        out.block.append ("data", 4);
        out.le (0, 4);
        out.le (0, 4);
        out.le (position, 4);
    }
    return out.block;
}

// Gives the texts in the layout parseLabels() reads, after the list type "adtl". Only non-empty
// texts get an entry, and without any the block comes back empty.
juce::MemoryBlock labelListChunk (const std::vector<CuePoint>& cues)
{
    Writer out;
    out.block.append ("adtl", 4);
    for (const auto& c : cues)
        for (const auto& [id, text] : { std::pair { "labl", &c.label }, std::pair { "note", &c.note } })
            if (text->isNotEmpty())
            {
                // Counts the cue id, the text and its terminating zero, but not the padding: a
                // 6-byte label gives 4 + 6 + 1 = 11, followed by one zero.
                const auto length = 4 + text->getNumBytesAsUTF8() + 1;
                out.block.append (id, 4);
                out.le (length, 4);
                out.le (c.id, 4);
                out.block.append (text->toRawUTF8(), text->getNumBytesAsUTF8() + 1);
                out.zeros (length & 1);
            }
    if (out.block.getSize() == 4)
        out.block.reset();
    return out.block;
}

std::vector<CuePoint> parseMarkers (const void* data, size_t size)
{
    Bytes in (data, size);
    // A marker takes at least 8 bytes: 2 for the id, 4 for the position and 2 for an empty name
    // with its padding.
    const auto count = std::min<size_t> (in.be (2), in.left() / 8);
    std::vector<CuePoint> markers;
    for (size_t i = 0; i < count && ! in.isShort(); ++i)
    {
        CuePoint m;
        m.id = static_cast<std::uint32_t> (in.be (2));
        m.position = static_cast<juce::int64> (in.be (4));
        const auto length = static_cast<size_t> (in.be (1));
        m.label = in.text (length).trim();
        // A 4-byte name and its count make 5 bytes, so one more is skipped; with 5 bytes of text
        // nothing is.
        in.skip ((length + 1) & 1); // the count and the text fill an even number of bytes
        // A marker cut off by the end is dropped, while the whole ones before it are kept.
        if (! in.isShort())
            markers.push_back (m);
    }
    return markers;
}

// Unlike parseMarkers(), this is all or nothing: a sheet that ends early or has no tracks gives
// nullopt.
std::optional<CueSheet> parseCueSheet (const void* data, size_t size)
{
    Bytes in (data, size);
    CueSheet sheet;
    sheet.catalog = in.text (128).trim();
    sheet.leadIn = in.be (8);
    sheet.isCd = (in.be (1) & 0x80) != 0;
    in.skip (258);
    // Track and index counts are single bytes, so the loops are limited to 255 rounds each even if
    // the data lies; they also stop as soon as the reader is short.
    const auto tracks = static_cast<size_t> (in.be (1));
    for (size_t t = 0; t < tracks && ! in.isShort(); ++t)
    {
        CueSheet::Track track;
        track.offset = in.be (8);
        track.number = static_cast<int> (in.be (1));
        track.isrc = in.text (12).trim();
        const auto flags = in.be (1);
        // The top bit marks a track that is not audio, hence the inverted test.
        track.audio = (flags & 0x80) == 0;
        track.preEmphasis = (flags & 0x40) != 0;
        in.skip (13);
        const auto indices = static_cast<size_t> (in.be (1));
        for (size_t i = 0; i < indices && ! in.isShort(); ++i)
        {
            CueSheet::Index index;
            index.offset = in.be (8);
            index.number = static_cast<int> (in.be (1));
            in.skip (3);
            track.indices.push_back (index);
        }
        sheet.tracks.push_back (std::move (track));
    }
    if (in.isShort() || sheet.tracks.empty())
        return std::nullopt;
    return sheet;
}

std::vector<CuePoint> cuePointsOf (const CueSheet& sheet)
{
    std::vector<CuePoint> points;
    for (const auto& track : sheet.tracks)
    {
        if (track.number == 170 || track.number == 255)
            continue; // the lead-out: the end of the audio
        for (const auto& index : track.indices)
        {
            CuePoint p;
            // Numbered from 1 across all tracks, so ids are unique and labels can be matched to
            // them.
            p.id = static_cast<std::uint32_t> (points.size() + 1);
            // An index offset counts from its track's start, while a cue position counts from the
            // start of the audio.
            p.position = static_cast<juce::int64> (track.offset + index.offset);
            // Index 1 is where the track proper begins and gets the plain name "Track 02"; other
            // indices are spelled out, as in "Track 02 index 00".
            p.label = "Track " + juce::String (track.number).paddedLeft ('0', 2)
                    + (index.number == 1 ? juce::String() : " index " + juce::String (index.number).paddedLeft ('0', 2));
            points.push_back (p);
        }
    }
    return points;
}

juce::int64 positionAtRate (juce::int64 position, double fromRate, double toRate)
{
    // An unknown source rate, given as 0 or less, leaves the position alone and avoids a division
    // by zero.
    if (fromRate <= 0.0 || fromRate == toRate)
        return position;
    // Rounds to the nearest frame: 88200 at 44.1 kHz becomes 96000 at 48 kHz.
    return static_cast<juce::int64> (std::llround (static_cast<double> (position) * toRate / fromRate));
}

void moveToRate (std::vector<CuePoint>& cues, double fromRate, double toRate)
{
    for (auto& c : cues)
        c.position = positionAtRate (c.position, fromRate, toRate);
}

void moveToRate (CueSheet& sheet, double fromRate, double toRate)
{
    if (fromRate == toRate)
        return;
    for (auto& track : sheet.tracks)
    {
        // Index offsets count from the track's start: move the absolute positions.
        const auto start = positionAtRate (static_cast<juce::int64> (track.offset), fromRate, toRate);
        // Rounding start and index separately could put the index one frame off. From 48 to 44.1
        // kHz, a track at 4 with an index at 4 starts at 4 (3.675), and the absolute 8 becomes 7
        // (7.35), so 3 is stored; scaling the offset alone would give 4 and end at 8.
        for (auto& index : track.indices)
            index.offset = static_cast<std::uint64_t> (positionAtRate (static_cast<juce::int64> (track.offset + index.offset), fromRate, toRate) - start);
        // Replaced only after the indices are done, since they need the old offset.
        track.offset = static_cast<std::uint64_t> (start);
    }
    // A CD's positions are at 44.1 kHz, on 588-frame sectors, and only a CD has a lead-in.
    sheet.isCd = sheet.isCd && toRate == 44100.0;
    sheet.leadIn = sheet.isCd ? static_cast<std::uint64_t> (positionAtRate (static_cast<juce::int64> (sheet.leadIn), fromRate, toRate)) : 0;
}

bool appendWavChunks (const juce::File& file, const std::vector<std::pair<juce::String, juce::MemoryBlock>>& chunks)
{
    juce::MemoryBlock tail;
    // The whole tail is built in memory first, so its size is known before the file is touched.
    // Each id must be four characters long, as exactly 4 bytes are copied from it.
    for (const auto& [id, body] : chunks)
    {
        Writer out;
        out.block.append (id.toRawUTF8(), 4);
        out.le (body.getSize(), 4);
        out.block.append (body.getData(), body.getSize());
        // The padding byte after an odd body is not part of the size written above.
        out.zeros (body.getSize() & 1);
        tail.append (out.block.getData(), out.block.getSize());
    }

    const auto size = file.getSize();
    std::uint8_t head[12] {};
    {
        juce::FileInputStream in (file);
        if (in.failedToOpen() || in.read (head, 12) != 12)
            return false;
    }
    // New chunks must start at an even offset. The RIFF size leaves out its own 8-byte header and
    // has 32 bits, so a result that would not fit is refused before anything is written.
    const auto end = size + (size & 1);
    if (std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 8, "WAVE", 4) != 0
        || end + static_cast<juce::int64> (tail.getSize()) - 8 > 0xFFFFFFFFll)
        return false;

    juce::FileOutputStream out (file); // at the end
    if (! out.openedOk())
        return false;
    if ((size & 1) != 0)
        out.writeByte (0);
    out.write (tail.getData(), tail.getSize());
    Writer riffSize;
    // A file of 1001 bytes with a 20-byte tail is padded to 1002, and the size written is 1002 +
    // 20 - 8 = 1014.
    riffSize.le (static_cast<std::uint64_t> (end + static_cast<juce::int64> (tail.getSize()) - 8), 4);
    out.flush();
    return out.setPosition (4) && out.write (riffSize.block.getData(), 4) && (out.flush(), out.getStatus().wasOk());
}

// Returns an empty string on success and otherwise the reason. The block belongs to this function
// until the chain accepts it, so each earlier way out has to delete it.
juce::String addFlacCueSheet (const juce::File& file, const CueSheet& sheet)
{
    auto* block = FLAC__metadata_object_new (FLAC__METADATA_TYPE_CUESHEET);
    if (block == nullptr)
        return "out of memory";
    auto& cs = block->data.cue_sheet;
    std::strncpy (cs.media_catalog_number, sheet.catalog.toRawUTF8(), sizeof (cs.media_catalog_number) - 1);
    cs.lead_in = sheet.leadIn;
    cs.is_cd = sheet.isCd;
    // The resize calls allocate the arrays, so they must succeed before tracks or indices are
    // filled in; ok stops both loops at the first failure.
    bool ok = FLAC__metadata_object_cuesheet_resize_tracks (block, static_cast<unsigned> (sheet.tracks.size()));
    for (size_t t = 0; ok && t < sheet.tracks.size(); ++t)
    {
        const auto& from = sheet.tracks[t];
        auto& track = cs.tracks[t];
        track.offset = from.offset;
        track.number = static_cast<FLAC__byte> (from.number);
        std::strncpy (track.isrc, from.isrc.toRawUTF8(), sizeof (track.isrc) - 1);
        track.type = from.audio ? 0 : 1;
        track.pre_emphasis = from.preEmphasis ? 1 : 0;
        ok = FLAC__metadata_object_cuesheet_track_resize_indices (block, static_cast<unsigned> (t), static_cast<unsigned> (from.indices.size()));
        for (size_t i = 0; ok && i < from.indices.size(); ++i)
        {
            track.indices[i].offset = from.indices[i].offset;
            track.indices[i].number = static_cast<FLAC__byte> (from.indices[i].number);
        }
    }

    const char* violation = nullptr;
    // Checked against the stricter CD rules only if the sheet says it is a CD. A violation text
    // tells an invalid sheet from a failed allocation, which leaves it null.
    if (! ok || ! FLAC__metadata_object_cuesheet_is_legal (block, cs.is_cd, &violation))
    {
        FLAC__metadata_object_delete (block);
        return violation != nullptr ? juce::String ("the cue sheet is not valid: ") + violation : juce::String ("out of memory");
    }

    auto* chain = FLAC__metadata_chain_new();
    auto* it = FLAC__metadata_iterator_new();
    juce::String error;
    if (chain == nullptr || it == nullptr || ! FLAC__metadata_chain_read (chain, file.getFullPathName().toRawUTF8()))
    {
        error = "the rendered file could not be read for its cue sheet";
        FLAC__metadata_object_delete (block);
    }
    else
    {
        FLAC__metadata_iterator_init (it, chain); // at STREAMINFO, which comes first
        // On success the chain owns the block and frees it with itself; on failure the block is
        // still ours to delete.
        if (! FLAC__metadata_iterator_insert_block_after (it, block))
        {
            FLAC__metadata_object_delete (block);
            error = "the cue sheet could not be added";
        }
        else if (FLAC__metadata_chain_sort_padding (chain), ! FLAC__metadata_chain_write (chain, true, false))
        {
            error = juce::String ("the cue sheet could not be written: ") + FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status (chain)];
        }
    }
    // Either may be null if only one of the two allocations failed.
    if (it != nullptr)
        FLAC__metadata_iterator_delete (it);
    if (chain != nullptr)
        FLAC__metadata_chain_delete (chain);
    return error;
}

} // namespace qx::cli
