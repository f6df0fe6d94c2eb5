/*
 * Carries names, notes, pictures and markers from an input file to its rendered output, and adds
 * the output's loudness when it was measured. readMetadata() chooses readers by file extension:
 * TagLib supplies text fields and pictures, then a walk over the raw chunks or blocks collects the
 * rest into the same Metadata, where the first value of a field wins. writeMetadata() works on a
 * copy, drops stale loudness, saves the tags through TagLib and after that adds the WAV chunks or
 * the FLAC cue sheet. Losses the code recognises are gathered as text in notCarried.
 */
#include "Metadata.h"

#include "AudioFiles.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx::cli
{

namespace
{
// A text chunk longer than this is not a name or a note: read no more of it.
constexpr int kLongestText = 1 << 16;

// A bext, iXML, cue or label chunk, or a cue sheet, larger than this is not kept: real
// ones are kilobytes (65536 cue points take 1.5 MiB).
constexpr juce::int64 kLargestChunk = 4 << 20;

// RIFF INFO fields and the common names they stand for. ISRC in INFO is the "source",
// not a recording code, and is left as it is.
constexpr std::pair<const char*, const char*> kInfoFields[] = {
    { "INAM", "TITLE" },     { "IART", "ARTIST" },      { "IPRD", "ALBUM" },       { "ICMT", "COMMENT" },
    { "IGNR", "GENRE" },     { "ICRD", "DATE" },        { "IPRT", "TRACKNUMBER" }, { "ITRK", "TRACKNUMBER" },
    { "ICOP", "COPYRIGHT" }, { "IENG", "ENGINEER" },    { "ISFT", "ENCODEDBY" },   { "ISBJ", "SUBTITLE" },
    { "ILNG", "LANGUAGE" },  { "ICMS", "COMMISSIONED" }, { "IKEY", "KEYWORDS" },
};

juce::String fromTagLib (const TagLib::String& s)
{
    // `true` asks TagLib for UTF-8 instead of Latin-1, so characters outside Latin-1 survive.
    return juce::String::fromUTF8 (s.toCString (true));
}

TagLib::String toTagLib (const juce::String& s)
{
    return TagLib::String (s.toRawUTF8(), TagLib::String::UTF8);
}

juce::StringArray fromTagLib (const TagLib::StringList& list)
{
    juce::StringArray values;
    for (const auto& s : list)
        values.add (fromTagLib (s));
    return values;
}

// Metadata::add() ignores a name that is already there, so the order in which the readers run
// decides which source supplies a field.
void addProperties (Metadata& m, const TagLib::PropertyMap& properties)
{
    for (const auto& [key, values] : properties)
        m.add (fromTagLib (key), fromTagLib (values));
}

void addId3Pictures (Metadata& m, TagLib::ID3v2::Tag& tag)
{
    // The list holds base-class pointers, hence the cast. The picture bytes are copied because the
    // frames belong to the TagLib file, which is gone once reading ends.
    for (auto* frame : tag.frameList ("APIC"))
        if (auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*> (frame))
        {
            Metadata::Picture p;
            p.data.append (apic->picture().data(), apic->picture().size());
            p.mimeType = fromTagLib (apic->mimeType());
            p.description = fromTagLib (apic->description());
            p.type = static_cast<int> (apic->type());
            m.pictures.push_back (std::move (p));
        }
}

/** The ID3 tag's text fields and pictures; frames that map to neither are named. */
void readId3 (Metadata& m, TagLib::ID3v2::Tag& tag)
{
    const auto properties = tag.properties();
    addProperties (m, properties);
    addId3Pictures (m, tag);
    // APIC frames are skipped here because addId3Pictures() has just taken them. The prefix is
    // compared, not the whole entry, as an entry can hold more than the frame ID.
    for (const auto& item : properties.unsupportedData())
        if (! item.startsWith ("APIC"))
            m.notCarried.add ("ID3 frame " + fromTagLib (item) + ": not a text field");
}

/** CC-XXX-YY-NNNNN, with or without the hyphens. */
bool looksLikeIsrc (const juce::String& text)
{
    // Without hyphens the code has two letters, three letters or digits, then seven digits:
    // "GB-ABC-24-00001" becomes "GBABC2400001", 12 characters. Lower-case letters do not pass.
    const auto code = text.removeCharacters ("-").trim();
    return code.length() == 12 && code.substring (0, 5).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
        && code.substring (0, 2).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ") && code.substring (5).containsOnly ("0123456789");
}

//==============================================================================
std::uint32_t le32 (const std::uint8_t* p)
{
    // RIFF stores sizes with the low byte first. Putting the number together from bytes works on
    // any machine and at any alignment, and the casts widen each byte before the shift, so a top
    // byte of 0x80 or more cannot overflow a signed int.
    return static_cast<std::uint32_t> (p[3]) << 24 | static_cast<std::uint32_t> (p[2]) << 16 | static_cast<std::uint32_t> (p[1]) << 8 | p[0];
}

// The same for AIFF, which stores the high byte first.
std::uint32_t be32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[0]) << 24 | static_cast<std::uint32_t> (p[1]) << 16 | static_cast<std::uint32_t> (p[2]) << 8 | p[3];
}

