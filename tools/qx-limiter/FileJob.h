#pragma once

#include "DeliveryPresets.h"
#include "LevelMeter.h"
#include "Options.h"
#include "ProgrammeMeter.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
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
    double sampleRate = 0.0;      // of the render (the delivery rate)
    double inputSampleRate = 0.0; // of the input file; differs when converted (--rate)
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

    /** The input's tags handed on to the output ("TITLE", "ISRC", "1 picture"), and what
        the input carries that the output does not, with the reason. */
    juce::StringArray tagsCarried, tagsNotCarried;

    /** The dither the output got ("Off", "16 bit", "24 bit") and why. */
    juce::String dither, ditherReason;

    struct Learn
    {
        bool valid = false;         // false: a silent file or excerpt left the gain alone
        float gainDb = 0.0f;        // the input gain learned (excerpt: the `gain` parameter after learning)
        float targetLufs = 0.0f;
        juce::String method;        // "whole file", "album" or "excerpt"
        double excerptStartSeconds = 0.0; // excerpt only
        double excerptSeconds = 0.0;
        bool loudestExcerpt = false; // chosen by loudness rather than --learn-at
        float simulatedLufs = -100.0f; // whole file and album: the loudness the simulation predicts
        int probes = 0;              // simulations of the whole file (or album) run
        bool reached = true;         // false: the target is out of reach; `note` says why
        juce::String note;
    };
    std::optional<Learn> learn;

    /** The true-peak delivery check: the output measured by the fine meter and rendered
        again with a lower ceiling while it exceeds the ceiling asked for. */
    struct Guarantee
    {
        bool on = false;
        float requestedCeilingDb = 0.0f;
        float finalCeilingDb = 0.0f; // the ceiling the delivered file was rendered with
        int renders = 1;
        bool met = true;
        juce::String note;
    };
    Guarantee guarantee;

    Levels in, out;
    float ceilingDb = 0.0f; // overs are counted above this

    /** Whether the output (the input, measuring) meets the limits of the preset asked for. */
    std::optional<DeliveryCheck> delivery;
    float maxGainReductionDb = 0.0f;

    /** The render, every 100 ms: short-term loudness of input and output (LUFS) and the
        largest gain reduction (dB); for plots. */
    std::vector<float> inShortTerm, outShortTerm, gainReduction;
    static constexpr double kSeriesStepSeconds = 0.1;

    /** The meters of input and output, kept for album figures (pooled gating blocks). */
    std::shared_ptr<ProgrammeMeter> inMeter, outMeter;
    bool measureOnly = false;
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
        std::optional<double> sampleRate;         // nullopt: the input's; otherwise converted before the limiter
        std::vector<ParameterValue> parameters;
        bool learn = false;
        bool learnExcerpt = false;
        std::optional<double> learnAtSeconds;
        std::optional<FileReport::Learn> albumLearn; // set: render at albumLearn->gainDb, learned for the album
        std::optional<float> startCeilingDb;         // a ceiling the album learn lowered, and why
        juce::StringArray startCeilingNotes;
        bool tpGuarantee = true;
        bool loudnessTags = true; // the output's loudness written into it
        std::optional<DeliveryPreset> preset; // its limits checked on the output
        bool measureOnly = false;
        float measureCeilingDb = -0.3f;
        bool force = false;
        int blockSize = 512;
        juce::File snapshot; // pictures of the editor after rendering, if set
        juce::File plot;     // a picture of the render's loudness and gain reduction, if set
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
    FileReport measure();
};

} // namespace qx::cli
