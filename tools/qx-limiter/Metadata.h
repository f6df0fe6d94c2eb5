#pragma once

#include "Options.h"

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace qx::cli
{

/** What an input carries besides its audio, in a form any output format can be given:
    text fields under common names (TITLE, ARTIST, ALBUM, ALBUMARTIST, TRACKNUMBER,
    DISCNUMBER, DATE, GENRE, COMMENT, ISRC, COPYRIGHT and any other a tag names), and
    pictures. What the renderer found but does not hand on is named in `notCarried`. */
struct Metadata
{
    std::vector<std::pair<juce::String, juce::StringArray>> fields; // in the order found, each name once

    struct Picture
    {
        juce::MemoryBlock data;
        juce::String mimeType, description;
        int type = 3; // as ID3 and FLAC number them: 3 is the front cover
    };
    std::vector<Picture> pictures;

    juce::StringArray notCarried; // "bext chunk (broadcast description): ...", one entry each

    const juce::StringArray* field (const juce::String& name) const;
    void add (const juce::String& name, const juce::StringArray& values); // first one wins
    bool empty() const noexcept { return fields.empty() && pictures.empty(); }
};

/** Reads the tags of a WAV, AIFF or FLAC file: WAV ID3 and LIST/INFO, FLAC Vorbis
    comments and pictures, AIFF ID3 and its name, author, annotation and copyright
    chunks; lists the metadata chunks and blocks it does not hand on. Damaged metadata
    is skipped, never trusted: no chunk's size leads to reading or allocating more than
    the file holds (text chunks are read up to 64 KiB). Never throws. */
Metadata readMetadata (const juce::File& file);

/** Writes `metadata` into a finished WAV (ID3 and LIST/INFO) or FLAC (Vorbis comments
    and pictures) file. Returns what could not be written, with the reason; throws
    FileError when the file cannot be saved. */
juce::StringArray writeMetadata (const Metadata& metadata, const juce::File& file, FileFormat format);

/** The names of what was carried: the fields and "N pictures". */
juce::StringArray carriedNames (const Metadata& metadata);

} // namespace qx::cli
