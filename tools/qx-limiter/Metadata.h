#pragma once

#include "ChunkMetadata.h"
#include "LevelMeter.h"
#include "Options.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace qx::cli
{

/** What an input carries besides its audio, in a form any output format can be given:
    text fields under common names (TITLE, ARTIST, ALBUM, ALBUMARTIST, TRACKNUMBER,
    DISCNUMBER, DATE, GENRE, COMMENT, ISRC, COPYRIGHT and any other a tag names),
    pictures, the broadcast chunk, iXML, cue points (WAV cue points with their labels,
    AIFF markers) and a FLAC cue sheet. Positions are at the input's rate. What the
    renderer found but does not hand on is named in `notCarried`. */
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

    std::optional<Broadcast> broadcast;
    juce::MemoryBlock ixml; // as the input holds it
    std::vector<CuePoint> cues;
    std::optional<CueSheet> cueSheet;

    juce::StringArray notCarried; // "axml chunk", one entry each

    const juce::StringArray* field (const juce::String& name) const;
    void add (const juce::String& name, const juce::StringArray& values); // first one wins
    bool hasTags() const noexcept { return ! fields.empty() || ! pictures.empty(); }
};

/** What the renderer knows of the output it writes the metadata into. */
struct OutputFacts
{
    FileFormat format = FileFormat::wav;
    double inputRate = 0.0, rate = 0.0; // cue points and time references move from one to the other
    int channels = 2;
    int bits = 24;
    juce::String software; // "QX Limiter 1.0.0", for the coding history

    /** The output's loudness, to be written into it (WAV: bext version 2; FLAC: ReplayGain
        and R128 gains); unset with --no-loudness-tags. */
    std::optional<Levels> loudness;
};

/** What went into the output ("TITLE", "1 picture", "bext chunk", "3 cue points"), and
    what did not, with the reason. */
struct MetadataWritten
{
    juce::StringArray carried, notCarried;
};

/** Reads the metadata of a WAV, AIFF or FLAC file: WAV ID3 and LIST/INFO, bext, iXML, cue
    and LIST/adtl; FLAC Vorbis comments, pictures and cue sheet; AIFF ID3, markers and its
    name, author, annotation and copyright chunks. Lists the chunks and blocks it does
    not hand on. Damaged metadata
    is skipped, never trusted: no chunk's size leads to reading or allocating more than
    the file holds (text chunks are read up to 64 KiB, the others up to a few MiB).
    Never throws. */
Metadata readMetadata (const juce::File& file);

/** Writes `metadata` into a finished WAV (ID3, LIST/INFO, bext with a coding history line
    for this render, iXML, cue and LIST/adtl) or FLAC (Vorbis comments, pictures, cue
    sheet) file. Throws FileError when the file cannot be saved. */
MetadataWritten writeMetadata (const Metadata& metadata, const juce::File& file, const OutputFacts& facts);

/** The loudness fields of a bext chunk for `levels`, in hundredths. */
Broadcast::Loudness broadcastLoudnessOf (const Levels& levels);

/** The track's ReplayGain 2.0 and R128 tags for `levels`, as loudgain writes them:
    REPLAYGAIN_TRACK_GAIN "-4.00 dB" against -18 LUFS, REPLAYGAIN_TRACK_PEAK "0.891251"
    (the true peak, linear), R128_TRACK_GAIN in 1/256 dB against -23 LUFS. */
std::vector<std::pair<juce::String, juce::String>> loudnessTagsOf (const Levels& levels);

/** The album's tags, likewise: REPLAYGAIN_ALBUM_GAIN and R128_ALBUM_GAIN for the loudness
    of all its files taken together, REPLAYGAIN_ALBUM_PEAK for the largest true peak of
    any. None for a silent album. */
std::vector<std::pair<juce::String, juce::String>> albumLoudnessTagsOf (float albumLufs, float albumTruePeakDb);

/** Sets `tags` (name, value) in the Vorbis comment of a finished FLAC file, replacing
    fields of those names. The file is replaced by a tagged copy, never left half-written.
    Throws FileError. */
void addFlacTags (const juce::File& flac, const std::vector<std::pair<juce::String, juce::String>>& tags);

} // namespace qx::cli
