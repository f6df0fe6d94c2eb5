/*
 * Serves a sound file at another sample rate while it is being read. A read copies from a
 * per-channel queue of converted frames; when the queue runs short, the next chunk of source is
 * read, cleared of non-finite values and pushed through soxr, whose output is appended. The
 * converter only runs forwards, so a jump ahead is converted and thrown away, and a step back
 * starts over from frame 0. The queue, the counters and the converter's filter state belong
 * together and are reset together.
 */
#include "Resampler.h"

#include "ProgrammeMeter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qx::cli
{

namespace
{
// Frames read from the source at a time.
constexpr int kSourceChunk = 8192;

class ResamplingReader final : public juce::AudioFormatReader
{
public:
    // Bases are initialised before members, so `s` still holds the reader when its format name is
    // taken; only then is it moved into `source`. The base gets no stream because `source` does
    // the reading.
    ResamplingReader (std::unique_ptr<juce::AudioFormatReader> s, double rate)
        : juce::AudioFormatReader (nullptr, s->getFormatName()), source (std::move (s))
    {
        sampleRate = rate;
        bitsPerSample = 32;
        usesFloatingPointData = true;
        numChannels = source->numChannels;
        // Rounded to the nearest frame: 480000 frames at 48 kHz become 441000 at 44.1 kHz. An
        // empty source still gives a length of one frame.
        lengthInSamples = std::max<juce::int64> (1, std::llround (static_cast<double> (source->lengthInSamples) * rate / source->sampleRate));
        channels = static_cast<int> (numChannels);
        input.setSize (channels, kSourceChunk);
        pending.resize (static_cast<size_t> (channels));
        // Has to come last: it uses `sampleRate` and `channels`, and clears the queues sized just
        // above.
        restart();
    }

    ~ResamplingReader() override
    {
        soxr_delete (soxr);
    }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override
    {
        // With `position` at 20000, a read at 30000 converts and drops 8192 and then 1808 frames;
        // a read at 5000 restarts and drops 5000.
        if (startSampleInFile != position)
        {
            if (startSampleInFile < position)
                restart();
            while (position < startSampleInFile)
            {
                const auto skip = static_cast<int> (std::min<juce::int64> (kSourceChunk, startSampleInFile - position));
                fill (skip);
                consume (nullptr, 0, 0, skip);
            }
        }

        for (int done = 0; done < numSamples;)
        {
            // Long reads go through in chunks, which bounds how much the queue has to hold at
            // once.
            const int n = std::min (kSourceChunk, numSamples - done);
            fill (n);
            consume (destChannels, numDestChannels, startOffsetInDestBuffer + done, n);
            done += n;
        }
        return true;
    }

private:
    std::unique_ptr<juce::AudioFormatReader> source;
    int channels = 0;
    soxr_t soxr = nullptr;
    juce::AudioBuffer<float> input;
    std::vector<std::vector<float>> pending; // converted frames not yet read, per channel
    // Index of the first unread frame, the same for every channel. Frames before it are already
    // consumed and stay in place until `fill` erases them.
    size_t pendingStart = 0;
    juce::int64 position = 0;        // the frame the next read would start at
    juce::int64 produced = 0;        // frames the converter gave, up to lengthInSamples
    // Source frames already read, and so where the next source read starts.
    juce::int64 sourceRead = 0;
    bool flushed = false;

    // Brings converter, queue and counters back to frame 0. The old converter goes first, since
    // its filter still holds audio from the earlier position.
    void restart()
    {
        soxr_delete (soxr);
        soxr_error_t error = nullptr;
        const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
        const auto runtime = soxr_runtime_spec (1);
        soxr = soxr_create (source->sampleRate, sampleRate, static_cast<unsigned> (channels), &error, &io, &quality, &runtime);
        if (soxr == nullptr || error != nullptr)
            throw std::runtime_error (std::string ("the sample-rate converter failed to start: ") + (error != nullptr ? error : "no memory"));
        for (auto& p : pending)
            p.clear();
        pendingStart = 0;
        position = produced = sourceRead = 0;
        flushed = false;
    }

    // Channel 0 speaks for all, because every append, erase and trim treats the channels alike.
    size_t available() const noexcept
    {
        return pending[0].size() - pendingStart;
    }

    /** Converts until `frames` frames wait to be read; past the end, silence. */
    void fill (int frames)
    {
        const auto wanted = static_cast<size_t> (frames);
        if (available() >= wanted)
            return;

        // What was read is dropped before more is appended, so the queue stays short.
        for (auto& p : pending)
            p.erase (p.begin(), p.begin() + static_cast<std::ptrdiff_t> (pendingStart));
        pendingStart = 0;

        // Each pass does one of three things: feeds a source chunk, drains the converter, or pads
        // with silence. The padding always fills the gap, so the loop ends even for a read past
        // the end.
        while (available() < wanted)
        {
            if (sourceRead < source->lengthInSamples)
            {
                const int n = static_cast<int> (std::min<juce::int64> (kSourceChunk, source->lengthInSamples - sourceRead));
                if (! source->read (&input, 0, n, sourceRead, true, true))
                    throw std::runtime_error ("reading failed at " + juce::String (static_cast<double> (sourceRead) / source->sampleRate, 2).toStdString() + " s");
                replaceNonFinite (input.getArrayOfWritePointers(), channels, n);
                sourceRead += n;

                std::vector<const float*> in (static_cast<size_t> (channels));
                for (size_t fed = 0; fed < static_cast<size_t> (n);)
                {
                    for (int c = 0; c < channels; ++c)
                        in[static_cast<size_t> (c)] = input.getReadPointer (c) + fed;
                    // The converter may take only part of the input, so the rest is offered again
                    // from `fed`. A call that neither takes nor gives anything would repeat
                    // forever, hence the exception.
                    const auto [used, made] = convert (in.data(), static_cast<size_t> (n) - fed);
                    if (used == 0 && made == 0)
                        throw std::runtime_error ("the sample-rate converter stalled");
                    fed += used;
                }
            }
            else if (! flushed)
            {
                // The end of the input: the converter gives what its filter still holds.
                flushed = convert (nullptr, 0).second == 0 || produced >= lengthInSamples;
            }
            else
            {
                // Drained: the rest up to the promised length is silence.
                for (auto& p : pending)
                    p.resize (p.size() + (wanted - available()), 0.0f);
            }
        }
    }

    /** One call of the converter: `frames` frames of `in` (nullptr: the end of the
        input); the frames it gave are appended to `pending`, up to the promised length.
        Returns the frames used and the frames given. */
    std::pair<size_t, size_t> convert (const float* const* in, size_t frames)
    {
        // Space for the frames this input yields on average plus a margin for those held back
        // earlier: 8192 frames from 96 to 44.1 kHz give 3764 + 8192 = 11956. When draining,
        // `frames` is 0 and the margin alone remains.
        const auto room = static_cast<size_t> (std::ceil (static_cast<double> (frames) * sampleRate / source->sampleRate)) + kSourceChunk;
        std::vector<float*> out (static_cast<size_t> (channels));
        for (int c = 0; c < channels; ++c)
        {
            auto& p = pending[static_cast<size_t> (c)];
            p.resize (p.size() + room);
            // Taken after the resize, which may move the channel's storage.
            out[static_cast<size_t> (c)] = p.data() + p.size() - room;
        }

        size_t used = 0, made = 0;
        const auto error = soxr_process (soxr, in, frames, &used, out.data(), room, &made);
        if (error != nullptr)
            throw std::runtime_error (std::string ("the sample-rate converter failed: ") + error);

        // Output beyond `lengthInSamples` is dropped here, so the converter's tail cannot make the
        // file longer than announced.
        const auto kept = static_cast<size_t> (std::min<juce::int64> (static_cast<juce::int64> (made), lengthInSamples - produced));
        produced += static_cast<juce::int64> (kept);
        // Cuts off the part of `room` that was not filled, so that `available` counts only real
        // frames.
        for (auto& p : pending)
            p.resize (p.size() - room + kept);
        return { used, made };
    }

    // Needs a preceding `fill` of at least `frames`. A null `dest` just skips frames, and
    // destinations beyond the source's channels get a copy of the last one. The int buffers
    // receive float bits, as `usesFloatingPointData` announces.
    void consume (int* const* dest, int numDest, int offset, int frames)
    {
        for (int c = 0; c < numDest; ++c)
            if (dest[c] != nullptr)
                std::copy_n (pending[static_cast<size_t> (std::min (c, channels - 1))].data() + pendingStart, frames,
                             reinterpret_cast<float*> (dest[c]) + offset);
        pendingStart += static_cast<size_t> (frames);
        position += frames;
    }
};
} // namespace

std::unique_ptr<juce::AudioFormatReader> atRate (std::unique_ptr<juce::AudioFormatReader> source, std::optional<double> rate)
{
    // An exact comparison: even a slightly different rate goes through the converter.
    if (! rate.has_value() || *rate == source->sampleRate)
        return source;
    return std::make_unique<ResamplingReader> (std::move (source), *rate);
}

} // namespace qx::cli
