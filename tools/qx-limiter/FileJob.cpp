#include "FileJob.h"

#include "AudioFiles.h"
#include "Decibels.h"
#include "HostParameters.h"
#include "HostedLimiter.h"

#include <algorithm>
#include <chrono>

namespace qx::cli
{

namespace
{
// The plug-in listens to this much programme when learning.
constexpr double kLearnSeconds = 8.0;

// Frames read from the file at a time; processed in host-sized blocks.
constexpr int kChunkFrames = 16384;

// Relative cost of the passes, for the progress bar: a learn analysis replays its
// excerpt eleven times.
constexpr double kScanCost = 0.2;
constexpr double kLearnCost = 6.0;

juce::String seconds2 (double s)
{
    return juce::String (s, 2) + " s";
}

/** Runs `length` frames of `reader`, starting at `start`, through `body` in chunks. */
template <typename Body>
void forEachChunk (juce::AudioFormatReader& reader, juce::int64 start, juce::int64 length, int channels, Body&& body)
{
    juce::AudioBuffer<float> chunk (channels, kChunkFrames);
    for (juce::int64 done = 0; done < length;)
    {
        const int n = static_cast<int> (std::min<juce::int64> (kChunkFrames, length - done));
        if (! reader.read (&chunk, 0, n, start + done, true, true))
            throw FileError ("reading failed at " + seconds2 (static_cast<double> (start + done) / reader.sampleRate));
        body (chunk, n);
        done += n;
    }
}
} // namespace

FileJob::FileJob (Request s, NoteFunction n) : request (std::move (s)), note (std::move (n)) {}

void FileJob::addWork (double frames)
{
    workDone += frames;
    progress.store (static_cast<float> (std::min (1.0, workDone / workTotal)), std::memory_order_relaxed);
}

FileReport FileJob::run()
{
    const auto started = std::chrono::steady_clock::now();

    FileReport report;
    report.input = request.input;
    report.output = request.output;

    try
    {
        const auto reader = openInput (request.input);
        const int channels = static_cast<int> (reader->numChannels);
        const double rate = reader->sampleRate;
        const auto frames = reader->lengthInSamples;

        report.inputFormat = describeInput (*reader);
        report.sampleRate = rate;
        report.channels = channels;
        report.frames = frames;

        const auto sampleFormat = request.sampleFormat.value_or (sampleFormatOf (*reader));
        if (! canStore (request.format, sampleFormat))
            throw FileError ("the input is " + report.inputFormat + ", which FLAC cannot store: use --bits 16 or 24, or a .wav output");
        report.outputFormat = describe (request.format) + " " + describe (sampleFormat);

        if (request.output.exists() && isSameFile (request.output, request.input))
            throw FileError ("the output would overwrite the input");
        if (request.output.exists() && ! request.force)
            throw FileError ("output " + request.output.getFullPathName() + " exists (use --force to replace it)");
        if (! request.output.getParentDirectory().isDirectory())
            throw FileError ("output folder " + request.output.getParentDirectory().getFullPathName() + " does not exist");

        const auto learnLength = static_cast<juce::int64> (qx::nearestInt (kLearnSeconds * rate));
        const bool scan = request.learn && ! request.learnAtSeconds.has_value();
        workTotal = static_cast<double> (frames) * (1.0 + (scan ? kScanCost : 0.0))
                  + (request.learn ? kLearnCost * static_cast<double> (learnLength) : 0.0);

        HostedLimiter limiter (channels, request.parameters);

        if (request.learn)
        {
            if (frames < learnLength)
                throw FileError ("--learn needs at least 8 s of audio; the file has " + seconds2 (static_cast<double> (frames) / rate));

            juce::int64 start = 0;
            if (request.learnAtSeconds.has_value())
            {
                start = static_cast<juce::int64> (std::llround (*request.learnAtSeconds * rate));
                if (start + learnLength > frames)
                    throw FileError ("--learn-at " + juce::String (*request.learnAtSeconds) + ": the 8 s excerpt would end at "
                                     + seconds2 (static_cast<double> (start + learnLength) / rate) + ", after the end of the file ("
                                     + seconds2 (static_cast<double> (frames) / rate) + ")");
            }
            else
            {
                // The loudest 8 s by K-weighted power, in steps of 100 ms.
                LevelMeter meter (rate, channels);
                forEachChunk (*reader, 0, frames, channels, [&] (juce::AudioBuffer<float>& chunk, int n)
                {
                    meter.add (chunk.getArrayOfReadPointers(), n);
                    addWork (kScanCost * n);
                });
                const int window = static_cast<int> (learnLength / meter.getSubBlockLength());
                start = static_cast<juce::int64> (loudestWindow (meter.getSubBlockPowers(), window)) * meter.getSubBlockLength();
                start = std::min (start, frames - learnLength);
            }

            const auto startSeconds = static_cast<double> (start) / rate;
            if (note)
                note (request.input.getFileName() + ": learning on " + seconds2 (startSeconds) + " to " + seconds2 (startSeconds + kLearnSeconds));

            limiter.prepare (rate, request.blockSize);

            juce::int64 fed = 0;
            const auto nextBlock = [&] (juce::AudioBuffer<float>& block)
            {
                if (fed >= learnLength)
                    return false;
                const int n = static_cast<int> (std::min<juce::int64> (block.getNumSamples(), learnLength - fed));
                block.clear();
                if (! reader->read (&block, 0, n, start + fed, true, true))
                    throw FileError ("reading the learn excerpt failed");
                fed += n;
                addWork (kLearnCost * 0.5 * n);
                return true;
            };

            const auto outcome = limiter.learn (nextBlock, request.blockSize);
            addWork (kLearnCost * 0.5 * static_cast<double> (learnLength));

            FileReport::Learn learn;
            learn.valid = outcome.valid;
            learn.gainDb = outcome.gainDb;
            learn.targetLufs = limiter.getValue ("target");
            learn.excerptStartSeconds = startSeconds;
            learn.excerptSeconds = kLearnSeconds;
            learn.loudestExcerpt = scan;
            report.learn = learn;

            if (note)
                note (request.input.getFileName() + (outcome.valid ? ": learned gain " + juce::String (outcome.gainDb, 1) + " dB"
                                                                : ": the excerpt is silent; gain unchanged"));
        }

        limiter.prepare (rate, request.blockSize);
        const int latency = limiter.getLatencySamples();
        report.latencySamples = latency;

        for (const auto& p : hostParameters())
            report.settings.push_back ({ p.id, p.name, limiter.getText (p.id), limiter.getValue (p.id), p.isChoice });

        if (note)
            note (request.input.getFileName() + ": " + juce::String (rate) + " Hz, " + juce::String (channels) + " ch, latency "
                  + juce::String (latency) + " samples -> " + request.output.getFullPathName());

        // Render: the input followed by `latency` frames of silence; the first `latency`
        // output frames are the delay line's and are dropped.
        LevelMeter inMeter (rate, channels), outMeter (rate, channels);
        OutputFile output (request.output, request.format, sampleFormat, rate, channels);

        const int blockSize = request.blockSize;
        const int chunkFrames = ((kChunkFrames + blockSize - 1) / blockSize) * blockSize;
        juce::AudioBuffer<float> chunk (channels, chunkFrames);
        const juce::int64 totalIn = frames + latency;
        juce::int64 fed = 0, written = 0, toSkip = latency;
        float maxGr = 0.0f;

        while (written < frames)
        {
            const int n = static_cast<int> (std::min<juce::int64> (chunkFrames, totalIn - fed));
            const int fromFile = static_cast<int> (std::clamp<juce::int64> (frames - fed, 0, n));

            if (fromFile > 0)
            {
                if (! reader->read (&chunk, 0, fromFile, fed, true, true))
                    throw FileError ("reading failed at " + seconds2 (static_cast<double> (fed) / rate));
                inMeter.add (chunk.getArrayOfReadPointers(), fromFile);
            }
            for (int c = 0; c < channels; ++c)
                chunk.clear (c, fromFile, chunkFrames - fromFile);

            for (int offset = 0; offset < n; offset += blockSize)
            {
                juce::AudioBuffer<float> block (chunk.getArrayOfWritePointers(), channels, offset, std::min (blockSize, n - offset));
                limiter.process (block);
                maxGr = std::max (maxGr, limiter.getBlockGainReductionDb());
            }
            fed += n;

            const int skip = static_cast<int> (std::min<juce::int64> (toSkip, n));
            toSkip -= skip;
            const int keep = static_cast<int> (std::min<juce::int64> (n - skip, frames - written));
            if (keep > 0)
            {
                juce::AudioBuffer<float> kept (chunk.getArrayOfWritePointers(), channels, skip, keep);
                output.write (kept, keep);
                outMeter.add (kept.getArrayOfReadPointers(), keep);
                written += keep;
            }

            addWork (fromFile);
        }

        output.commit (request.force);

        if (request.snapshot != juce::File())
            for (const auto& picture : limiter.snapshot (request.snapshot))
                if (note)
                    note ("window picture -> " + picture.getFullPathName());

        report.in = inMeter.finish();
        report.out = outMeter.finish();
        report.maxGainReductionDb = maxGr;
        report.clippedSamples = output.getClippedSamples();
        report.ok = true;
    }
    catch (const std::exception& e)
    {
        report.error = e.what();
    }

    progress.store (1.0f);
    report.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    return report;
}

} // namespace qx::cli
