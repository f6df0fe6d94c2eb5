/*
 * Measures one signal as it streams through: add() hands each block to the true-peak meter, tracks
 * the sample peak, and cuts the block at 100 ms marks so that feed() can interleave each piece for
 * libebur128. At each mark one mean square enters a ring of 30, from which momentary and
 * short-term loudness are averaged. finish() belongs after the last add(), since it flushes the
 * true-peak meter before collecting the levels. The pooled functions read the libebur128 states of
 * several meters, which must still be alive.
 */
#include "ProgrammeMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qx::cli
{

namespace
{
// libebur128 reports silence as minus infinity; that and NaN land on the -100 floor, so the maxima
// and the report see finite numbers.
float lufsFloored (double lufs)
{
    return std::isfinite (lufs) ? static_cast<float> (std::max (-100.0, lufs)) : -100.0f;
}
} // namespace

std::int64_t replaceNonFinite (float* const* channelData, int channels, int numFrames) noexcept
{
    std::int64_t replaced = 0;
    for (int c = 0; c < channels; ++c)
    {
        float* x = channelData[c];
        for (int i = 0; i < numFrames; ++i)
        {
            // (|v| <= FLT_MAX is isfinite (v), in a form that vectorises.)
            const bool finite = std::abs (x[i]) <= std::numeric_limits<float>::max();
            replaced += finite ? 0 : 1;
            x[i] = finite ? x[i] : 0.0f;
        }
    }
    return replaced;
}

struct ProgrammeMeter::State
{
    ebur128_state* meter = nullptr;
    ~State()
    {
        if (meter != nullptr)
            ebur128_destroy (&meter);
    }
};

// channels is declared ahead of truePeak, so the clamped count is ready when truePeak is built.
// The hop rounds to the nearest frame: 44100 Hz gives 44105 / 10 = 4410, and 11025 Hz gives 11030
// / 10 = 1103.
ProgrammeMeter::ProgrammeMeter (double sampleRate, int numChannels, float ceilingDb)
    : state (std::make_unique<State>()),
      channels (std::clamp (numChannels, 1, 2)),
      hop (static_cast<int> ((static_cast<unsigned long> (std::lround (sampleRate)) + 5) / 10)),
      truePeak (sampleRate, channels, ceilingDb)
{
    state->meter = ebur128_init (static_cast<unsigned> (channels), static_cast<unsigned long> (std::lround (sampleRate)),
                                 EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S);
    // Throwing here still releases state, whose destructor accepts a null meter.
    if (state->meter == nullptr)
        throw std::runtime_error ("the loudness meter cannot measure at this sample rate");
    interleaved.resize (static_cast<size_t> (hop * channels));
}

ProgrammeMeter::~ProgrammeMeter() = default;

void ProgrammeMeter::add (const float* const* channelData, int numFrames)
{
    truePeak.add (channelData, numFrames);
    for (int c = 0; c < channels; ++c)
    {
        const float* x = channelData[c];
        float peak = samplePeak;
        for (int i = 0; i < numFrames; ++i)
            peak = std::max (peak, std::abs (x[i]));
        samplePeak = peak;
    }

    // In pieces that end on the 100 ms marks, where the momentary and short-term
    // loudness are read.
    for (int done = 0; done < numFrames;)
    {
        // A piece never exceeds one hop, which is what interleaved has room for. With a hop of
        // 4800, 4000 frames pending and 2000 arriving, the pieces are 800 and 1200.
        const int n = std::min (numFrames - done, hop - inHop);
        feed (channelData, done, n);
        done += n;
        inHop += n;
        if (inHop == hop)
        {
            // libebur128 sums its 400 ms and 3 s windows sample by sample at every read;
            // the same mean squares come from its 100 ms windows, read once each.
            inHop = 0;
            double lufs = 0.0;
            const bool read = ebur128_loudness_window (state->meter, 100, &lufs) == EBUR128_SUCCESS && std::isfinite (lufs);
            newest = (newest + 1) % lastMeanSquares.size();
            // Undoes the loudness formula, because averages must be taken on energy and not on
            // decibels: -20.691 LUFS becomes 0.01. Silence or a failed read is stored as 0.
            lastMeanSquares[newest] = read ? std::pow (10.0, (lufs + 0.691) / 10.0) : 0.0;

            double momentary = 0.0, shortTermSum = 0.0;
            for (size_t k = 0; k < lastMeanSquares.size(); ++k)
            {
                // k counts back from the newest entry; adding the size first keeps the unsigned
                // index from wrapping, so newest 0 and k 1 give slot 29.
                const double z = lastMeanSquares[(newest + lastMeanSquares.size() - k) % lastMeanSquares.size()];
                momentary += k < 4 ? z : 0.0;
                shortTermSum += z;
            }
            const auto toLufs = [] (double meanSquare) { return meanSquare > 0.0 ? -0.691 + 10.0 * std::log10 (meanSquare) : -100.0; };
            // The divisor is 4 from the start, so unfilled slots count as silence: a first mean
            // square of 0.04 averages to 0.01, or -20.69 LUFS.
            maxMomentary = std::max (maxMomentary, lufsFloored (toLufs (momentary / 4.0)));
            shortTerm.push_back (lufsFloored (toLufs (shortTermSum / static_cast<double> (lastMeanSquares.size()))));
            maxShortTerm = std::max (maxShortTerm, shortTerm.back());
        }
    }
}

void ProgrammeMeter::feed (const float* const* channelData, int offset, int numFrames)
{
    float* out = interleaved.data();
    if (channels == 1)
        std::copy_n (channelData[0] + offset, numFrames, out);
    else
        for (int i = 0; i < numFrames; ++i)
        {
            out[2 * i] = channelData[0][offset + i];
            out[2 * i + 1] = channelData[1][offset + i];
        }
    ebur128_add_frames_float (state->meter, out, static_cast<size_t> (numFrames));
}

Levels ProgrammeMeter::finish()
{
    truePeak.finish();

    Levels levels;
    double value = 0.0;
    if (ebur128_loudness_global (state->meter, &value) == EBUR128_SUCCESS)
        levels.integratedLufs = lufsFloored (value);
    // A failed or non-finite reading leaves the range at the default Levels gives it.
    if (ebur128_loudness_range (state->meter, &value) == EBUR128_SUCCESS && std::isfinite (value))
        levels.loudnessRangeLu = static_cast<float> (value);
    levels.maxMomentaryLufs = maxMomentary;
    levels.maxShortTermLufs = maxShortTerm;
    levels.truePeakDb = truePeak.getPeakDb();
    // A peak of 0.5 gives -6.02 dB; zero is kept away from the logarithm.
    levels.samplePeakDb = samplePeak > 0.0f ? std::max (-100.0f, 20.0f * std::log10 (samplePeak)) : -100.0f;
    levels.overs = truePeak.getOvers();
    return levels;
}

float ProgrammeMeter::pooledIntegratedLufs (const std::vector<const ProgrammeMeter*>& meters)
{
    std::vector<ebur128_state*> states;
    for (const auto* m : meters)
        states.push_back (m->state->meter);
    double value = 0.0;
    if (states.empty() || ebur128_loudness_global_multiple (states.data(), states.size(), &value) != EBUR128_SUCCESS)
        return -100.0f;
    return lufsFloored (value);
}

float ProgrammeMeter::pooledLoudnessRangeLu (const std::vector<const ProgrammeMeter*>& meters)
{
    std::vector<ebur128_state*> states;
    for (const auto* m : meters)
        states.push_back (m->state->meter);
    double value = 0.0;
    if (states.empty() || ebur128_loudness_range_multiple (states.data(), states.size(), &value) != EBUR128_SUCCESS
        || ! std::isfinite (value))
        return 0.0f;
    return static_cast<float> (value);
}

} // namespace qx::cli
