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
#include <cstring>

namespace qx::cli
{

namespace
{
// A text chunk longer than this is not a name or a note: read no more of it.
constexpr int kLongestText = 1 << 16;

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

void addProperties (Metadata& m, const TagLib::PropertyMap& properties)
{
    for (const auto& [key, values] : properties)
        m.add (fromTagLib (key), fromTagLib (values));
}

void addId3Pictures (Metadata& m, TagLib::ID3v2::Tag& tag)
{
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
    for (const auto& item : properties.unsupportedData())
        if (! item.startsWith ("APIC"))
            m.notCarried.add ("ID3 frame " + fromTagLib (item) + ": not a text field");
}

/** CC-XXX-YY-NNNNN, with or without the hyphens. */
bool looksLikeIsrc (const juce::String& text)
{
    const auto code = text.removeCharacters ("-").trim();
    return code.length() == 12 && code.substring (0, 5).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
        && code.substring (0, 2).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ") && code.substring (5).containsOnly ("0123456789");
}

//==============================================================================
std::uint32_t le32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[3]) << 24 | static_cast<std::uint32_t> (p[2]) << 16 | static_cast<std::uint32_t> (p[1]) << 8 | p[0];
}

std::uint32_t be32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[0]) << 24 | static_cast<std::uint32_t> (p[1]) << 16 | static_cast<std::uint32_t> (p[2]) << 8 | p[3];
}

juce::String idText (const std::uint8_t* p)
{
    juce::String s;
    for (int i = 0; i < 4; ++i)
        s += juce::String::charToString (p[i] >= 0x20 && p[i] < 0x7F ? static_cast<juce::juce_wchar> (p[i]) : '?');
    return s;
}

/** Up to kLongestText bytes of text at `position`, as much as the file holds, cut at
    the first zero. */
juce::String readText (juce::InputStream& in, juce::int64 position, juce::int64 length)
{
    const auto n = static_cast<int> (std::clamp<juce::int64> (std::min (length, in.getTotalLength() - position), 0, kLongestText));
    juce::MemoryBlock block (static_cast<size_t> (n), true);
    in.setPosition (position);
    const int got = std::max (0, in.read (block.getData(), n));
    const auto* chars = static_cast<const char*> (block.getData());
    return juce::String::fromUTF8 (chars, static_cast<int> (::strnlen (chars, static_cast<size_t> (got)))).trim();
}

/** The WAV's chunks that TagLib does not read, named as not carried. */
void listWavChunks (Metadata& m, juce::InputStream& in)
{
    std::uint8_t head[12] {};
    in.setPosition (0);
    if (in.read (head, 12) != 12 || std::memcmp (head + 8, "WAVE", 4) != 0)
        return;
    const auto size = in.getTotalLength();
    for (juce::int64 pos = 12; pos + 8 <= size;)
    {
        std::uint8_t chunk[12] {};
        in.setPosition (pos);
        const int got = in.read (chunk, 12);
        if (got < 8)
            break;
        const auto id = idText (chunk);
        const auto length = static_cast<juce::int64> (le32 (chunk + 4));
        if (id == "bext")
            m.notCarried.add ("bext chunk (broadcast description, originator, dates, UMID, coding history)");
        else if (id == "iXML")
            m.notCarried.add ("iXML chunk");
        else if (id == "axml")
            m.notCarried.add ("axml chunk");
        else if (id == "cue ")
            m.notCarried.add ("cue chunk (cue points)");
        else if (id == "smpl" || id == "inst" || id == "acid")
            m.notCarried.add (id + " chunk (sampler and loop settings)");
        else if (id == "LIST" && got == 12 && std::memcmp (chunk + 8, "adtl", 4) == 0)
            m.notCarried.add ("LIST/adtl chunk (cue labels)");
        pos += 8 + length + (length & 1);
    }
}

/** The AIFF's text chunks as fields, and its markers and comments named as not carried. */
void readAiffChunks (Metadata& m, juce::InputStream& in)
{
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
        const auto text = [&] { return readText (in, pos + 8, length); };
        if (id == "NAME")
            m.add ("TITLE", { text() });
        else if (id == "AUTH")
            m.add ("ARTIST", { text() });
        else if (id == "ANNO")
            m.add ("COMMENT", { text() });
        else if (id == "(c) ")
            m.add ("COPYRIGHT", { text() });
        else if (id == "MARK")
            m.notCarried.add ("MARK chunk (markers)");
        else if (id == "COMT")
            m.notCarried.add ("COMT chunk (timed comments)");
        pos += 8 + length + (length & 1);
    }
}