juce::String idText (const std::uint8_t* p)
{
    // Bytes outside printable ASCII become '?', so the result has four characters even for a
    // damaged ID. Trailing spaces stay, which is why callers compare with "cue " and "(c) ".
    juce::String s;
    for (int i = 0; i < 4; ++i)
        s += juce::String::charToString (p[i] >= 0x20 && p[i] < 0x7F ? static_cast<juce::juce_wchar> (p[i]) : '?');
    return s;
}

/** Up to kLongestText bytes of text at `position`, as much as the file holds, cut at
    the first zero. */
juce::String readText (juce::InputStream& in, juce::int64 position, juce::int64 length)
{
    // The length comes from the file and may be wrong: it is cut to what lies between `position`
    // and the end, then to the range 0 to 65536. A position past the end gives 0.
    const auto n = static_cast<int> (std::clamp<juce::int64> (std::min (length, in.getTotalLength() - position), 0, kLongestText));
    juce::MemoryBlock block (static_cast<size_t> (n), true);
    in.setPosition (position);
    // A failed read returns a negative count, which becomes an empty text here.
    const int got = std::max (0, in.read (block.getData(), n));
    const auto* chars = static_cast<const char*> (block.getData());
    return textFromBytes (chars, static_cast<size_t> (got)).trim();
}

/** The body of the chunk at `position`, as much of it as the file holds; empty when it
    claims more than `most` bytes. */
juce::MemoryBlock readBody (juce::InputStream& in, juce::int64 position, juce::int64 length, juce::int64 most)
{
    // `n` is what the file can really supply, while the limit is tested against the claimed
    // length. A chunk that claims 5 MiB is therefore refused even when the file ends after 1 KiB.
    // A negative length also gives an empty block, which the LIST case in readWavChunks() relies
    // on when a chunk is shorter than its 4-byte type.
    const auto n = std::min (length, in.getTotalLength() - position);
    if (n <= 0 || length > most)
        return {};
    juce::MemoryBlock block (static_cast<size_t> (n), true);
    in.setPosition (position);
    // Shrinks the block to the bytes that arrived, so a short read does not leave zeros that a
    // parser would take for data.
    block.setSize (static_cast<size_t> (std::max (0, in.read (block.getData(), static_cast<int> (n)))));
    return block;
}

juce::String mib (juce::int64 bytes)
{
    return juce::String (static_cast<double> (bytes) / (1 << 20), 1) + " MiB";
}

/** The WAV's chunks that TagLib does not read: bext, iXML, cue points and their labels;
    the others named as not carried. */
void readWavChunks (Metadata& m, juce::InputStream& in)
{
    std::uint8_t head[12] {};
    in.setPosition (0);
    // Only bytes 8 to 11 are compared, so a RIFF variant with another first word, such as RF64,
    // gets through as well.
    if (in.read (head, 12) != 12 || std::memcmp (head + 8, "WAVE", 4) != 0)
        return;
    const auto size = in.getTotalLength();
    // Filled during the walk and parsed after it, once the cue points they refer to are known.
    std::vector<juce::MemoryBlock> labels;
    for (juce::int64 pos = 12; pos + 8 <= size;)
    {
        std::uint8_t chunk[12] {};
        in.setPosition (pos);
        // Twelve bytes cover the 8-byte chunk header and the type that follows it in a LIST. The
        // last chunk of a file may yield only 8 to 11, which is enough for the other kinds; the
        // LIST case asks for all 12.
        const int got = in.read (chunk, 12);
        if (got < 8)
            break;
        const auto id = idText (chunk);
        const auto length = static_cast<juce::int64> (le32 (chunk + 4));
        // Reads the body only when a case below calls it, so the audio data is stepped over and
        // never loaded.
        const auto body = [&] (juce::int64 most)
        {
            auto block = readBody (in, pos + 8, length, most);
            // An empty block can also mean an empty or cut-off chunk, so the size is tested again
            // before the note blames it.
            if (block.isEmpty() && length > most)
                m.notCarried.add (id.trim() + " chunk: larger than " + mib (most) + " (" + mib (length) + ")");
            return block;
        };
        // A repeated chunk is not allowed to replace one already taken: a second bext is parsed
        // only while the first has given no result. The iXML and cue cases follow the same rule.
        if (id == "bext" && ! m.broadcast.has_value())
        {
            const auto block = body (kLargestChunk);
            m.broadcast = parseBroadcast (block.getData(), block.getSize());
        }
        else if (id == "iXML" && m.ixml.isEmpty())
            m.ixml = body (kLargestChunk);
        else if (id == "cue " && m.cues.empty())
        {
            const auto block = body (kLargestChunk);
            m.cues = parseCuePoints (block.getData(), block.getSize());
        }
        else if (id == "LIST" && got == 12 && std::memcmp (chunk + 8, "adtl", 4) == 0)
            labels.push_back (readBody (in, pos + 12, length - 4, kLargestChunk));
        else if (id == "axml")
            m.notCarried.add ("axml chunk");
        else if (id == "smpl" || id == "inst" || id == "acid")
            m.notCarried.add (id + " chunk (sampler and loop settings)");
        // RIFF pads an odd body with one byte that the length does not count: a 5-byte body at 12
        // puts the next chunk at 12 + 8 + 5 + 1 = 26. The step is at least 8, so even zero lengths
        // cannot stall the loop, and 64-bit positions hold lengths near 4 GiB.
        pos += 8 + length + (length & 1);
    }
    // Labels name cue points wherever they stand in the file.
    for (const auto& block : labels)
        parseLabels (block.getData(), block.getSize(), m.cues);
}

