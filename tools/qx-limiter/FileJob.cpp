/*
 * Takes one audio file through a job: either measures it, or renders it through the hosted limiter
 * into a new file, with the gain learned first when asked. Both paths collect their results in a
 * FileReport and turn a standard exception into its error text, so a caller checks the report. A
 * render converts to the delivery rate, settles gain and ceiling, then feeds the programme through
 * the limiter in chunks while a second thread meters input and output. If the true peak exceeds
 * the requested ceiling and the guarantee is on, the render repeats with a lower ceiling, up to a
 * limit. The output is committed once a render is accepted, and pictures come last.
 */
#include "FileJob.h"

#include "AudioFiles.h"
#include "Decibels.h"
#include "GainLearn.h"
#include "HostParameters.h"
#include "HostedLimiter.h"
#include "Metadata.h"
#include "Plot.h"
#include "Resampler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <future>

namespace qx::cli
{

namespace
{
// The plug-in listens to this much programme when learning.
constexpr double kLearnSeconds = 8.0;

// Frames read from the file at a time; processed in host-sized blocks.
constexpr int kChunkFrames = 16384;

// Relative cost of the passes, for the progress bar: a learn analysis replays its
// excerpt eleven times; a whole-file simulation costs about half a render.
constexpr double kScanCost = 0.2;
// In units of one rendered frame, per frame of the excerpt. At 48 kHz the excerpt is 384000
// frames, so a learn weighs 2304000 units.
constexpr double kLearnCost = 6.0;
constexpr double kDecodeCost = 0.3;
constexpr double kProbeCost = 0.25; // per probe, two running at once

juce::String seconds2 (double s)
{
    return juce::String (s, 2) + " s";
}

/** The picture of a finished render (--plot). */
void writePlotOf (const FileReport& report, const juce::File& png, const FileJob::NoteFunction& note)
{
    // Reads the finished report, so the meters' series and the final loudness must be in it
    // already.
    PlotData data;
    data.sampleRate = report.sampleRate;
    data.hopSeconds = FileReport::kSeriesStepSeconds;
    data.inShortTermLufs = report.inShortTerm;
    data.outShortTermLufs = report.outShortTerm;
    data.gainReductionDb = report.gainReduction;
    data.hasTarget = report.learn.has_value() && report.learn->valid;
    // The 0 is a filler for a render without a valid learn; hasTarget tells the two cases apart.
    data.targetLufs = data.hasTarget ? report.learn->targetLufs : 0.0f;
    data.ceilingDb = report.ceilingDb;
    data.outTruePeakDb = report.out.truePeakDb;
    data.title = report.input.getFileName() + " -> " + report.output.getFileName();

    juce::String error;
    // A failed plot throws, so it ends the job with an error in the report like a failed read
    // does.
    if (! writePlot (data, png, error))
        throw FileError (error);
    if (note)
        note ("plot -> " + png.getFullPathName());
}
} // namespace

FileJob::FileJob (Request s, NoteFunction n) : request (std::move (s)), note (std::move (n)) {}

void FileJob::addWork (double frames)
{
    // workTotal must be set before the first call, as it is the divisor. The total is an estimate,
    // so the quotient is capped at 1 when the passes cost more than planned.
    workDone += frames;
    // Relaxed order is enough because the store publishes just this number; no other data is
    // handed over with it.
    progress.store (static_cast<float> (std::min (1.0, workDone / workTotal)), std::memory_order_relaxed);
}

FileReport FileJob::measure()
{
    const auto started = std::chrono::steady_clock::now();
    FileReport report;
    report.input = request.input;
    report.measureOnly = true;

    try
    {
        // An error while opening or reading is caught below and ends up in report.error instead of
        // leaving the method.
        const auto reader = openInput (request.input);
        const int channels = static_cast<int> (reader->numChannels);
        report.inputFormat = describeInput (*reader);
        report.sampleRate = reader->sampleRate;
        report.channels = channels;
        report.frames = reader->lengthInSamples;
        report.ceilingDb = request.measureCeilingDb;
        // One pass over the file, one unit per frame, so no cost factors are needed here.
        workTotal = static_cast<double> (reader->lengthInSamples);

        auto meter = std::make_shared<ProgrammeMeter> (reader->sampleRate, channels, request.measureCeilingDb);
        juce::int64 nonFinite = 0;
        forEachChunk (*reader, 0, reader->lengthInSamples, channels, [&] (juce::AudioBuffer<float>& chunk, int n)
        {
            // This comes before the meter: a single NaN or infinity would carry on through running
            // sums and filters and spoil the whole reading.
            nonFinite += replaceNonFinite (chunk.getArrayOfWritePointers(), channels, n);
            meter->add (chunk.getArrayOfReadPointers(), n);
            addWork (n);
        });
        report.in = meter->finish();
        // Set after the line above, since assigning the meter's result replaces the whole of
        // report.in.
        report.in.nonFinite = nonFinite;
        if (request.preset.has_value())
            report.delivery = checkDelivery (*request.preset, report.in);
        report.inShortTerm = meter->getShortTermSeries();
        // The report shares ownership of the meter, so its data can still be used after this
        // method returns.
        report.inMeter = meter;
        report.ok = true;
    }
    catch (const std::exception& e)
    {
        report.error = e.what();
    }

    // Also reached after a failure, so a progress display ends at full in either case.
    progress.store (1.0f);
    report.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    return report;
}

FileReport FileJob::run()
{
    if (request.measureOnly)
        return measure();

    const auto started = std::chrono::steady_clock::now();

    FileReport report;
    report.input = request.input;
    report.output = request.output;

    try
    {
        auto fileReader = openInput (request.input);
        report.inputFormat = describeInput (*fileReader);
        report.inputSampleRate = fileReader->sampleRate;
        // Without an explicit request the output keeps the input's sample format. The check that
        // the container can hold it comes before the costly work.
        const auto sampleFormat = request.sampleFormat.value_or (sampleFormatOf (*fileReader));
        if (! canStore (request.format, sampleFormat))
            throw FileError ("the input is " + report.inputFormat + ", which FLAC cannot store: use --bits 16 or 24, or a .wav output");
        report.outputFormat = describe (request.format) + " " + describe (sampleFormat);

        // The tags are read apart from the audio (JUCE's readers never see them), and
        // written into the finished file before it takes its name.
        const auto metadata = readMetadata (request.input);

        // Everything from here on works at the delivery rate: the learn, the limiter and
        // the true-peak check see the converted signal, as the output will hold it.
        const auto reader = atRate (std::move (fileReader), request.sampleRate);
        const int channels = static_cast<int> (reader->numChannels);
        const double rate = reader->sampleRate;
        // Counted at the delivery rate: a 10 s file at 44100 Hz converted to 48000 Hz has about
        // 480000 frames here, not 441000.
        const auto frames = reader->lengthInSamples;
        const auto name = request.input.getFileName();

        report.sampleRate = rate;
        report.channels = channels;
        report.frames = frames;

        // Tested before the --force check, so that --force cannot be used to replace the input
        // with its own render.
        if (request.output.exists() && isSameFile (request.output, request.input))
            throw FileError ("the output would overwrite the input");
        if (request.output.exists() && ! request.force)
            throw FileError ("output " + request.output.getFullPathName() + " exists (use --force to replace it)");
        if (! request.output.getParentDirectory().isDirectory())
            throw FileError ("output folder " + request.output.getParentDirectory().getFullPathName() + " does not exist");

        // At most one of these two is true. An album learn switches both off, because its gain was
        // found elsewhere and is taken as it is.
        const bool excerptLearn = request.learn && request.learnExcerpt && ! request.albumLearn.has_value();
        const bool wholeFileLearn = request.learn && ! request.learnExcerpt && ! request.albumLearn.has_value();

        const auto learnLength = static_cast<juce::int64> (qx::nearestInt (kLearnSeconds * rate));
        // The search for the loudest passage is needed just when the user gave no position.
        const bool scan = excerptLearn && ! request.learnAtSeconds.has_value();
        // For three minutes at 48 kHz (8640000 frames), an excerpt learn with a scan gives 8640000
        // * 1.2 + 6 * 384000 = 12672000 units. A whole-file learn gives 2.8 units per frame,
        // budgeting six probes; learning again for a lowered ceiling is not budgeted.
        workTotal = static_cast<double> (frames) * (1.0 + (scan ? kScanCost : 0.0) + (wholeFileLearn ? kDecodeCost + 6.0 * kProbeCost : 0.0))
                  + (excerptLearn ? kLearnCost * static_cast<double> (learnLength) : 0.0);

        // A signal the limiter changed has more bits than an integer output: unless asked
        // otherwise, it is dithered at the output's word length, as the plug-in does.
        auto parameters = request.parameters;
        // A dither parameter counts as asked whatever its value, so an explicit Off is respected
        // and not replaced by the default below.
        const bool ditherAsked = std::any_of (parameters.begin(), parameters.end(), [] (const ParameterValue& p) { return p.id == "dither"; });
        if (! ditherAsked && sampleFormat != SampleFormat::float32)
            parameters.push_back ({ "dither", sampleFormat == SampleFormat::int16 ? 1.0f : 2.0f });

        HostedLimiter limiter (channels, parameters);
        // Prepared here for reading the settings and for an excerpt learn; each render prepares it
        // again after its own changes.
        limiter.prepare (rate, request.blockSize);

        const bool bypassed = limiter.getValue ("bypass") > 0.5f;
        report.dither = bypassed ? juce::String ("Off") : limiter.getText ("dither");
        if (bypassed)
            report.ditherReason = "bypassed: the input passes unchanged";
        else if (ditherAsked)
            report.ditherReason = "as asked (--dither)";
        else if (sampleFormat == SampleFormat::float32)
            report.ditherReason = "float output is not dithered";
        else
            report.ditherReason = "the output's word length (--dither Off turns it off)";

        // The settings as the processor holds them (on its grids, after the True Peak interlock).
        const float requestedCeiling = limiter.getValue ("ceil");
        const bool truePeakOn = limiter.getValue ("tp") > 0.5f;
        const LearnSettings settings { rate, engineModeOf (limiter.getValue ("mode")), truePeakOn, requestedCeiling, limiter.getValue ("rel") };
        report.ceilingDb = requestedCeiling;

        auto inMeter = std::make_shared<ProgrammeMeter> (rate, channels, requestedCeiling);
        // The input is metered once, either while decoding for a whole-file learn or during the
        // first render. This flag keeps later renders from counting it again.
        bool inputMeasured = false;
        juce::int64 nonFinite = 0;
        // Holds the decoded audio after a whole-file learn and is empty otherwise. When filled,
        // the renders read from it instead of the file, and the gain can be learned again.
        std::optional<Programme> programme;

        // The guarantee applies where the limiter promises a true-peak ceiling.
        report.guarantee.on = request.tpGuarantee && truePeakOn;
        report.guarantee.requestedCeilingDb = requestedCeiling;
        // May begin below the requested ceiling when the request already carries a lowered one,
        // with its reasons in startCeilingNotes.
        float ceiling = request.startCeilingDb.value_or (requestedCeiling);
        juce::StringArray lowerings = request.startCeilingNotes; // why the ceiling went down, step by step

        // The input gain to render with; a learned gain is finer than the `gain`
        // parameter's 0.1 dB grid, and the rest is applied to the input here.
        float gainDb = limiter.getValue ("gain");
        // True when gainDb is to be split between the parameter and a trim on the input. It stays
        // false for an excerpt learn or a plain render, which leave the gain parameter as it
        // stands.
        bool exactGain = false;

        // A whole-file learn again for a lowered ceiling, starting from the gain it has.
        const auto relearn = [&] (float newCeiling, ProbePeaks* peaks)
        {
            // Needs a filled programme, a learn result and the input's loudness. It works on a
            // copy because `settings` keeps the requested ceiling.
            auto lower = settings;
            lower.ceilingDb = newCeiling;
            // Copied out first, as report.learn is overwritten below; the probe count is likewise
            // read before that happens.
            const float target = report.learn->targetLufs;
            // The value after the starting gain grows with the total lowering: going from -1.0 to
            // -1.3 dB gives 0.45, against the 2.0 of the first learn, which starts from a rougher
            // guess.
            const auto result = learnGain ({ &*programme }, lower, target, gainDb, 1.5f * (requestedCeiling - newCeiling), {}, peaks);
            const int probes = report.learn->probes + result.probes;
            report.learn = describeLearn (result, target, report.in.integratedLufs, requestedCeiling, "whole file");
            // describeLearn knows just the latest search, so the sum over all searches is put back
            // here.
            report.learn->probes = probes;
            gainDb = report.learn->gainDb;
        };

        if (request.albumLearn.has_value())
        {
            report.learn = *request.albumLearn;
            // An album learn without a valid result leaves the gain at the parameter's value, and
            // exactGain false.
            gainDb = request.albumLearn->valid ? request.albumLearn->gainDb : gainDb;
            exactGain = request.albumLearn->valid;
        }
        else if (wholeFileLearn)
        {
            // One decoding pass serves three ends: it keeps the audio for simulations and renders,
            // feeds the input meter and counts non-finite samples.
            programme = decodeProgramme (*reader, channels, *inMeter, nonFinite, [this] (int n) { addWork (kDecodeCost * n); });
            report.in = inMeter->finish();
            inputMeasured = true;

            const float target = limiter.getValue ("target");
            const float inputLufs = report.in.integratedLufs;
            // A first guess that treats loudness as moving one to one with gain: input at -20 LUFS
            // and target -14 give +6 dB. Input at or below the gate has no usable loudness, so the
            // guess is 0.
            const float guess = inputLufs > qx::kAbsoluteGateLufs ? target - inputLufs : 0.0f;
            ProbePeaks peaks;
            // Peaks are collected just when the guarantee will use them; otherwise a null pointer
            // is passed.
            const auto result = learnGain ({ &*programme }, settings, target, guess, 2.0f,
                                           [this, frames] { addWork (kProbeCost * static_cast<double> (frames)); },
                                           report.guarantee.on ? &peaks : nullptr, 1);

            report.learn = describeLearn (result, target, inputLufs, requestedCeiling, "whole file");
            gainDb = report.learn->valid ? report.learn->gainDb : gainDb;
            exactGain = report.learn->valid;
            if (note)
            {
                juce::StringArray trail;
                for (const auto& [g, lufs] : result.trail)
                    trail.add (juce::String (g, 3) + " dB: " + juce::String (lufs, 3));
                note (name + ": simulated " + trail.joinIntoString (", ") + " LUFS");
            }

            // The true peak at the learned gain, from the simulations (no dither; the render
            // is checked again): that of the nearest probe at or above the gain, which peaks
            // at least as high; simulated afresh when there is none. Over the ceiling, the
            // ceiling goes down by the excess and the gain is found again, before anything
            // is rendered.
            for (int check = 0; report.guarantee.on && exactGain && check < kMostRenders; ++check)
            {
                // With a gain of 5.2 dB and probes at 4.8, 5.3 and 6.1 dB, the one at 5.3 is
                // taken. Probes below the gain are passed over because they could understate the
                // peak.
                std::optional<float> peakDb;
                float nearest = 1.0e9f;
                for (const auto& [g, tp] : peaks)
                    if (g >= gainDb && g - gainDb < nearest)
                    {
                        nearest = g - gainDb;
                        peakDb = tp;
                    }
                if (! peakDb.has_value())
                {
                    auto s = settings;
                    // The simulation runs at the current, possibly lowered ceiling, while the peak
                    // is still judged against the requested one.
                    s.ceilingDb = ceiling;
                    FineTruePeak truePeak (rate, channels, requestedCeiling);
                    simulateSubBlocks (*programme, s, gainDb, &truePeak);
                    truePeak.finish();
                    peakDb = truePeak.getPeakDb();
                }

                // The excess is measured from the requested ceiling but taken off the current one,
                // so repeated steps add up.
                const float lowered = lowerCeiling (ceiling, *peakDb - requestedCeiling);
                // A peak exactly at the ceiling passes. When there is no room left to lower it,
                // the current ceiling is kept and the render's own measurement decides what is
                // reported.
                if (*peakDb <= requestedCeiling || lowered < kLowestCeilingDb)
                    break;

                lowerings.add ("simulated at a " + db1 (ceiling) + " ceiling, the true peak was " + juce::String (*peakDb, 2) + " dBTP");
                if (note)
                    note (name + ": " + lowerings[lowerings.size() - 1] + "; learning again with the ceiling at " + db1 (lowered));
                ceiling = lowered;
                // These peaks belong to the old ceiling and would mislead the next check, so the
                // new search starts with an empty list.
                peaks.clear();
                relearn (ceiling, &peaks);
            }

            if (note)
                note (name + ": " + (report.learn->valid ? "learned gain " + juce::String (gainDb, 2) + " dB for " + juce::String (target, 1)
                                                                + " LUFS (" + juce::String (result.probes) + " whole-file simulations)"
                                                          : juce::String ("silent; gain unchanged")));
            if (note && report.learn->note.isNotEmpty())
                note (name + ": " + report.learn->note);
        }
        else if (excerptLearn)
        {
            if (frames < learnLength)
                throw FileError ("--learn-excerpt needs at least 8 s of audio; the file has " + seconds2 (static_cast<double> (frames) / rate));

            juce::int64 start = 0;
            if (request.learnAtSeconds.has_value())
            {
                // An excerpt ending exactly at the end of the file is accepted: a 20 s file allows
                // a start of 12 s.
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
                    // The count returned is dropped on purpose: the render goes over the same
                    // samples and counts them, so adding it here would count them twice.
                    replaceNonFinite (chunk.getArrayOfWritePointers(), channels, n);
                    meter.add (chunk.getArrayOfReadPointers(), n);
                    addWork (kScanCost * n);
                });
                // The window is counted in the meter's sub-blocks: 8 s in steps of 100 ms make 80.
                // An index of 125 then means 125 * 4800 = 600000 frames, or 12.5 s, at 48 kHz.
                const int window = static_cast<int> (learnLength / meter.getSubBlockLength());
                start = static_cast<juce::int64> (loudestWindow (meter.getSubBlockPowers(), window)) * meter.getSubBlockLength();
                // Keeps the whole excerpt inside the file; the length check above ensures the
                // limit is not negative.
                start = std::min (start, frames - learnLength);
            }

            const auto startSeconds = static_cast<double> (start) / rate;
            if (note)
                note (name + ": learning on " + seconds2 (startSeconds) + " to " + seconds2 (startSeconds + kLearnSeconds));

            juce::int64 fed = 0;
            const auto nextBlock = [&] (juce::AudioBuffer<float>& block)
            {
                if (fed >= learnLength)
                    return false;
                // The last block may be partly filled. At 44100 Hz the excerpt is 352800 frames;
                // after 689 blocks of 512, 32 are left, and the clearing below leaves the other
                // 480 silent.
                const int n = static_cast<int> (std::min<juce::int64> (block.getNumSamples(), learnLength - fed));
                block.clear();
                if (! reader->read (&block, 0, n, start + fed, true, true))
                    throw FileError ("reading the learn excerpt failed");
                fed += n;
                // Half of the learn's cost is booked while feeding and the other half once the
                // limiter returns, so the bar does not reach the learn's full share too early.
                addWork (kLearnCost * 0.5 * n);
                return true;
            };

            const auto outcome = limiter.learn (nextBlock, request.blockSize);
            addWork (kLearnCost * 0.5 * static_cast<double> (learnLength));

            FileReport::Learn learn;
            learn.method = "excerpt";
            learn.valid = outcome.valid;
            learn.gainDb = outcome.gainDb;
            learn.targetLufs = limiter.getValue ("target");
            learn.excerptStartSeconds = startSeconds;
            learn.excerptSeconds = kLearnSeconds;
            learn.loudestExcerpt = scan;
            report.learn = learn;
            // Kept for the report's sake; with exactGain false, the loop below does not set the
            // gain parameter from it.
            gainDb = outcome.gainDb;

            if (note)
                note (name + (outcome.valid ? ": learned gain " + juce::String (outcome.gainDb, 1) + " dB" : ": the excerpt is silent; gain unchanged"));
        }