/** The FLAC's metadata blocks that TagLib does not read, named as not carried. */
void listFlacBlocks (Metadata& m, juce::InputStream& in)
{
    std::uint8_t magic[4] {};
    in.setPosition (0);
    if (in.read (magic, 4) != 4 || std::memcmp (magic, "fLaC", 4) != 0)
        return;
    juce::int64 pos = 4;
    for (bool last = false; ! last && pos + 4 <= in.getTotalLength();)
    {
        std::uint8_t block[4] {};
        in.setPosition (pos);
        if (in.read (block, 4) != 4)
            break;
        last = (block[0] & 0x80) != 0;
        const int type = block[0] & 0x7F;
        if (type == 5)
            m.notCarried.add ("FLAC cue sheet");
        else if (type == 2)
            m.notCarried.add ("FLAC application block");
        pos += 4 + (block[1] << 16 | block[2] << 8 | block[3]);
    }
}
/** TagLib names the WAV's ID3 chunk "ID3 "; readers such as exiftool look only for
    "id3 ", the name most tools write, and TagLib reads both. */
void nameId3ChunkInLowerCase (const juce::File& file)
{
    juce::int64 position = -1;
    {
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
    if (out.openedOk() && out.setPosition (position))
        out.write ("id3 ", 4);
}
} // namespace

const juce::StringArray* Metadata::field (const juce::String& name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return &f.second;
    return nullptr;
}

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
                if (f.hasID3v2Tag())
                    readId3 (m, *f.ID3v2Tag());
                if (f.hasInfoTag())
                {
                    for (const auto& [id, text] : f.InfoTag()->fieldListMap())
                    {
                        const auto* name = std::find_if (std::begin (kInfoFields), std::end (kInfoFields),
                                                         [&id] (const auto& e) { return id == TagLib::ByteVector (e.first); });
                        if (name != std::end (kInfoFields))
                            m.add (name->second, { fromTagLib (text) });
                        else if (id == TagLib::ByteVector ("ISRC") && looksLikeIsrc (fromTagLib (text)))
                            m.add ("ISRC", { fromTagLib (text) }); // as ffmpeg and others put the recording code there
                        else
                            m.notCarried.add ("INFO field " + juce::String (id.data(), id.size()) + ": no common name for it");
                    }
                }
            }
            listWavChunks (m, in);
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
                if (f.hasXiphComment())
                    addProperties (m, f.xiphComment()->properties());
                if (f.hasID3v2Tag())
                    readId3 (m, *f.ID3v2Tag());
                for (auto* picture : f.pictureList())
                {
                    Metadata::Picture p;
                    p.data.append (picture->data().data(), picture->data().size());
                    p.mimeType = fromTagLib (picture->mimeType());
                    p.description = fromTagLib (picture->description());
                    p.type = static_cast<int> (picture->type());
                    m.pictures.push_back (std::move (p));
                }
            }
            listFlacBlocks (m, in);
        }
    }
    catch (const std::exception& e)
    {
        m.notCarried.add (juce::String ("the tags could not be read: ") + e.what());
    }
    return m;
}

juce::StringArray writeMetadata (const Metadata& m, const juce::File& file, FileFormat format)
{
    juce::StringArray notWritten;
    if (m.empty())
        return notWritten;

    TagLib::PropertyMap properties;
    for (const auto& [name, values] : m.fields)
    {
        TagLib::StringList list;
        for (const auto& v : values)
            list.append (toTagLib (v));
        properties.insert (toTagLib (name), list);
    }

    const auto path = file.getFullPathName();
    bool saved = false;
    if (format == FileFormat::wav)
    {
        TagLib::RIFF::WAV::File f (path.toRawUTF8(), false);
        if (! f.isValid())
            throw FileError ("the rendered file could not be opened for its tags");

        // ID3 holds every field; INFO the ones it has a place for, for readers of INFO only.
        for (const auto& [key, values] : f.ID3v2Tag()->setProperties (properties))
            notWritten.add (fromTagLib (key) + ": ID3 has no place for it");
        for (const auto& [id, name] : kInfoFields)
            if (const auto* values = m.field (name); values != nullptr && f.InfoTag()->fieldText (id).isEmpty())
                f.InfoTag()->setFieldText (id, toTagLib (values->joinIntoString ("; ")));

        for (const auto& p : m.pictures)
        {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
            frame->setPicture (TagLib::ByteVector (static_cast<const char*> (p.data.getData()), static_cast<unsigned int> (p.data.getSize())));
            frame->setMimeType (toTagLib (p.mimeType));
            frame->setDescription (toTagLib (p.description));
            frame->setType (static_cast<TagLib::ID3v2::AttachedPictureFrame::Type> (p.type));
            f.ID3v2Tag()->addFrame (frame);
        }
        saved = f.save (TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripOthers, TagLib::ID3v2::v4);
    }
    if (saved && format == FileFormat::wav)
        nameId3ChunkInLowerCase (file);
    else
    {
        TagLib::FLAC::File f (path.toRawUTF8(), false);
        if (! f.isValid())
            throw FileError ("the rendered file could not be opened for its tags");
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

    if (! saved)
        throw FileError ("the tags could not be written to the rendered file");
    return notWritten;
}

juce::StringArray carriedNames (const Metadata& m)
{
    juce::StringArray names;
    for (const auto& f : m.fields)
        names.add (f.first);
    if (! m.pictures.empty())
        names.add (juce::String (m.pictures.size()) + (m.pictures.size() == 1 ? " picture" : " pictures"));
    return names;
}

} // namespace qx::cli