/** The AIFF's text chunks as fields, and its markers and comments named as not carried. */
void readAiffChunks (Metadata& m, juce::InputStream& in)
{
    // The "FORM" test leaves out bytes 8 to 11, so AIFF and AIFC are both read.
    std::uint8_t head[12] {};
    in.setPosition (0);
    if (in.read (head, 12) != 12 || std::memcmp (head, "FORM", 4) != 0)
        return;
    const auto size = in.getTotalLength();
    for (juce::int64 pos = 12; pos + 8 <= size;)
    {
        std::uint8_t chunk[8] {};
        in.setPosition (pos);
        if (in.read (chunk, 8) != 8)
            break;
        const auto id = idText (chunk);
        const auto length = static_cast<juce::int64> (be32 (chunk + 4));
        // Runs only in the cases that want text. It moves the stream, which does no harm because
        // each turn of the loop sets the position itself.
        const auto text = [&] { return readText (in, pos + 8, length); };
        // The ID3 tag has been read before this walk, so a text chunk fills a field only where ID3
        // had none. Of several ANNO chunks, the first with any text is kept.
        if (id == "NAME")
            m.add ("TITLE", { text() });
        else if (id == "AUTH")
            m.add ("ARTIST", { text() });
        else if (id == "ANNO")
            m.add ("COMMENT", { text() });
        else if (id == "(c) ")
            m.add ("COPYRIGHT", { text() });
        else if (id == "MARK" && m.cues.empty())
        {
            // Markers end up in the same list as a WAV's cue points, so the writers need not know
            // which format they came from.
            const auto block = readBody (in, pos + 8, length, kLargestChunk);
            m.cues = parseMarkers (block.getData(), block.getSize());
        }
        else if (id == "COMT")
            m.notCarried.add ("COMT chunk (timed comments)");
        // AIFF pads odd bodies to an even length just as RIFF does.
        pos += 8 + length + (length & 1);
    }
}

/** The FLAC's metadata blocks that TagLib does not read: the cue sheet, and the others
    named as not carried. */
void readFlacBlocks (Metadata& m, juce::InputStream& in)
{
    std::uint8_t magic[4] {};
    in.setPosition (0);
    if (in.read (magic, 4) != 4 || std::memcmp (magic, "fLaC", 4) != 0)
        return;
    // The first metadata block follows directly after the four magic bytes.
    juce::int64 pos = 4;
    for (bool last = false; ! last && pos + 4 <= in.getTotalLength();)
    {
        std::uint8_t block[4] {};
        in.setPosition (pos);
        if (in.read (block, 4) != 4)
            break;
        // The first byte holds two things: the top bit marks the last metadata block and the other
        // seven give the type. 0x85, for example, is a cue sheet (type 5) that ends the list.
        // Stopping there keeps the walk out of the audio frames.
        last = (block[0] & 0x80) != 0;
        const int type = block[0] & 0x7F;
        // The length has 24 bits, high byte first, so it stays below 16 MiB and fits an int while
        // it is being put together.
        const juce::int64 length = block[1] << 16 | block[2] << 8 | block[3];
        if (type == 5 && ! m.cueSheet.has_value())
        {
            const auto body = readBody (in, pos + 4, length, kLargestChunk);
            m.cueSheet = parseCueSheet (body.getData(), body.getSize());
            if (! m.cueSheet.has_value())
                m.notCarried.add ("FLAC cue sheet: damaged");
        }
        else if (type == 2)
            m.notCarried.add ("FLAC application block");
        // FLAC blocks have a 4-byte header and no padding byte.
        pos += 4 + length;
    }
}
/** TagLib names the WAV's ID3 chunk "ID3 "; readers such as exiftool look only for
    "id3 ", the name most tools write, and TagLib reads both. */
