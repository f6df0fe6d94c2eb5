#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qx::cli
{

/** The broadcast chunk (`bext`) of a WAV file, as EBU Tech 3285 lays it out. */
struct Broadcast
{
    juce::String description, originator, originatorReference;
    juce::String date, time; // "yyyy-mm-dd", "hh:mm:ss", as stored
    std::uint64_t timeReference = 0; // the first sample's count since midnight, at the file's rate
    int version = 0;
    std::array<std::uint8_t, 64> umid {};
    juce::String codingHistory; // lines ending in CR LF

    /** Loudness of the file's audio, in hundredths (version 2 on). */
    struct Loudness
    {
        int value = 0x7FFF, range = 0x7FFF, maxTruePeak = 0x7FFF, maxMomentary = 0x7FFF, maxShortTerm = 0x7FFF;
    };
    std::optional<Loudness> loudness;
};

/** A point in the audio with its label: a WAV cue point, an AIFF marker, or an index of a
    FLAC cue sheet's track. */
struct CuePoint
{
    std::uint32_t id = 0;
    juce::int64 position = 0; // in frames from the start
    juce::String label, note;
};

/** A FLAC cue sheet, as its metadata block holds it. */
struct CueSheet
{
    juce::String catalog; // the media catalogue number
    std::uint64_t leadIn = 0;
    bool isCd = false;

    struct Index
    {
        std::uint64_t offset = 0; // in frames from the track's offset
        int number = 0;
    };
    struct Track
    {
        std::uint64_t offset = 0; // in frames from the start
        int number = 0;           // 170 (CD) or 255: the lead-out
        juce::String isrc;
        bool audio = true, preEmphasis = false;
        std::vector<Index> indices;
    };
    std::vector<Track> tracks;
};

/** Reading: each takes a chunk's or block's body as the file holds it (the caller reads no
    more than the file has, and no more than a bound of its own), and trusts none of the
    counts and sizes inside it. */
/** Text from a file's bytes, up to the first zero within `length`: UTF-8 where it is valid
    UTF-8, otherwise one character per byte (Latin-1), as older tools wrote them. Never
    reads past `length`, whatever the bytes. */
juce::String textFromBytes (const char* chars, size_t length);

std::optional<Broadcast> parseBroadcast (const void* data, size_t size);
std::vector<CuePoint> parseCuePoints (const void* data, size_t size);          // WAV `cue `
void parseLabels (const void* data, size_t size, std::vector<CuePoint>& cues); // WAV LIST/adtl, after "adtl"
std::vector<CuePoint> parseMarkers (const void* data, size_t size);            // AIFF MARK
std::optional<CueSheet> parseCueSheet (const void* data, size_t size);         // FLAC CUESHEET

/** Writing, as chunk bodies (without the chunk's id and size). */
juce::MemoryBlock broadcastChunk (const Broadcast& b);
juce::MemoryBlock cueChunk (const std::vector<CuePoint>& cues);
juce::MemoryBlock labelListChunk (const std::vector<CuePoint>& cues); // starts with "adtl"; empty without labels

/** The cue sheet's indices as labelled points ("Track 01", "Track 01 index 00"). */
std::vector<CuePoint> cuePointsOf (const CueSheet& sheet);

/** Positions moved from one sample rate to another, rounded to the nearest frame. */
juce::int64 positionAtRate (juce::int64 position, double fromRate, double toRate);
void moveToRate (std::vector<CuePoint>& cues, double fromRate, double toRate);
void moveToRate (CueSheet& sheet, double fromRate, double toRate);

/** Appends chunks to a finished WAV file and corrects its RIFF size. Returns false (and
    leaves the file as it was) when the file is not a plain RIFF WAVE file or would grow
    past 4 GB. */
bool appendWavChunks (const juce::File& file, const std::vector<std::pair<juce::String, juce::MemoryBlock>>& chunks);

/** Adds a cue sheet to a finished FLAC file (libFLAC); returns an empty string or why not. */
juce::String addFlacCueSheet (const juce::File& file, const CueSheet& sheet);

} // namespace qx::cli
