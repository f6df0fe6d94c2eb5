#pragma once

#include "FileJob.h"

#include <vector>

namespace qx::cli
{

/** The report of one file for people: a few aligned lines. */
juce::String formatText (const FileReport& report);

/** The reports of a run as one JSON document:
    { "files": [ ... ], "failed": N }, numbers in plain units (LUFS, dBTP, dBFS, dB, s). */
juce::String formatJson (const std::vector<FileReport>& reports);

} // namespace qx::cli