void nameId3ChunkInLowerCase (const juce::File& file)
{
    // -1 stands for "not found"; the loop ends at the first match.
    juce::int64 position = -1;
    {
        // The inner scope closes this stream before the same file is opened for writing below.
        juce::FileInputStream in (file);
        const auto size = in.getTotalLength();
        for (juce::int64 pos = 12; pos + 8 <= size && position < 0;)
        {
            std::uint8_t chunk[8] {};
            in.setPosition (pos);
            if (in.read (chunk, 8) != 8)
                break;
            if (std::memcmp (chunk, "ID3 ", 4) == 0)
                position = pos;
            const auto length = static_cast<juce::int64> (le32 (chunk + 4));
            pos += 8 + length + (length & 1);
        }
    }
    if (position < 0)
        return;
    juce::FileOutputStream out (file);
    // juce::FileOutputStream keeps an existing file's content and starts at its end, so the
    // position has to be set first. Four bytes replace four bytes, so no chunk moves and the sizes
    // in the file stay right. If the file cannot be opened here, the tag simply keeps its
    // upper-case name.
    if (out.openedOk() && out.setPosition (position))
        out.write ("id3 ", 4);
}
/** The text fields and pictures, through TagLib; returns what could not be written. */
juce::StringArray writeTags (const Metadata& m, const juce::File& file, FileFormat format)
{
    // Fields that the format refuses are collected here and do not stop the writing. A file that
    // cannot be opened or saved throws instead.
    juce::StringArray notWritten;

    TagLib::PropertyMap properties;
    for (const auto& [name, values] : m.fields)
    {
        // Several values of one field stay separate entries; they are joined only for INFO,
        // further down.
        TagLib::StringList list;
        for (const auto& v : values)
            list.append (toTagLib (v));
        properties.insert (toTagLib (name), list);
    }

    const auto path = file.getFullPathName();
    bool saved = false;
    if (format == FileFormat::wav)
    {
        // `false` tells TagLib not to analyse the audio properties, which tagging does not need.
        TagLib::RIFF::WAV::File f (path.toRawUTF8(), false);
        if (! f.isValid())
            throw FileError ("the rendered file could not be opened for its tags");

        // A Vorbis comment's DESCRIPTION is the note others call a comment (ffmpeg writes
        // a comment there): in ID3 and INFO it is one, unless the input has both.
        const auto* comment = m.field ("COMMENT") != nullptr ? m.field ("COMMENT") : m.field ("DESCRIPTION");
        if (! properties.contains ("COMMENT") && properties.contains ("DESCRIPTION"))
        {
            // Only the property map is renamed. `m` keeps its DESCRIPTION, and `comment` points to
            // that entry for the INFO field.
            properties.insert ("COMMENT", properties["DESCRIPTION"]);
            properties.erase ("DESCRIPTION");
        }

        // ID3 holds every field; INFO the ones it has a place for, for readers of INFO only.
        for (const auto& [key, values] : f.ID3v2Tag()->setProperties (properties))
            notWritten.add (fromTagLib (key) + ": ID3 has no place for it");
        // INFO holds one text per field, so the values "A" and "B" are written as "A; B". A name
        // can fill more than one field: TRACKNUMBER goes to both IPRT and ITRK. An INFO field that
        // already has text is left alone.
        for (const auto& [id, name] : kInfoFields)
            if (const auto* values = juce::String (name) == "COMMENT" ? comment : m.field (name);
                values != nullptr && f.InfoTag()->fieldText (id).isEmpty())
                f.InfoTag()->setFieldText (id, toTagLib (values->joinIntoString ("; ")));

        for (const auto& p : m.pictures)
        {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
            frame->setPicture (TagLib::ByteVector (static_cast<const char*> (p.data.getData()), static_cast<unsigned int> (p.data.getSize())));
            frame->setMimeType (toTagLib (p.mimeType));
            frame->setDescription (toTagLib (p.description));
            frame->setType (static_cast<TagLib::ID3v2::AttachedPictureFrame::Type> (p.type));
            // The tag takes ownership of the frame, so it must not be deleted here.
            f.ID3v2Tag()->addFrame (frame);
        }
        // Both tags are saved, with ID3 as version 2.4. The chunk can be renamed only after this,
        // because saving is what writes its name.
        saved = f.save (TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripOthers, TagLib::ID3v2::v4);
        if (saved)
            nameId3ChunkInLowerCase (file);
    }
    else
    {
        TagLib::FLAC::File f (path.toRawUTF8(), false);
        if (! f.isValid())
            throw FileError ("the rendered file could not be opened for its tags");
        // `true` creates the Vorbis comment when the rendered file has none. What setProperties()
        // returns are the entries it did not accept.
        for (const auto& [key, values] : f.xiphComment (true)->setProperties (properties))
            notWritten.add (fromTagLib (key) + ": not a valid Vorbis comment name");
        for (const auto& p : m.pictures)
        {
            auto* picture = new TagLib::FLAC::Picture();
            picture->setData (TagLib::ByteVector (static_cast<const char*> (p.data.getData()), static_cast<unsigned int> (p.data.getSize())));
            picture->setMimeType (toTagLib (p.mimeType));
            picture->setDescription (toTagLib (p.description));
            picture->setType (static_cast<TagLib::FLAC::Picture::Type> (p.type));
            f.addPicture (picture); // the file owns it now
        }
        saved = f.save();
    }

    // Thrown for either format, so the caller never reports tags as carried after a failed save.
    if (! saved)
        throw FileError ("the tags could not be written to the rendered file");
    return notWritten;
}

