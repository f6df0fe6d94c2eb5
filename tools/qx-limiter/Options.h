#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace qx::cli
{

enum class FileFormat
{
    wav,
    flac
};

/** How samples are stored in an output file. */
enum class SampleFormat
{
    int16,
    int24,
    float32
};

juce::String describe (FileFormat format);
juce::String describe (SampleFormat format);
int bitsOf (SampleFormat format);

/** The file format an output name asks for, from its extension (.wav, .wave, .flac). */
std::optional<FileFormat> fileFormatForName (const juce::File& file);

/** FLAC stores integers only. */
bool canStore (FileFormat file, SampleFormat samples);

/** A host parameter set from the command line: its ID and plain value (index for a choice). */
struct ParameterValue
{
    juce::String id;
    float plain = 0.0f;
};

struct Options
{
    std::vector<juce::File> inputs;
    juce::File output; // -o; only with a single input
    juce::File outDir; // --out-dir
    std::optional<FileFormat> format; // --format; otherwise from -o, or the input's
    std::optional<SampleFormat> sampleFormat; // --bits; otherwise the input's
    std::optional<double> sampleRate;         // --rate: converted to this before the limiter
    std::vector<ParameterValue> parameters; // in the order given; validated

    bool learn = false;
    bool learnExcerpt = false; // --learn-excerpt or --learn-at: the plug-in's own 8 s learn
    std::optional<double> learnAtSeconds;
    bool album = false;        // one learned gain for all inputs, for the album's loudness
    bool tpGuarantee = true;   // --no-tp-guarantee turns it off
    bool loudnessTags = true;  // the output's loudness written into it; --no-loudness-tags

    bool measure = false;      // --measure: report the levels of each input, render nothing

    /** --preset: a delivery standard's name; its settings are already applied
        where no option of the command line gave them. */
    juce::String preset;
    bool listPresets = false; // --preset list

    juce::File snapshot; // --snapshot: pictures of the plug-in's window after rendering; one input only
    juce::File plot;     // --plot: a picture of the render's loudness and gain reduction; one input only

    bool demo = false;
    double demoSeconds = 30.0;

    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool force = false;
    int jobs = 0; // 0: one per core
    int blockSize = 512;

    bool help = false;
    bool version = false;

    /** The value given for a parameter, if any. */
    std::optional<float> parameter (const juce::String& id) const;
};

struct ParseResult
{
    Options options;
    juce::String error; // non-empty: a usage error (exit code 2)
};

/** Parses the arguments after the program name. Every check that needs no file is made
    here, so that a mistake stops the run before any file is touched. */
ParseResult parseOptions (const juce::StringArray& args);

juce::String usageText();

} // namespace qx::cli