        // Has no end condition of its own: it is left by the break after a commit or by an
        // exception, and the attempt limit inside bounds it.
        for (int attempt = 1;; ++attempt)
        {
            float trim = 1.0f;
            if (exactGain)
            {
                // A learned 5.234 dB becomes 5.2 dB on the parameter and 0.034 dB, a factor of
                // about 1.0039, as trim. A gain beyond the parameter's range leaves a larger rest
                // for the trim.
                const float onGain = std::clamp (onDbGrid (gainDb), GainSearch::kLowestGainDb, GainSearch::kHighestGainDb);
                limiter.setValue ("gain", onGain);
                // Uses the value read back from the limiter, not onGain, so the two parts add up
                // to gainDb even if the parameter rounded it.
                trim = qx::decibelsToGain (gainDb - limiter.getValue ("gain"));
            }
            if (limiter.getValue ("ceil") != ceiling)
                limiter.setValue ("ceil", ceiling);

            // Comes after the parameter changes, and the latency is read after it, so that both
            // describe the render about to start.
            limiter.prepare (rate, request.blockSize);
            const int latency = limiter.getLatencySamples();
            report.latencySamples = latency;

            // Cleared for each attempt, so the report shows the settings of the last render alone.
            report.settings.clear();
            for (const auto& p : hostParameters())
                report.settings.push_back ({ p.id, p.name, limiter.getText (p.id), limiter.getValue (p.id), p.isChoice });

            if (note)
                note (name + ": " + juce::String (rate) + " Hz, " + juce::String (channels) + " ch, latency " + juce::String (latency)
                      + " samples" + (attempt > 1 ? ", ceiling " + db1 (ceiling) + " (render " + juce::String (attempt) + ")" : juce::String())
                      + " -> " + request.output.getFullPathName());

            // Render: the input followed by `latency` frames of silence; the first `latency`
            // output frames are the delay line's and are dropped.
            auto outMeter = std::make_shared<ProgrammeMeter> (rate, channels, requestedCeiling);
            auto output = std::make_unique<OutputFile> (request.output, request.format, sampleFormat, rate, channels);

            const int blockSize = request.blockSize;
            // Rounds the chunk up to whole blocks: 512 gives 16384, and 480 gives 35 * 480 =
            // 16800. The limiter thus sees a short block at the very end at most.
            const int chunkFrames = ((kChunkFrames + blockSize - 1) / blockSize) * blockSize;
            juce::AudioBuffer<float> chunk (channels, chunkFrames);
            // With 100000 frames and a latency of 240, 100240 go in; the first 240 that come out
            // are dropped and 100000 are kept.
            const juce::int64 totalIn = frames + latency;
            juce::int64 fed = 0, written = 0, toSkip = latency;
            float maxGr = 0.0f;
            const int hop = std::max (1, qx::nearestInt (FileReport::kSeriesStepSeconds * rate));
            // The extra entry covers the last, incomplete step, and gives an empty file one entry.
            std::vector<float> grSeries (static_cast<size_t> (frames / hop + 1), 0.0f);

            // The meters run on a second thread, a chunk behind the limiter: each chunk's
            // input and output are copied for them, and at most one chunk is in flight.
            struct MeterWork
            {
                juce::AudioBuffer<float> in, out;
                // A count of 0 tells the metering thread to leave that buffer alone, as for the
                // input once it has been measured.
                int inFrames = 0, outFrames = 0;
            };
            // Two slots take turns: the loop fills one while the thread reads the other.
            std::array<MeterWork, 2> meterWork;
            for (auto& w : meterWork)
            {
                w.in.setSize (channels, chunkFrames);
                w.out.setSize (channels, chunkFrames);
            }
            size_t slot = 0;
            // Declared after the buffers and meters it uses. If the loop throws, it is destroyed
            // first, and the destructor of a future from std::async waits for the task, so the
            // task does not outlive its data.
            std::future<void> metering;
            const auto finishMetering = [&metering]
            {
                // Not valid before the first chunk or after an earlier get(). The get() also
                // rethrows an exception from the metering thread, which brings it to the catch
                // below.
                if (metering.valid())
                    metering.get();
            };

            while (written < frames)
            {
                const int n = static_cast<int> (std::min<juce::int64> (chunkFrames, totalIn - fed));
                // Zero once the file is used up and just the silence that flushes the delay
                // remains. With 100000 frames, latency 240 and chunks of 16384, the seventh chunk
                // has 1936 frames, 1696 of them from the file.
                const int fromFile = static_cast<int> (std::clamp<juce::int64> (frames - fed, 0, n));
                auto& work = meterWork[slot];
                work.inFrames = work.outFrames = 0;

                if (fromFile > 0)
                {
                    if (programme.has_value())
                    {
                        for (int c = 0; c < channels; ++c)
                            chunk.copyFrom (c, 0, programme->channels[static_cast<size_t> (c)].data() + fed, fromFile);
                    }
                    else
                    {
                        if (! reader->read (&chunk, 0, fromFile, fed, true, true))
                            throw FileError ("reading failed at " + seconds2 (static_cast<double> (fed) / rate));
                        // Done on each render that reads the file, but the count is added just
                        // while the input is still unmeasured.
                        const auto replaced = replaceNonFinite (chunk.getArrayOfWritePointers(), channels, fromFile);
                        if (! inputMeasured)
                        {
                            nonFinite += replaced;
                            // Copied before the trim, so the input meter sees the level of the
                            // file and not the raised one.
                            for (int c = 0; c < channels; ++c)
                                work.in.copyFrom (c, 0, chunk, c, 0, fromFile);
                            work.inFrames = fromFile;
                        }
                    }
                    if (trim != 1.0f)
                        chunk.applyGain (0, fromFile, trim);
                }
                for (int c = 0; c < channels; ++c)
                    chunk.clear (c, fromFile, chunkFrames - fromFile);

                for (int offset = 0; offset < n; offset += blockSize)
                {
                    const int m = std::min (blockSize, n - offset);
                    // Refers to the chunk's own memory without copying, so processing turns the
                    // chunk from input into output.
                    juce::AudioBuffer<float> block (chunk.getArrayOfWritePointers(), channels, offset, m);
                    limiter.process (block);
                    const float gr = limiter.getBlockGainReductionDb();
                    maxGr = std::max (maxGr, gr);
                    // The block's centre is moved back by the latency to line up with the input.
                    // With a hop of 4800, a block of 512 at frame 48000 and latency 240, it is
                    // 48016 / 4800 = 10. Clamping catches centres before the start or past the
                    // end.
                    const auto at = std::clamp<juce::int64> ((fed + offset + m / 2 - latency) / hop, 0, static_cast<juce::int64> (grSeries.size()) - 1);
                    grSeries[static_cast<size_t> (at)] = std::max (grSeries[static_cast<size_t> (at)], gr);
                }
                fed += n;

                // A latency longer than a chunk is used up over several chunks; until then nothing
                // is kept.
                const int skip = static_cast<int> (std::min<juce::int64> (toSkip, n));
                toSkip -= skip;
                const int keep = static_cast<int> (std::min<juce::int64> (n - skip, frames - written));
                if (keep > 0)
                {
                    juce::AudioBuffer<float> kept (chunk.getArrayOfWritePointers(), channels, skip, keep);
                    output->write (kept, keep);
                    // The thread needs its own copy, since the next turn of the loop overwrites
                    // the chunk while the meters are still reading.
                    for (int c = 0; c < channels; ++c)
                        work.out.copyFrom (c, 0, kept, c, 0, keep);
                    work.outFrames = keep;
                    written += keep;
                }

                // Waiting before the next launch keeps the meters to one task at a time and the
                // chunks in order, and frees the slot to be filled next.
                finishMetering();
                // `work` names an element of meterWork, not a local copy, so the reference held by
                // the task stays valid after this turn of the loop ends.
                metering = std::async (std::launch::async, [&work, &inMeter, &outMeter]
                {
                    if (work.inFrames > 0)
                        inMeter->add (work.in.getArrayOfReadPointers(), work.inFrames);
                    if (work.outFrames > 0)
                        outMeter->add (work.out.getArrayOfReadPointers(), work.outFrames);
                });
                slot ^= 1;

                // Repeated renders add nothing, as their number is not known when the total is
                // set. The flushing silence is not counted either.
                addWork (attempt == 1 ? fromFile : 0);
            }
            // The last chunk may still be with the thread; the meters must have taken it before
            // their results are read.
            finishMetering();

            if (! inputMeasured)
            {
                report.in = inMeter->finish();
                inputMeasured = true;
            }
            report.out = outMeter->finish();
            report.maxGainReductionDb = maxGr;
            report.clippedSamples = output->getClippedSamples();
            report.gainReduction = std::move (grSeries);
            report.outShortTerm = outMeter->getShortTermSeries();
            report.outMeter = outMeter;
            report.guarantee.renders = attempt;
            report.guarantee.finalCeilingDb = ceiling;

            // The output meter was built with the requested ceiling, so this counts overs against
            // that and not against a lowered one.
            const bool over = report.out.overs > 0;
            report.guarantee.met = ! over;
            const float excess = report.out.truePeakDb - requestedCeiling;
            // Computed before the test below, because running out of room to lower the ceiling is
            // one reason to accept this render.
            const float lowered = lowerCeiling (ceiling, excess);

            // Accepted when the peak holds, when no guarantee was asked or applies, after the last
            // permitted attempt, or when the ceiling cannot go lower. In the last two cases the
            // file is still written, and the report says the ceiling was not met.
            if (! over || ! report.guarantee.on || attempt == kMostRenders || lowered < kLowestCeilingDb)
            {
                if (over && report.guarantee.on)
                    lowerings.add ("the output still exceeds the " + db1 (requestedCeiling) + " ceiling by " + juce::String (excess, 2)
                                   + " dB after " + juce::String (attempt) + " renders");
                report.guarantee.note = lowerings.joinIntoString ("; ");
                output->commit (request.force, [&] (const juce::File& file)
                {
                    OutputFacts facts { request.format, report.inputSampleRate, rate, channels, bitsOf (sampleFormat),
                                        juce::String ("QX Limiter ") + QX_LIMITER_VERSION, std::nullopt };
                    // Taken from the accepted render's measurement, so the tags describe the audio
                    // in this file.
                    if (request.loudnessTags)
                        facts.loudness = report.out;
                    const auto kept = writeMetadata (metadata, file, facts);
                    report.tagsCarried = kept.carried;
                    report.tagsNotCarried = kept.notCarried;
                });
                break;
            }

            // Over the ceiling between samples: render again with the ceiling lowered by
            // the excess (on the parameter's grid), and a learned gain found again for it.
            lowerings.add ("rendered at a " + db1 (ceiling) + " ceiling, the true peak was " + juce::String (report.out.truePeakDb, 2) + " dBTP");
            if (note)
                note (name + ": " + lowerings[lowerings.size() - 1] + "; rendering again with the ceiling at " + db1 (lowered));
            // Lets go of the rejected render before a possible relearn and before the next attempt
            // opens an output for the same path.
            output.reset();
            ceiling = lowered;
            // Just a whole-file learn can be repeated, as it has the decoded programme. An album
            // or excerpt gain and a plain one are kept while the ceiling goes down. No peaks are
            // asked for, since the next render is measured itself.
            if (programme.has_value() && report.learn.has_value() && report.learn->valid)
                relearn (ceiling, nullptr);
        }

        report.guarantee.met = report.out.overs == 0;
        // Stored this late because report.in is assigned as a whole when the meter finishes, which
        // would overwrite an earlier count.
        report.in.nonFinite = nonFinite;
        if (request.preset.has_value())
            report.delivery = checkDelivery (*request.preset, report.out);
        report.inShortTerm = inMeter->getShortTermSeries();
        report.inMeter = inMeter;

        // A default-constructed File means no picture was asked for. The limiter still holds the
        // final render's settings at this point.
        if (request.snapshot != juce::File())
            for (const auto& picture : limiter.snapshot (request.snapshot))
                if (note)
                    note ("window picture -> " + picture.getFullPathName());

        // Runs after the commit: if the plot fails, the report carries an error although the
        // output file is already in place.
        if (request.plot != juce::File())
            writePlotOf (report, request.plot, note);

        // Set as the last step, so it stands for the pictures as well as the audio.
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