/** The line this render adds to a coding history (EBU R 98): what the output holds and
    who made it. */
juce::String codingHistoryLine (const OutputFacts& facts)
{
    // Any channel count other than 1 is written as stereo.
    const juce::String mode = facts.channels == 1 ? "mono" : "stereo";
    // At 48000 Hz, 24 bits and two channels the line starts "A=PCM,F=48000,W=24,M=stereo,T=" and
    // ends with the software's name and CR LF.
    return "A=PCM,F=" + juce::String (juce::roundToInt (facts.rate)) + ",W=" + juce::String (facts.bits) + ",M=" + mode
         + ",T=" + facts.software + "\r\n";
}

juce::String cuePointsName (const std::vector<CuePoint>& cues)
{
    // One point with a label or a note is enough for the report to say "with labels".
    const bool labelled = std::any_of (cues.begin(), cues.end(), [] (const CuePoint& c) { return c.label.isNotEmpty() || c.note.isNotEmpty(); });
    return juce::String (cues.size()) + (cues.size() == 1 ? " cue point" : " cue points") + (labelled ? " with labels" : "");
}

/** bext, iXML, cue and LIST/adtl, appended to the WAV after its tags. */
void writeWavChunks (const Metadata& m, const juce::File& file, const OutputFacts& facts, MetadataWritten& written)
{
    // Chunks and their report names are collected first and the file is touched once at the end,
    // so success or failure holds for all of them together.
    std::vector<std::pair<juce::String, juce::MemoryBlock>> chunks;
    juce::StringArray names;
    if (m.broadcast.has_value())
    {
        auto b = *m.broadcast;
        // The time reference counts samples, not seconds, so it has to follow a change of rate:
        // one hour is 158760000 samples at 44100 Hz and 172800000 at 48000 Hz.
        b.timeReference = static_cast<std::uint64_t> (positionAtRate (static_cast<juce::int64> (b.timeReference), facts.inputRate, facts.rate));
        // Ends an unfinished last line, so that this render's entry starts on a line of its own.
        if (b.codingHistory.isNotEmpty() && ! b.codingHistory.endsWith ("\n"))
            b.codingHistory << "\r\n";
        b.codingHistory << codingHistoryLine (facts);
        chunks.emplace_back ("bext", broadcastChunk (b));
        // A chunk made by writeMetadata() has an originator, a date and a time but no description
        // or history. Text in either of those shows that it came from the input.
        names.add (juce::String ("bext chunk (") + (m.broadcast->description.isNotEmpty() || m.broadcast->codingHistory.isNotEmpty() ? "the input's, coding history extended" : "new")
                   + (facts.loudness.has_value() ? "; the output's loudness)" : ")"));
    }
    if (! m.ixml.isEmpty())
    {
        chunks.emplace_back ("iXML", m.ixml);
        names.add ("iXML chunk");
    }

    auto cues = m.cues;
    // Real cue points take precedence; a cue sheet is turned into points only when there are none.
    if (cues.empty() && m.cueSheet.has_value())
    {
        cues = cuePointsOf (*m.cueSheet);
        if (m.cueSheet->catalog.isNotEmpty()
            || std::any_of (m.cueSheet->tracks.begin(), m.cueSheet->tracks.end(), [] (const CueSheet::Track& t) { return t.isrc.isNotEmpty(); }))
            written.notCarried.add ("the cue sheet's catalogue number and track ISRCs: a WAV cue chunk has no place for them");
    }
    // This comes after the cue sheet has been converted, so points from either source are moved
    // from the input's rate to the output's exactly once.
    moveToRate (cues, facts.inputRate, facts.rate);
    if (! cues.empty())
    {
        chunks.emplace_back ("cue ", cueChunk (cues));
        if (auto labels = labelListChunk (cues); ! labels.isEmpty())
            chunks.emplace_back ("LIST", std::move (labels));
        names.add (cuePointsName (cues) + (m.cues.empty() ? " (from the cue sheet)" : ""));
    }

    // With nothing to add, the file is not opened at all.
    if (chunks.empty())
        return;
    if (appendWavChunks (file, chunks))
        written.carried.addArray (names);
    else
        for (const auto& n : names)
            written.notCarried.add (n + ": the output is not a RIFF file that can grow (RF64, or 4 GB)");
}

