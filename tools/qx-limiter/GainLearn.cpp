// Finding the input gain over whole decoded files: the whole-file learn's search, and the
// album's, which pools every file's gating blocks.

#include "GainLearn.h"

#include "AudioFiles.h"
#include "Decibels.h"
#include "HostedLimiter.h"
#include "Resampler.h"

#include <algorithm>
#include <cmath>

namespace qx::cli
{

namespace
{
// Frames read from the file at a time.
constexpr int kChunkFrames = 16384;

juce::String seconds2 (double s)
{
    return juce::String (s, 2) + " s";
}

/** The note for a whole-file or album learn that could not meet its target. */
juce::String unreachableNote (GainSearch::Limit limit, float target, const GainSearch::Result& r, float inputLufs, float ceilingDb)
{
    // Built ahead of the switch because three of the four limits quote it; the silent case has no
    // loudness worth quoting.
    const auto at = "at " + db1 (r.gainDb) + " the output measures " + juce::String (r.lufs, 2) + " LUFS";
    switch (limit)
    {
        case GainSearch::Limit::highestGain:
            // Two causes end at the highest gain. If the input raised by that gain would pass the
            // target, the limiter is what holds it back: for a target of -8 LUFS, an input at -20
            // could reach +4. An input at -40 would only reach -16, so there the gain itself runs
            // out.
            if (inputLufs + GainSearch::kHighestGainDb >= target)
                return "the target " + juce::String (target, 1) + " LUFS is out of reach under the " + juce::String (ceilingDb, 1)
                     + " dB ceiling: even the largest gain (+24 dB) only limits harder; " + at + " (rendered so)";
            return "the target " + juce::String (target, 1) + " LUFS needs more than the largest gain (+24 dB); " + at + " (rendered so)";
        case GainSearch::Limit::lowestGain:
            return "the target " + juce::String (target, 1) + " LUFS needs less than the smallest gain (-12 dB); " + at + " (rendered so)";
        case GainSearch::Limit::silent:
            return "nothing to measure (silent, or shorter than 0.4 s): gain unchanged";
        case GainSearch::Limit::none:
            break;
    }
    // An empty note means that the target was met.
    return {};
}
} // namespace

juce::String db1 (float db)
{
    return (db > 0.0f ? "+" : "") + juce::String (db, 1) + " dB";
}

float onDbGrid (float db)
{
    return std::round (db / kCeilingGridDb) * kCeilingGridDb;
}

// Takes the excess off in whole grid steps, rounded up and never fewer than one, so the result
// moves down even for a zero or negative excess. The small allowance keeps rounding noise from
// costing an extra step: an excess of 2.0005 steps takes off 2, one of 2.3 steps takes off 3.
float lowerCeiling (float ceilingDb, float excessDb)
{
    return onDbGrid (ceilingDb - std::max (kCeilingGridDb, std::ceil (excessDb / kCeilingGridDb - 1.0e-3f) * kCeilingGridDb));
}

// The parameter's choices are in a different order from the engine's mode numbers: 0 gives 1, 1
// gives 2 and 2 gives 0. The index is clamped first, so a value outside the range picks the
// nearest end instead of reading past the table.
int engineModeOf (float modeIndex)
{
    constexpr int modes[] = { 1, 2, 0 };
    return modes[std::clamp (qx::nearestInt (modeIndex), 0, 2)];
}

// One buffer is reused for every chunk, so `body` must copy what it wants to keep and use only the
// first n frames. A length of 40000 arrives as 16384, 16384 and 7232 frames; a length of zero
// never calls `body`. A failed read throws after earlier chunks have already been handed over.
void forEachChunk (juce::AudioFormatReader& reader, juce::int64 start, juce::int64 length, int channels,
                   const std::function<void (juce::AudioBuffer<float>&, int)>& body)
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

// Holds the whole file in memory and feeds the meter in the same pass. `nonFinite` is added to,
// not reset, and the meter is left unfinished: a caller that wants its figures calls finish()
// first.
Programme decodeProgramme (juce::AudioFormatReader& reader, int channels, ProgrammeMeter& meter, juce::int64& nonFinite,
                           const std::function<void (int)>& progress)
{
    Programme p;
    p.sampleRate = reader.sampleRate;
    p.channels.resize (static_cast<size_t> (channels));
    for (auto& c : p.channels)
        c.reserve (static_cast<size_t> (reader.lengthInSamples));

    forEachChunk (reader, 0, reader.lengthInSamples, channels, [&] (juce::AudioBuffer<float>& chunk, int n)
    {
        // Must come before the meter and the copy, so that both get the same cleaned samples.
        nonFinite += replaceNonFinite (chunk.getArrayOfWritePointers(), channels, n);
        meter.add (chunk.getArrayOfReadPointers(), n);
        for (int c = 0; c < channels; ++c)
            p.channels[static_cast<size_t> (c)].insert (p.channels[static_cast<size_t> (c)].end(), chunk.getReadPointer (c),
                                                        chunk.getReadPointer (c) + n);
        progress (n);
    });
    return p;
}

// Each round of the search passes a set of gains; every gain is simulated on every programme, and
// the blocks of all programmes are pooled into one loudness per gain. Peaks are collected only for
// a single programme, and `probeDone` is called once per gain, after the round's simulations.
GainSearch::Result learnGain (const std::vector<const Programme*>& programmes, const LearnSettings& settings, float target, float guessDb,
                              float stepDb, const std::function<void()>& probeDone, ProbePeaks* peaks, int firstMeteredRound)
{
    // A first round from a rough guess lies far from the gain found: its true peaks are
    // not needed, and need not be metered.
    const bool wantPeaks = peaks != nullptr && programmes.size() == 1;
    int round = 0;
    const auto measure = [&] (const std::vector<float>& gains)
    {
        // The round is compared before it is incremented, so a `firstMeteredRound` of 1 leaves
        // just the first round unmetered.
        const bool meterPeaks = wantPeaks && round++ >= firstMeteredRound;
        // Sized in full before the jobs start: each job writes only its own slot, so the threads
        // need no lock.
        std::vector<std::vector<std::vector<double>>> subBlocks (gains.size(), std::vector<std::vector<double>> (programmes.size()));
        std::vector<float> truePeaks (gains.size(), 0.0f);
        const int jobs = static_cast<int> (gains.size() * programmes.size());
        runOnTwoThreads (jobs, [&] (int j)
        {
            // The job number runs through the files first, then the gains: with 3 programmes, job
            // 7 is gain 2, file 1.
            const auto g = static_cast<size_t> (j) / programmes.size(), f = static_cast<size_t> (j) % programmes.size();
            // A copy for each job, because the sample rate may differ from file to file.
            auto s = settings;
            s.sampleRate = programmes[f]->sampleRate;
            if (meterPeaks)
            {
                FineTruePeak meter (s.sampleRate, programmes[f]->numChannels(), 0.0f);
                subBlocks[g][f] = simulateSubBlocks (*programmes[f], s, gains[g], &meter);
                // The tail has to be flushed before the peak is read, or a peak near the last
                // samples could be missed.
                meter.finish();
                truePeaks[g] = meter.getPeakDb();
            }
            else
            {
                subBlocks[g][f] = simulateSubBlocks (*programmes[f], s, gains[g]);
            }
        });
        if (meterPeaks)
            for (size_t g = 0; g < gains.size(); ++g)
                peaks->emplace_back (gains[g], truePeaks[g]);

        std::vector<float> lufs;
        for (const auto& perFile : subBlocks)
        {
            std::vector<const std::vector<double>*> pool;
            for (const auto& s : perFile)
                pool.push_back (&s);
            lufs.push_back (pooledGatedLoudness (pool));
            if (probeDone)
                probeDone();
        }
        return lufs;
    };

    return GainSearch::run (target, guessDb, stepDb, measure);
}

// Silence counts as neither valid nor reached and reports a gain of 0 dB, whatever the search
// returned.
FileReport::Learn describeLearn (const GainSearch::Result& r, float target, float inputLufs, float ceilingDb, const juce::String& method)
{
    FileReport::Learn learn;
    learn.method = method;
    learn.valid = r.limit != GainSearch::Limit::silent;
    learn.gainDb = learn.valid ? r.gainDb : 0.0f;
    learn.targetLufs = target;
    learn.simulatedLufs = r.lufs;
    learn.probes = r.probes;
    learn.reached = r.limit == GainSearch::Limit::none;
    learn.note = unreachableNote (r.limit, target, r, inputLufs, ceilingDb);
    return learn;
}

// Finds one gain for all files, then lowers the ceiling of single files whose simulated true peak
// is over, and searches again. Files are decoded anew for each pass, which costs time but keeps
// only one file's samples in memory.
AlbumLearn learnAlbum (const std::vector<juce::File>& inputs, const std::vector<ParameterValue>& parameters, bool tpGuarantee,
                       const FileJob::NoteFunction& note, std::optional<double> sampleRate)
{
    // Hosted only to read the parameter values; no audio runs through it here. The 48 kHz in the
    // settings is replaced by each file's own rate before a simulation.
    HostedLimiter limiter (2, parameters);
    limiter.prepare (48000.0, 512);
    const float ceiling = limiter.getValue ("ceil");
    const float target = limiter.getValue ("target");
    const LearnSettings settings { 48000.0, engineModeOf (limiter.getValue ("mode")), limiter.getValue ("tp") > 0.5f, ceiling,
                                   limiter.getValue ("rel") };

    const auto decodeFile = [sampleRate] (const juce::File& file, std::vector<std::shared_ptr<ProgrammeMeter>>* meters)
    {
        try
        {
            const auto reader = atRate (openInput (file), sampleRate);
            const int channels = static_cast<int> (reader->numChannels);
            auto meter = std::make_shared<ProgrammeMeter> (reader->sampleRate, channels, 0.0f);
            juce::int64 nonFinite = 0;
            auto programme = decodeProgramme (*reader, channels, *meter, nonFinite, [] (int) {});
            if (meters != nullptr)
            {
                meter->finish();
                meters->push_back (meter);
            }
            return programme;
        }
        catch (const std::exception& e)
        {
            // Adds the file's name, since an error from one of many files would not say which it
            // was.
            throw FileError (file.getFileName() + ": " + e.what());
        }
    };

    // The album's loudness as it stands, for the first guess.
    std::vector<std::shared_ptr<ProgrammeMeter>> meters;
    // The decoded samples are dropped at once; only the finished meters are kept for pooling.
    for (const auto& file : inputs)
        decodeFile (file, &meters);
    std::vector<const ProgrammeMeter*> pool;
    for (const auto& m : meters)
        pool.push_back (m.get());
    const float inputLufs = ProgrammeMeter::pooledIntegratedLufs (pool);

    // Each file's ceiling: the one asked for, lowered where a file's simulated output
    // peaks over it between samples.
    AlbumLearn album;
    album.ceilingsDb.assign (inputs.size(), ceiling);
    album.notes.assign (inputs.size(), {});

    const auto measure = [&] (const std::vector<float>& gains)
    {
        std::vector<std::vector<std::vector<double>>> subBlocks (gains.size());
        // Files are the outer loop so that each is decoded once per round, however many gains are
        // tried.
        for (size_t f = 0; f < inputs.size(); ++f)
        {
            const auto& file = inputs[f];
            const auto programme = decodeFile (file, nullptr);
            auto s = settings;
            s.sampleRate = programme.sampleRate;
            // Read afresh on each call, so a later search uses the ceilings lowered in the
            // meantime.
            s.ceilingDb = album.ceilingsDb[f];
            std::vector<std::vector<double>> perGain (gains.size());
            runOnTwoThreads (static_cast<int> (gains.size()), [&] (int g)
            {
                perGain[static_cast<size_t> (g)] = simulateSubBlocks (programme, s, gains[static_cast<size_t> (g)]);
            });
            for (size_t g = 0; g < gains.size(); ++g)
                subBlocks[g].push_back (std::move (perGain[g]));
        }

        std::vector<float> lufs;
        for (const auto& perFile : subBlocks)
        {
            std::vector<const std::vector<double>*> blocks;
            for (const auto& b : perFile)
                blocks.push_back (&b);
            lufs.push_back (pooledGatedLoudness (blocks));
        }
        return lufs;
    };

    // An input at -20 LUFS with a target of -14 starts at +6 dB. At or below the absolute gate the
    // difference means nothing, so the search starts at 0 dB.
    const float guess = inputLufs > qx::kAbsoluteGateLufs ? target - inputLufs : 0.0f;
    auto result = GainSearch::run (target, guess, 2.0f, measure);
    int probes = result.probes;

    // The true peak of every file's simulated output at the album's gain: a file over
    // the ceiling gets a lower one, and the album's gain is found again.
    for (int check = 0; tpGuarantee && settings.truePeak && result.limit != GainSearch::Limit::silent && check < kMostRenders; ++check)
    {
        bool lowered = false;
        for (size_t f = 0; f < inputs.size(); ++f)
        {
            const auto programme = decodeFile (inputs[f], nullptr);
            auto s = settings;
            s.sampleRate = programme.sampleRate;
            s.ceilingDb = album.ceilingsDb[f];
            // Overs are counted against the ceiling asked for, even when the file is simulated
            // with a lower one.
            FineTruePeak truePeak (programme.sampleRate, programme.numChannels(), ceiling);
            simulateSubBlocks (programme, s, result.gainDb, &truePeak);
            truePeak.finish();
            // The excess over the requested ceiling comes off the file's current one, so
            // reductions add up: with -1.0 asked for, -1.2 in use and a peak of -0.9, the excess
            // of 0.1 is taken from -1.2.
            const float lower = lowerCeiling (album.ceilingsDb[f], truePeak.getPeakDb() - ceiling);
            // A file without overs keeps its ceiling, as does one that would fall below the lowest
            // ceiling allowed.
            if (truePeak.getOvers() == 0 || lower < kLowestCeilingDb)
                continue;
            album.notes[f].add ("simulated at a " + db1 (album.ceilingsDb[f]) + " ceiling, the true peak was "
                                + juce::String (truePeak.getPeakDb(), 2) + " dBTP");
            album.ceilingsDb[f] = lower;
            lowered = true;
        }
        if (! lowered)
            break;
        // Lower ceilings change the pooled loudness, so the gain is searched again, from the last
        // result and with a much smaller step because it should lie close by.
        result = GainSearch::run (target, result.gainDb, 0.15f, measure);
        probes += result.probes;
    }

    album.learn = describeLearn (result, target, inputLufs, ceiling, "album");
    // Replaces the last search's count with the total over all searches.
    album.learn.probes = probes;
    if (note)
        note ("album of " + juce::String (inputs.size()) + " files: " + (album.learn.valid ? "learned gain " + juce::String (album.learn.gainDb, 2) + " dB for "
                                                                                             + juce::String (target, 1) + " LUFS"
                                                                                       : juce::String ("silent; gain unchanged")));
    return album;
}

} // namespace qx::cli
