#pragma once

#include "FileJob.h"
#include "WholeFileLearn.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <utility>
#include <vector>

namespace qx::cli
{

/** The true-peak guarantee renders (or simulates) at most this often, lowering the ceiling
    in steps of the ceiling parameter's grid, never below the lowest ceiling. */
constexpr int kMostRenders = 4;
constexpr float kCeilingGridDb = 0.1f;
constexpr float kLowestCeilingDb = -12.0f;

/** `db` on the 0.1 dB grid of the gain and ceiling parameters. */
float onDbGrid (float db);

/** The ceiling lowered by at least `excessDb`, on the ceiling parameter's grid. */
float lowerCeiling (float ceilingDb, float excessDb);

/** "+1.5 dB", "-0.3 dB". */
juce::String db1 (float db);

/** Engine mode for the plug-in's `mode` choice: Master 1, Multiband 2, Live 0 ms 0. */
int engineModeOf (float modeIndex);

/** Reads `length` frames of `reader` from `start` in chunks of up to 16384 and hands each
    to `body` with its frame count. Throws FileError where reading fails. */
void forEachChunk (juce::AudioFormatReader& reader, juce::int64 start, juce::int64 length, int channels,
                   const std::function<void (juce::AudioBuffer<float>&, int)>& body);

/** Decodes the whole file once, replacing non-finite samples (counted in `nonFinite`),
    and meters it on the way; `progress` gets each chunk's frame count. */
Programme decodeProgramme (juce::AudioFormatReader& reader, int channels, ProgrammeMeter& meter, juce::int64& nonFinite,
                           const std::function<void (int)>& progress);

/** Probed gains (dB) and the true peaks (dBTP, 8x) of their simulated outputs. */
using ProbePeaks = std::vector<std::pair<float, float>>;

/** The gain search over whole programmes, two simulations at a time; `probeDone` is
    called after each. With `peaks` (one programme only), every simulation from round
    `firstMeteredRound` on also meters its output's true peak. */
GainSearch::Result learnGain (const std::vector<const Programme*>& programmes, const LearnSettings& settings, float target, float guessDb,
                              float stepDb, const std::function<void()>& probeDone, ProbePeaks* peaks = nullptr, int firstMeteredRound = 0);

/** The report's account of a whole-file or album learn, with a note when the target was
    out of reach. */
FileReport::Learn describeLearn (const GainSearch::Result& r, float target, float inputLufs, float ceilingDb, const juce::String& method);

/** The album learn: one input gain for all `inputs`, at which the album of their limited
    outputs (all files' gating blocks pooled) meets the target, each file simulated over
    its whole length with the settings `parameters` give (at `sampleRate`, when given,
    as the render converts it). With `tpGuarantee`, a file whose simulated output peaks
    over the ceiling gets a lower ceiling of its own and the gain is found again. The
    files are decoded one at a time, once per round. Throws FileError naming a file that
    cannot be read. Meant for a worker thread while the message thread pumps its loop. */
struct AlbumLearn
{
    FileReport::Learn learn;
    std::vector<float> ceilingsDb;        // per input: the ceiling to render with
    std::vector<juce::StringArray> notes; // per input: why it is lower than the one asked for
};

AlbumLearn learnAlbum (const std::vector<juce::File>& inputs, const std::vector<ParameterValue>& parameters, bool tpGuarantee,
                       const FileJob::NoteFunction& note, std::optional<double> sampleRate = std::nullopt);

} // namespace qx::cli