/** The cue sheet, through libFLAC; what FLAC has no place for is named. */
void writeFlacBlocks (const Metadata& m, const juce::File& file, const OutputFacts& facts, MetadataWritten& written)
{
    // In a FLAC render the loudness goes into tags and no broadcast chunk is made for it, so one
    // that is present here came from the input.
    if (m.broadcast.has_value())
        written.notCarried.add ("bext chunk (broadcast description, originator, dates, UMID, coding history): FLAC has no place for it");
    if (! m.ixml.isEmpty())
        written.notCarried.add ("iXML chunk: FLAC has no place for it");
    if (! m.cues.empty())
        written.notCarried.add (cuePointsName (m.cues) + ": a FLAC cue sheet holds tracks, not labelled points");
    if (m.cueSheet.has_value())
    {
        // A copy, because the track positions change with the sample rate while `m` is const.
        auto sheet = *m.cueSheet;
        moveToRate (sheet, facts.inputRate, facts.rate);
        // An empty error text means success; otherwise the text becomes the reason shown in the
        // report.
        const auto error = addFlacCueSheet (file, sheet);
        if (error.isEmpty())
            written.carried.add ("cue sheet (" + juce::String (sheet.tracks.size()) + " tracks)");
        else
            written.notCarried.add ("FLAC cue sheet: " + error);
    }
}
} // namespace

// The comparison is exact and add() stores names in upper case, so ask for "TITLE", not "Title".
// The result is nullptr for an absent field and points into `fields`, so it must not be kept while
// fields are added or erased.
const juce::StringArray* Metadata::field (const juce::String& name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return &f.second;
    return nullptr;
}

// The first source to supply a field keeps it. Blank values are removed, so { "", "Rock" } is
// stored as { "Rock" }, and a field with nothing but blanks is not added and stays free for a
// later source.
void Metadata::add (const juce::String& name, const juce::StringArray& values)
{
    auto trimmed = values;
    trimmed.removeEmptyStrings();
    if (name.isEmpty() || trimmed.isEmpty() || field (name) != nullptr)
        return;
    fields.emplace_back (name.toUpperCase(), trimmed);
}

