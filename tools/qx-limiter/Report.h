#pragma once

#include "FileJob.h"

#include <optional>
#include <vector>

namespace qx::cli
{

/** An album's figures: the gain learned for it, and the loudness of all its files
    taken together (their gating blocks pooled), before and after. */
struct AlbumReport
{
    int files = 0;
    std::optional<FileReport::Learn> learn;
    float inLufs = -100.0f, outLufs = -100.0f;
    float inRangeLu = 0.0f, outRangeLu = 0.0f;
    float outTruePeakDb = -100.0f; // the largest of any output (8x)

    /** The album's loudness tags as written into its FLAC outputs, and into how many;
        `tagsNote` says why none were written where that is so. */
    std::vector<std::pair<juce::String, juce::String>> tags;
    int taggedFiles = 0;
    juce::String tagsNote;
};

/** The album figures of a run's reports (only those that rendered count). */
AlbumReport albumReport (const std::vector<FileReport>& reports);

/** The report of one file for people: a few aligned lines. */
juce::String formatText (const FileReport& report);
juce::String formatText (const AlbumReport& album);

/** The reports of a run as one JSON document:
    { "files": [ ... ], "failed": N }, numbers in plain units (LUFS, dBTP, dBFS, dB, s),
    with "album": { ... } after the files when there is one. */
juce::String formatJson (const std::vector<FileReport>& reports, const std::optional<AlbumReport>& album = std::nullopt);

} // namespace qx::cli
