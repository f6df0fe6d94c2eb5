#pragma once

#include "KWeighting.h"
#include "TruePeakDetector.h"

#include <array>
#include <vector>

namespace qx::cli
{

/** What a file's report shows of a signal. Levels of silence are floored at -100. */
struct Levels
{
    float integratedLufs = -100.0f;   // ITU-R BS.1770 gated loudness
    float loudnessRangeLu = 0.0f;     // EBU Tech 3342 loudness range
    float maxMomentaryLufs = -100.0f; // largest 400 ms loudness, read every 100 ms
    float maxShortTermLufs = -100.0f; // largest 3 s loudness, read every 100 ms
    float truePeakDb = -100.0f;       // dBTP (the report's: 8x, FineTruePeak; LevelMeter's own: 4x)
    float samplePeakDb = -100.0f;     // dBFS
    long long overs = 0;              // interpolated points above the ceiling
    long long nonFinite = 0;          // NaN or infinite samples replaced by 0 (input only)
};

/** Measures one or two channels fed block by block with the limiter's own DSP: the
    K-weighting filter, the gated loudness of 100 ms sub-blocks and the true-peak
    detector. The sub-block powers stay available for choosing a learn excerpt. */
class LevelMeter
{
public:
    LevelMeter (double sampleRate, int channels);

    void add (const float* const* channelData, int numFrames);

    /** Flushes the true-peak detector and returns the levels of everything added. */
    Levels finish();

    /** K-weighted mean square of each complete 100 ms sub-block, channels summed. */
    const std::vector<double>& getSubBlockPowers() const noexcept { return subBlocks; }
    int getSubBlockLength() const noexcept { return subBlockLength; }

private:
    int channels;
    int subBlockLength;
    std::array<qx::KWeighting, 2> weighting {};
    std::array<qx::TruePeak, 2> truePeak {};
    double accumulator = 0.0;
    int accumulated = 0;
    std::vector<double> subBlocks;
    float truePeakMax = 0.0f;
    float samplePeakMax = 0.0f;
};

/** The start (in sub-blocks) of the `windowLength` consecutive sub-blocks with the largest
    summed power; the earliest such window on ties, 0 when there are fewer sub-blocks. */
int loudestWindow (const std::vector<double>& subBlockPowers, int windowLength);

} // namespace qx::cli
