#pragma once

#include "FineTruePeak.h"
#include "LevelMeter.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qx::cli
{

/** Replaces NaN and infinite samples by 0 in place; returns how many there were. */
std::int64_t replaceNonFinite (float* const* channelData, int channels, int numFrames) noexcept;

/** The report's meter of one signal: libebur128 for the loudness figures (integrated,
    range, largest momentary and short-term, every 100 ms: libebur128's mean square of
    each 100 ms, averaged over the last 4 and 30 of them), FineTruePeak for the
    true peak and the overs, and the sample peak. The input must be finite (see
    replaceNonFinite()). The short-term loudness of every 100 ms stays available, for
    plotting. */
class ProgrammeMeter
{
public:
    /** `ceilingDb`: the level above which interpolated points count as overs. */
    ProgrammeMeter (double sampleRate, int channels, float ceilingDb);
    ~ProgrammeMeter();

    void add (const float* const* channelData, int numFrames);

    /** The levels of everything added (the true-peak meter is flushed first). */
    Levels finish();

    /** Short-term loudness (LUFS, floored at -100) at the end of every complete 100 ms. */
    const std::vector<float>& getShortTermSeries() const noexcept { return shortTerm; }

    /** BS.1770 loudness of several meters' signals taken as one programme: their gating
        blocks pooled (album loudness); -100 when nothing passes the gates. */
    static float pooledIntegratedLufs (const std::vector<const ProgrammeMeter*>& meters);

    /** Loudness range of several signals taken as one programme. */
    static float pooledLoudnessRangeLu (const std::vector<const ProgrammeMeter*>& meters);

private:
    struct State;
    std::unique_ptr<State> state;
    int channels;
    int hop; // frames per 100 ms, as libebur128 counts them
    int inHop = 0;
    std::vector<float> interleaved;
    FineTruePeak truePeak;
    float samplePeak = 0.0f;
    float maxMomentary = -100.0f, maxShortTerm = -100.0f;
    std::vector<float> shortTerm;
    std::array<double, 30> lastMeanSquares {}; // of the last 3 s, 100 ms each (silence before the start)
    size_t newest = 0;

    void feed (const float* const* channelData, int offset, int numFrames);

    ProgrammeMeter (const ProgrammeMeter&) = delete;
    ProgrammeMeter& operator= (const ProgrammeMeter&) = delete;
};

} // namespace qx::cli