Metadata readMetadata (const juce::File& file)
{
    Metadata m;
    const auto path = file.getFullPathName();
    const auto ext = file.getFileExtension().toLowerCase();
    // For the chunk and block walks below; TagLib opens the file by its path on its own. A file
    // that cannot be opened gives empty metadata, without a note and without an exception.
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return m;

    try
    {
        if (ext == ".wav" || ext == ".wave" || ext == ".bwf")
        {
            TagLib::RIFF::WAV::File f (path.toRawUTF8(), false);
            if (f.isValid())
            {
                // ID3 is read before INFO, so where both name a field the ID3 text is the one
                // kept.
                if (f.hasID3v2Tag())
                    readId3 (m, *f.ID3v2Tag());
                if (f.hasInfoTag())
                {
                    for (const auto& field : f.InfoTag()->fieldListMap())
                    {
                        // Named, not bound: clang before 16 cannot capture a structured binding.
                        const auto& id = field.first;
                        const auto& text = field.second;
                        // A plain search of the table; the end iterator means that the ID has no
                        // common name there.
                        const auto* name = std::find_if (std::begin (kInfoFields), std::end (kInfoFields),
                                                         [&id] (const auto& e) { return id == TagLib::ByteVector (e.first); });
                        if (name != std::end (kInfoFields))
                            m.add (name->second, { fromTagLib (text) });
                        else if (id == TagLib::ByteVector ("ISRC") && looksLikeIsrc (fromTagLib (text)))
                            m.add ("ISRC", { fromTagLib (text) }); // as ffmpeg and others put the recording code there
                        else
                            m.notCarried.add ("INFO field " + textFromBytes (id.data(), id.size()) + ": no common name for it");
                    }
                }
            }
            // Runs even when TagLib did not accept the file, so cue points and broadcast data do
            // not depend on its tags.
            readWavChunks (m, in);
        }
        else if (ext == ".aif" || ext == ".aiff" || ext == ".aifc")
        {
            TagLib::RIFF::AIFF::File f (path.toRawUTF8(), false);
            if (f.isValid() && f.hasID3v2Tag())
                readId3 (m, *f.tag());
            readAiffChunks (m, in);
        }
        else if (ext == ".flac")
        {
            TagLib::FLAC::File f (path.toRawUTF8(), false);
            if (f.isValid())
            {
                // Vorbis comments come first; an ID3 tag in the same file only fills the fields
                // they leave open.
                if (f.hasXiphComment())
                    addProperties (m, f.xiphComment()->properties());
                if (f.hasID3v2Tag())
                    readId3 (m, *f.ID3v2Tag());
                for (auto* picture : f.pictureList())
                {
                    Metadata::Picture p;
                    // Copies the bytes, since the picture belongs to `f`, which is closed at the
                    // end of this branch.
                    p.data.append (picture->data().data(), picture->data().size());
                    p.mimeType = fromTagLib (picture->mimeType());
                    p.description = fromTagLib (picture->description());
                    p.type = static_cast<int> (picture->type());
                    m.pictures.push_back (std::move (p));
                }
            }
            readFlacBlocks (m, in);
        }
    }
    catch (const std::exception& e)
    {
        // Whatever was read before the exception stays in `m` and is returned with this note, so
        // damaged tags do not stop a render.
        m.notCarried.add (juce::String ("the tags could not be read: ") + e.what());
    }
    return m;
}

MetadataWritten writeMetadata (const Metadata& input, const juce::File& file, const OutputFacts& facts)
{
    MetadataWritten written;
    // Starts with the losses noted while reading, so one list covers the way in and the way out.
    written.notCarried = input.notCarried;

    // Loudness tags of the input describe a signal the limiter changed: they are replaced
    // by the output's own, or left out.
    auto m = input;
    juce::StringArray stale;
    // Erases the old loudness fields, such as REPLAYGAIN_TRACK_GAIN, and notes their names on the
    // way for the report.
    m.fields.erase (std::remove_if (m.fields.begin(), m.fields.end(), [&stale] (const auto& f)
    {
        const bool loudness = f.first.startsWith ("REPLAYGAIN_") || f.first.startsWith ("R128_");
        if (loudness)
            stale.add (f.first);
        return loudness;
    }), m.fields.end());
    // Old values are reported as lost only when no new measurement is there to be written.
    if (! stale.isEmpty() && ! facts.loudness.has_value())
        written.notCarried.add (stale.joinIntoString (", ") + ": measured on the input, not on the limited output");
    if (facts.loudness.has_value())
    {
        // These are appended directly, not through add(). The erase above has removed earlier
        // fields with these prefixes, so no name can appear twice.
        if (facts.format == FileFormat::flac)
            for (const auto& [name, value] : loudnessTagsOf (*facts.loudness))
                m.fields.emplace_back (name, juce::StringArray { value });
        else
        {
            if (! m.broadcast.has_value())
            {
                // A new broadcast chunk, made by this render.
                m.broadcast = Broadcast {};
                const auto now = juce::Time::getCurrentTime();
                m.broadcast->originator = facts.software;
                m.broadcast->date = now.formatted ("%Y-%m-%d");
                m.broadcast->time = now.formatted ("%H:%M:%S");
            }
            // Version 2 of the bext chunk is the one that defines the loudness fields, so a chunk
            // taken from an older input is raised to it too.
            m.broadcast->version = 2;
            m.broadcast->loudness = broadcastLoudnessOf (*facts.loudness);
        }
    }
    else if (m.broadcast.has_value() && m.broadcast->loudness.has_value())
        m.broadcast->loudness = Broadcast::Loudness {}; // the input's, now unknown

    // Tags are saved before any chunk or cue sheet is added. With no tags at all, TagLib does not
    // touch the file.
    if (m.hasTags())
    {
        written.notCarried.addArray (writeTags (m, file, facts.format));
        for (const auto& f : m.fields)
            written.carried.add (f.first);
        if (! m.pictures.empty())
            written.carried.add (juce::String (m.pictures.size()) + (m.pictures.size() == 1 ? " picture" : " pictures"));
    }
    if (facts.format == FileFormat::wav)
        writeWavChunks (m, file, facts, written);
    else
        writeFlacBlocks (m, file, facts, written);
    return written;
}

