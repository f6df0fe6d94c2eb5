#pragma once

#include "LevelMeter.h"
#include "Options.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qx::cli
{

/** What one file's render found; a failed job carries its error and whatever was known. */
struct FileReport
{
    juce::File input, output;
    bool ok = false;
    juce::String error;

    juce::String inputFormat;  // "WAV 24-bit"
    juce::String outputFormat; // "FLAC 16-bit"
    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 frames = 0;
    int latencySamples = 0;

    /** Parameter ID, plain value and text, in the plug-in's order, as rendered. */
    struct Setting
    {
        juce::String id, name, text;
        float value = 0.0f;
        bool isChoice = false;
    };
    std::vector<Setting> settings;

    struct Learn
    {
        bool valid = false;         // false: a silent excerpt left the gain alone
        float gainDb = 0.0f;        // the `gain` parameter after learning
        float targetLufs = 0.0f;
        double excerptStartSeconds = 0.0;
        double excerptSeconds = 0.0;
        bool loudestExcerpt = false; // chosen by loudness rather than --learn-at
    };
    std::optional<Learn> learn;

    Levels in, out;
    float maxGainReductionDb = 0.0f;
    juce::int64 clippedSamples = 0;
    double seconds = 0.0; // wall-clock time of the whole job

    double durationSeconds() const { return sampleRate > 0.0 ? static_cast<double> (frames) / sampleRate : 0.0; }
    double realtimeFactor() const { return seconds > 0.0 ? durationSeconds() / seconds : 0.0; }
};

/** Renders one file: reads it, learns when asked, runs it through a hosted
    LimiterProcessor with the latency removed and writes the output atomically.
    run() is meant for a worker thread while the main thread pumps the message loop. */
class FileJob
{
public:
    struct Request
    {
        juce::File input, output;
        FileFormat format = FileFormat::wav;
        std::optional<SampleFormat> sampleFormat; // nullopt: the input's
        std::vector<ParameterValue> parameters;
        bool learn = false;
        std::optional<double> learnAtSeconds;
        bool force = false;
        int blockSize = 512;
        juce::File snapshot; // pictures of the editor after rendering, if set
    };

    using NoteFunction = std::function<void (const juce::String&)>;

    FileJob (Request request, NoteFunction note);

    FileReport run();

    /** 0 to 1, readable from any thread. */
    float getProgress() const noexcept { return progress.load (std::memory_order_relaxed); }

    const Request& getSpec() const noexcept { return request; }

private:
    Request request;
    NoteFunction note;
    std::atomic<float> progress { 0.0f };
    double workDone = 0.0, workTotal = 1.0;

    void addWork (double frames);
};

} // namespace qx::cli
