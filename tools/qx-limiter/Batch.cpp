/*
 * Turns the options into jobs and runs them through to an exit code. Each input gets a request
 * with its own output path; clashes are marked at that point, and an album's shared gain goes into
 * the requests before the jobs are built from them. Worker threads then take jobs by index from a
 * shared counter and write each report into its own slot, while the calling thread pumps the
 * message loop, shows progress and prints finished reports in input order. Album figures and tags
 * wait until the workers are joined, because they draw on all the reports.
 */
#include "Batch.h"

#include "AudioFiles.h"
#include "DemoProgramme.h"
#include "FileJob.h"
#include "GainLearn.h"
#include "HostParameters.h"
#include "Metadata.h"
#include "Report.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace qx::cli
{

namespace
{
// Also the interval at which finished reports and progress are looked at, so a completed job may
// show up this much later.
constexpr int kPumpMilliseconds = 50;

constexpr double kDemoSampleRate = 48000.0;
constexpr auto kDemoInput = "qx-demo-in.wav";
constexpr auto kDemoOutput = "qx-demo-out.wav";

/** A job that failed before it could start (its output clashes with another file). */
struct Planned
{
    FileJob::Request request;
    // Empty when the job may run; otherwise a worker copies it into the report and never calls
    // run().
    juce::String error;
};

// A format given in the options wins over the input's name, and a name that yields no format falls
// back to WAV.
FileFormat outputFormatFor (const Options& options, const juce::File& input)
{
    if (options.format.has_value())
        return *options.format;
    return fileFormatForName (input).value_or (FileFormat::wav);
}

// An explicit output path is used as it stands, even if its extension disagrees with the format.
// Otherwise the extension follows the output format and not the input: take.aiff rendered as WAV
// becomes take-limited.wav beside it. In an output folder the name has no suffix, so a/x.wav and
// b/x.wav both map to x.wav there, which plan() reports as a clash.
juce::File outputFileFor (const Options& options, const juce::File& input, FileFormat format)
{
    if (options.output != juce::File())
        return options.output;

    const auto ext = format == FileFormat::flac ? ".flac" : ".wav";
    if (options.outDir != juce::File())
        return options.outDir.getChildFile (input.getFileNameWithoutExtension() + ext);

    return input.getSiblingFile (input.getFileNameWithoutExtension() + "-limited" + ext);
}

FileJob::Request requestFor (const Options& options, const juce::File& input, const juce::File& output, FileFormat format)
{
    FileJob::Request request;
    request.input = input;
    request.output = output;
    request.format = format;
    request.sampleFormat = options.sampleFormat;
    request.sampleRate = options.sampleRate;
    request.parameters = options.parameters;
    request.learn = options.learn;
    request.learnExcerpt = options.learnExcerpt;
    request.learnAtSeconds = options.learnAtSeconds;
    request.tpGuarantee = options.tpGuarantee;
    request.loudnessTags = options.loudnessTags;
    // Without a matching preset the request keeps its default one.
    if (const auto* preset = findDeliveryPreset (options.preset))
        request.preset = *preset;
    request.measureOnly = options.measure;
    // The lookup result is dereferenced unchecked, so "ceil" must remain the name of a host
    // parameter.
    request.measureCeilingDb = options.parameter ("ceil").value_or (findHostParameter ("ceil")->defaultValue);
    request.snapshot = options.snapshot;
    request.plot = options.plot;
    request.force = options.force;
    request.blockSize = options.blockSize;
    return request;
}

/** One output per job, and no output may be any job's input. */
std::vector<Planned> plan (const Options& options)
{
    // All requests are built before any is checked, since an output may clash with an input that
    // comes later in the list.
    std::vector<Planned> planned;
    for (const auto& input : options.inputs)
    {
        const auto format = outputFormatFor (options, input);
        planned.push_back ({ requestFor (options, input, outputFileFor (options, input, format), format), {} });
    }

    for (size_t i = 0; i < planned.size(); ++i)
    {
        auto& p = planned[i];
        // Stops at the first clash, so a job carries one message.
        for (size_t j = 0; j < planned.size() && p.error.isEmpty(); ++j)
        {
            const auto& other = planned[j];
            // The path comparison is tried first; isSameFile() then catches an output that reaches
            // the input under another name.
            if (p.request.output == other.request.input || isSameFile (p.request.output, other.request.input))
                p.error = j == i ? "the output would overwrite the input" : "the output would overwrite the input " + other.request.input.getFullPathName();
            else if (j < i && p.request.output == other.request.output)
                p.error = "the output " + p.request.output.getFullPathName() + " is also the output of " + other.request.input.getFullPathName();
        }
    }
    // Of jobs sharing one output only the later ones fail, because outputs are compared for j < i:
    // with two equal outputs, job 0 renders and job 1 gets the error.
    return planned;
}

/** Writes the demo programme as a 24-bit WAV; false (with the error shown) on failure. */
bool writeDemoInput (const Options& options, const juce::File& file, Console& console)
{
    try
    {
        // Checked before the programme is made, so a refusal costs no synthesis.
        if (file.exists() && ! options.force)
            throw FileError ("output " + file.getFullPathName() + " exists (use --force to replace it)");

        auto programme = makeDemoProgramme (kDemoSampleRate, options.demoSeconds);
        OutputFile out (file, FileFormat::wav, SampleFormat::int24, kDemoSampleRate, programme.getNumChannels());
        out.write (programme, programme.getNumSamples());
        // Only commit() puts the file in place; if anything above throws, the destructor of the
        // output removes its temporary file.
        out.commit (options.force);
        return true;
    }
    catch (const std::exception& e)
    {
        console.error (file.getFileName() + ": " + e.what());
        return false;
    }
}

/** The demo: Master mode, a -1 dB ceiling and learning to -14 LUFS, unless the command
    line says otherwise. */
Options demoOptions (const Options& given)
{
    auto options = given;
    // The demo's values replace the list and the given ones are added after them, so a given
    // "ceil" stands behind the -1 dB one. Whatever reads the list must let the later entry win.
    options.parameters = { { "mode", 0.0f }, { "ceil", -1.0f }, { "target", -14.0f } };
    for (const auto& p : given.parameters)
        options.parameters.push_back (p);
    options.learn = true;
    return options;
}

/** Writes the album's loudness into each of its FLAC outputs, once all have rendered:
    the gains of the whole album's output, all files' gating blocks pooled. An album with
    a file missing gets none, since its loudness is not the album's. Returns false if
    a file could not be tagged (the error shown). */
bool writeAlbumTags (AlbumReport& album, const std::vector<FileReport>& reports, const std::vector<Planned>& planned, Console& console)
{
    // With 10 reports and 9 rendered files the note reads "none: 1 file of the album did not
    // render". This returns true because the missing file's own report already makes the run fail.
    if (album.files < static_cast<int> (reports.size()))
    {
        const auto missing = static_cast<int> (reports.size()) - album.files;
        album.tagsNote = "none: " + juce::String (missing) + (missing == 1 ? " file" : " files") + " of the album did not render";
        return true;
    }
    album.tags = albumLoudnessTagsOf (album.outLufs, album.outTruePeakDb);
    if (album.tags.empty())
    {
        album.tagsNote = "none: the album is silent";
        return true;
    }

    bool ok = true;
    // Relies on reports and plans sharing one index. A file that can't be tagged doesn't stop the
    // others from getting their tags.
    for (size_t i = 0; i < reports.size(); ++i)
    {
        if (planned[i].request.format != FileFormat::flac)
            continue;
        try
        {
            addFlacTags (reports[i].output, album.tags);
            ++album.taggedFiles;
        }
        catch (const std::exception& e)
        {
            console.error (reports[i].output.getFullPathName() + ": " + e.what());
            ok = false;
        }
    }
    // The check of ok keeps this note from claiming there was no FLAC output when there was one
    // and tagging it failed.
    if (album.taggedFiles == 0 && ok)
        album.tagsNote = "none: no FLAC output (a WAV's broadcast chunk has no place for an album's loudness)";
    return ok;
}
} // namespace

int runBatch (const Options& givenOptions, Console& console)
{
    auto options = givenOptions;
    std::vector<Planned> planned;

    if (options.demo)
    {
        options = demoOptions (givenOptions);
        const auto folder = juce::File::getCurrentWorkingDirectory();
        const auto in = folder.getChildFile (kDemoInput), out = folder.getChildFile (kDemoOutput);

        // Tested before the input is written, so a refused demo doesn't leave a new input file
        // behind.
        if (out.exists() && ! options.force)
        {
            console.error (out.getFileName() + ": output " + out.getFullPathName() + " exists (use --force to replace it)");
            return exitSomeFailed;
        }
        if (! writeDemoInput (options, in, console))
            return exitSomeFailed;

        planned.push_back ({ requestFor (options, in, out, FileFormat::wav), {} });
    }
    else
    {
        planned = plan (options);
    }

    // The album's gain comes first, on a worker while this thread pumps the message loop.
    if (options.album)
    {
        std::optional<AlbumLearn> albumLearn;
        juce::String albumError;
        std::atomic<bool> learnt { false };
        // The worker is the only writer of the result and the error text until join(), after which
        // this thread reads them. It catches exceptions itself, as one leaving a thread function
        // would end the process.
        std::thread worker ([&]
        {
            try
            {
                albumLearn = learnAlbum (options.inputs, options.parameters, options.tpGuarantee, [&console] (const juce::String& s) { console.note (s); },
                                         options.sampleRate);
            }
            catch (const std::exception& e)
            {
                albumError = e.what();
            }
            // Set after success and failure alike; otherwise the loop below would never end on an
            // error.
            learnt.store (true);
        });
        while (! learnt.load())
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (kPumpMilliseconds);
            console.progress (0.0f, "learning the album's gain");
        }
        worker.join();
        console.clearProgress();

        if (! albumLearn.has_value())
        {
            console.error ("album: " + albumError);
            return exitSomeFailed;
        }
        // Ceilings and notes are matched by position, so learnAlbum() must return one of each per
        // input, in input order.
        for (size_t i = 0; i < planned.size(); ++i)
        {
            auto& request = planned[i].request;
            request.albumLearn = albumLearn->learn;
            request.startCeilingDb = albumLearn->ceilingsDb[i];
            request.startCeilingNotes = albumLearn->notes[i];
        }
    }

    const int count = static_cast<int> (planned.size());
    std::vector<std::unique_ptr<FileJob>> jobs;
    // A job is built even for a plan with an error, so that jobs, plans and reports keep the same
    // indices.
    for (const auto& p : planned)
        jobs.push_back (std::make_unique<FileJob> (p.request, [&console] (const juce::String& s) { console.note (s); }));

    // Both vectors get their full size before the threads start and are never resized: workers
    // hold references to them and write to separate elements without a lock.
    std::vector<FileReport> reports (static_cast<size_t> (count));
    std::vector<std::atomic<bool>> finished (static_cast<size_t> (count));
    std::atomic<int> nextJob { 0 }, doneCount { 0 };

    // hardware_concurrency() may return 0 when the number is unknown.
    const auto cores = static_cast<int> (std::max (1u, std::thread::hardware_concurrency()));
    // No more threads than files: 8 jobs asked for and 3 files give 3 threads. With no files one
    // thread starts, finds 0 < 0 false and ends.
    const int workers = std::min (options.jobs > 0 ? options.jobs : cores, std::max (1, count));

    // Workers play the host's audio threads; this thread stays the message thread.
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
    {
        threads.emplace_back ([&]
        {
            // fetch_add() hands each index to exactly one worker; the counter running past count
            // does no harm.
            for (int i = nextJob.fetch_add (1); i < count; i = nextJob.fetch_add (1))
            {
                const auto index = static_cast<size_t> (i);
                if (planned[index].error.isNotEmpty())
                {
                    reports[index].input = planned[index].request.input;
                    reports[index].output = planned[index].request.output;
                    reports[index].error = planned[index].error;
                }
                else
                {
                    // run() has to return its failures in the report, since nothing here catches
                    // an exception.
                    reports[index] = jobs[index]->run();
                }
                // The flag is set after the report is complete, because the printing thread reads
                // the slot as soon as it sees the flag. The counter comes last, so when it reaches
                // count all flags are set.
                finished[index].store (true);
                doneCount.fetch_add (1);
            }
        });
    }

    // Reports come out in the order of the inputs, each as soon as it and those before it are done.
    int printed = 0;
    // If file 2 finishes before file 1, its report waits until file 1 is done. The index has
    // already moved on when the text is built, so printed < count means that another report
    // follows and a blank line is due. Failures are printed even with JSON output.
    const auto printReady = [&]
    {
        while (printed < count && finished[static_cast<size_t> (printed)].load())
        {
            const auto& r = reports[static_cast<size_t> (printed++)];
            if (! r.ok)
                console.error (r.input.getFullPathName() + ": " + r.error);
            else if (! options.json)
                console.report (formatText (r) + (printed < count || options.album ? "\n" : ""));
        }
    };

    auto* messageManager = juce::MessageManager::getInstance();
    while (doneCount.load() < count)
    {
        messageManager->runDispatchLoopUntil (kPumpMilliseconds);
        printReady();

        float total = 0.0f;
        for (const auto& job : jobs)
            total += job->getProgress();
        console.progress (total / static_cast<float> (std::max (1, count)),
                          juce::String (doneCount.load()) + " of " + juce::String (count) + (count == 1 ? " file" : " files") + " done");
    }

    for (auto& t : threads)
        t.join();

    // Destroying the jobs' processors may still post to the message thread: they are
    // gone by now, but let anything queued run before the manager goes.
    messageManager->runDispatchLoopUntil (1);
    console.clearProgress();
    // Jobs that finished after the last pass of the loop are printed here.
    printReady();

    std::optional<AlbumReport> album;
    bool albumTagged = true;
    if (options.album)
    {
        album = albumReport (reports);
        // Tagging comes before either form of the report is printed, so that the tags, the note
        // and the count of tagged files are in it.
        if (options.loudnessTags)
            albumTagged = writeAlbumTags (*album, reports, planned, console);
    }
    if (album.has_value() && ! options.json)
        console.report (formatText (*album));

    if (options.json)
        console.report (formatJson (reports, album));

    // One failed file fails the run, and so does an album tag that could not be written.
    for (const auto& r : reports)
        if (! r.ok)
            return exitSomeFailed;
    return albumTagged ? exitOk : exitSomeFailed;
}

} // namespace qx::cli