Broadcast::Loudness broadcastLoudnessOf (const Levels& levels)
{
    // A level the meters could not give (silence, or shorter than a gating block) is
    // stored as unknown.
    const auto hundredths = [] (float v) { return v > -99.0f ? juce::roundToInt (v * 100.0f) : 0x7FFF; };
    Broadcast::Loudness l;
    // The chunk stores hundredths as integers: -14.27 LUFS becomes -1427. A level at the meters'
    // floor of -100 becomes 0x7FFF, the chunk's mark for an unknown value.
    l.value = hundredths (levels.integratedLufs);
    // The range does not go through that test, since 0 is a valid range; 6.5 LU is stored as 650.
    l.range = juce::roundToInt (levels.loudnessRangeLu * 100.0f);
    l.maxTruePeak = hundredths (levels.truePeakDb);
    l.maxMomentary = hundredths (levels.maxMomentaryLufs);
    l.maxShortTerm = hundredths (levels.maxShortTermLufs);
    return l;
}

namespace
{
/** ReplayGain 2.0 and R128 gains for a loudness and a true peak, as loudgain writes them;
    `scope` is "TRACK" or "ALBUM". */
std::vector<std::pair<juce::String, juce::String>> gainTags (const juce::String& scope, float lufs, float truePeakDb)
{
    constexpr double kReplayGainReference = -18.0, kR128Reference = -23.0;
    // The threshold sits just above the floor of -100 that the meters give for silence, which
    // keeps a rounded floor value from being taken for a level.
    if (lufs <= -99.0f)
        return {}; // silence: no gain would make it the reference's loudness
    // R128 gains are 16-bit integers in steps of 1/256 dB, hence the factor and the clamp. At -14
    // LUFS the gain is -9 dB, stored as -2304.
    const auto r128 = std::clamp (juce::roundToInt ((kR128Reference - lufs) * 256.0), -32768, 32767);
    // At the same -14 LUFS the ReplayGain value is -18 + 14 = "-4.00 dB". The peak is linear, not
    // in decibels: -1 dBTP is written as "0.891251".
    return { { "REPLAYGAIN_" + scope + "_GAIN", juce::String::formatted ("%.2f dB", kReplayGainReference - lufs) },
             { "REPLAYGAIN_" + scope + "_PEAK", juce::String::formatted ("%.6f", std::pow (10.0, truePeakDb / 20.0)) },
             { "R128_" + scope + "_GAIN", juce::String (r128) } };
}
} // namespace

std::vector<std::pair<juce::String, juce::String>> loudnessTagsOf (const Levels& levels)
{
    return gainTags ("TRACK", levels.integratedLufs, levels.truePeakDb);
}

// Returns name and value pairs in the form addFlacTags() takes.
std::vector<std::pair<juce::String, juce::String>> albumLoudnessTagsOf (float albumLufs, float albumTruePeakDb)
{
    return gainTags ("ALBUM", albumLufs, albumTruePeakDb);
}

void addFlacTags (const juce::File& flac, const std::vector<std::pair<juce::String, juce::String>>& tags)
{
    // The tags go into a copy, which then takes the file's name: a failure on the way
    // leaves the rendered file as it was.
    juce::TemporaryFile copy (flac);
    // The copy lies in the target's folder, and its TemporaryFile object deletes it when an
    // exception leaves this function.
    if (! flac.copyFileTo (copy.getFile()))
        throw FileError ("cannot copy " + flac.getFullPathName() + " to add its album tags");
    {
        // The scope makes TagLib close the copy before it is moved over the original; some systems
        // refuse to replace a file with one that is still open.
        TagLib::FLAC::File f (copy.getFile().getFullPathName().toRawUTF8(), false);
        if (! f.isValid())
            throw FileError (flac.getFileName() + " could not be opened for its album tags");
        auto* comment = f.xiphComment (true);
        // `true` replaces an existing field of that name, so tagging the same file twice leaves
        // one value, and the other fields stay as they are.
        for (const auto& [name, value] : tags)
            comment->addField (toTagLib (name), toTagLib (value), true);
        if (! f.save())
            throw FileError ("the album tags could not be saved in " + flac.getFullPathName());
    }
    if (! copy.overwriteTargetFileWithTemporary())
        throw FileError ("cannot replace " + flac.getFullPathName() + " with its tagged copy");
}

} // namespace qx::cli
