// The processor's audio path: prepareToPlay and the block, stage by stage.

#include "Processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Learn capture length in seconds.
constexpr double kLearnSeconds = 8.0;

// History entries per second.
constexpr double kHistoryRate = 120.0;

/** pick (init, map (x[0]), map (x[1]), ...) for a pick that is associative and
    commutative on the values at hand (the largest or the smallest of non-NaN
    floats): in eight independent lanes, which the compiler vectorises (a single
    running std::max it must keep in order, as std::max is not associative for
    NaNs). */
template <typename Pick, typename Map>
float rangeReduce (const float* x, int n, float init, Pick pick, Map map) noexcept
{
    std::array<float, 8> lanes;
    lanes.fill (init);
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (size_t j = 0; j < 8; ++j)
            lanes[j] = pick (lanes[j], map (x[static_cast<size_t> (k) + j]));
    for (; k < n; ++k)
        lanes[0] = pick (lanes[0], map (x[k]));

    float result = lanes[0];
    for (size_t j = 1; j < 8; ++j)
        result = pick (result, lanes[j]);
    return result;
}

constexpr auto larger = [] (float a, float b) noexcept { return std::max (a, b); };
constexpr auto smaller = [] (float a, float b) noexcept { return std::min (a, b); };
constexpr auto same = [] (float v) noexcept { return v; };
constexpr auto magnitude = [] (float v) noexcept { return std::abs (v); };

/** A sample as the limiter takes it: NaN and infinity (from upstream, or a gain that
    overflows) are silence, before they can reach the learn capture, the graph or a
    meter. (|v| <= FLT_MAX is isfinite (v), in a form the compiler vectorises.) */
inline float finiteOrSilence (float v) noexcept
{
    return std::abs (v) <= std::numeric_limits<float>::max() ? v : 0.0f;
}
} // namespace

float LimiterProcessor::gainOfParameter (float db) noexcept
{
    // Values of -100 dB or less stand for silence.
    return db > -100.0f ? qx::decibelsToGain (db) : 0.0f;
}

//==============================================================================
void LimiterProcessor::prepareToPlay (double newSampleRate, int)
{
    if (learnThread.joinable())
        learnThread.join();

    learnCaptured.store (false);
    learnReady.store (false);
    learnBusy.store (false);

    sampleRate = newSampleRate;
    paramsValid = false;
    gainCoef = qx::onePoleCoef (0.020, sampleRate);
    loudnessCoef = qx::onePoleCoef (3.0, sampleRate);
    engine.prepare (sampleRate);
    engine.configure (engMode(), rawTp->load() > 0.5f);

    outputTap.design (sampleRate);

    gainNow = gainOfParameter (rawGain->load());
    truePeakMeter.reset();

    learnLength = qx::nearestInt (kLearnSeconds * sampleRate);
    learnLeft.assign (static_cast<size_t> (learnLength), 0.0f);
    learnRight.assign (static_cast<size_t> (learnLength), 0.0f);
    learnPos = 0;
    learnCapturing = false;

    const auto latency = engine.latency();
    latencySamples.store (latency);
    setLatencySamples (latency);
    prepared.store (true);

    historyHop = std::max (1, qx::nearestInt (sampleRate / kHistoryRate));
    hop = {};

    triggerAsyncUpdate();
}

//==============================================================================
/*  One block, top down:

      followModeAndTruePeak   a mode or True Peak change reconfigures the engine
      readBlockSettings       the parameters, read once
      followLearnSwitch       a learn capture starts, goes on or stops

      then for every step of up to Engine::kBlockStep frames:
        applyInputGain        the smoothed input gain (and the learn capture)
        limitStep             the engine
        recordHistory         the graph's peaks and reductions, a hop at a time

      outputTap               dither, and the loudness of what goes out
      truePeakMeter           the output's true-peak hold
      publishMeters           what the editor and the host read
*/
void LimiterProcessor::process (juce::AudioBuffer<float>& buffer, bool hostBypass)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int channels = std::min (buffer.getNumChannels(), 2);
    float* const audio[2] = { channels > 0 ? buffer.getWritePointer (0) : nullptr,
                              channels > 1 ? buffer.getWritePointer (1) : nullptr };

    followModeAndTruePeak();
    const auto settings = readBlockSettings (hostBypass);
    followLearnSwitch (channels);

    BlockPeaks block;
    Step step;
    step.channels = channels;

    for (int start = 0; start < numSamples; start += Engine::kBlockStep)
    {
        step.start = start;
        step.n = std::min (Engine::kBlockStep, numSamples - start);

        applyInputGain (audio, settings.targetGain, step);
        limitStep (audio, settings, step);
        recordHistory (audio, step, block);
    }

    outputTap.process (audio[0], audio[1], channels, numSamples);
    truePeakMeter.process (audio, channels, numSamples);

    for (int c = 2; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, numSamples);

    publishMeters (block);
}

void LimiterProcessor::followModeAndTruePeak()
{
    // The one place where the audio thread may allocate (the engine's delay lines are
    // resized) and post an async update: the host learns the new latency from it.
    const int mode = engMode();
    const bool truePeak = rawTp->load() > 0.5f;
    if (mode != engine.getMode() || truePeak != engine.isTruePeakOn())
    {
        engine.configure (mode, truePeak);
        latencySamples.store (engine.latency());
        triggerAsyncUpdate();
    }
}

LimiterProcessor::BlockSettings LimiterProcessor::readBlockSettings (bool hostBypass) noexcept
{
    BlockSettings s;
    s.bypass = hostBypass || rawBypass->load() > 0.5f;
    s.targetGain = s.bypass ? 1.0f : gainOfParameter (rawGain->load());

    // The engine's settings take seven exponentials: made again only when they change.
    const float ceilDb = rawCeil->load(), relMs = rawRel->load();
    if (! paramsValid || ceilDb != paramsCeilDb || relMs != paramsRelMs || s.bypass != paramsBypass)
    {
        engineParams = Engine::makeParams (ceilDb, relMs, s.bypass, sampleRate);
        paramsCeilDb = ceilDb;
        paramsRelMs = relMs;
        paramsBypass = s.bypass;
        paramsValid = true;
    }
    s.engine = engineParams;

    const int ditherIndex = qx::nearestInt (rawDither->load());
    outputTap.configure (loudnessCoef, ! s.bypass && ditherIndex != 0, ditherIndex == 1 ? 1.0f / 32768.0f : 1.0f / 8388608.0f);
    return s;
}

void LimiterProcessor::followLearnSwitch (int channels) noexcept
{
    // Listening starts a capture unless one is running or a finished one waits for the
    // analysis; anything else (the switch off, a capture waiting) stops capturing, which
    // abandons a capture in progress.
    if (rawLearn->load() > 0.5f && ! learnCaptured.load())
    {
        if (! learnCapturing)
        {
            learnCapturing = true;
            learnPos = 0;
            learnChannels = channels;
        }
    }
    else
    {
        learnCapturing = false;
    }
}

void LimiterProcessor::applyInputGain (float* const* audio, float targetGain, Step& step) noexcept
{
    const float c = gainCoef;

    // Once the smoothed gain has settled on its fixed point every frame of the step
    // gets the same factor, and without a capture running the channels go through
    // one at a time.
    if (! learnCapturing && c * gainNow + (1.0f - c) * targetGain == gainNow)
    {
        std::fill_n (step.inPeaks.begin(), step.n, 0.0f);

        for (int ch = 0; ch < step.channels; ++ch)
        {
            float* x = audio[ch] + step.start;
            const float gain = gainNow;
            for (int j = 0; j < step.n; ++j)
            {
                const float y = finiteOrSilence (finiteOrSilence (x[j]) * gain);
                x[j] = y;
                step.inPeaks[static_cast<size_t> (j)] = std::max (step.inPeaks[static_cast<size_t> (j)], std::abs (y));
            }
        }
        return;
    }

    for (int j = 0; j < step.n; ++j)
    {
        const int i = step.start + j;
        gainNow = c * gainNow + (1.0f - c) * targetGain;
        float inPeak = 0.0f;

        for (int ch = 0; ch < step.channels; ++ch)
        {
            const float x = finiteOrSilence (audio[ch][i]);
            if (learnCapturing && learnPos < learnLength)
                (ch == 0 ? learnLeft : learnRight)[static_cast<size_t> (learnPos)] = x;
            audio[ch][i] = finiteOrSilence (x * gainNow);
            inPeak = std::max (inPeak, std::abs (audio[ch][i]));
        }

        step.inPeaks[static_cast<size_t> (j)] = inPeak;

        if (learnCapturing && ++learnPos >= learnLength)
        {
            learnCapturing = false;
            learnCaptured.store (true);
            triggerAsyncUpdate(); // a full capture is handed to the message thread
        }
    }
}

void LimiterProcessor::limitStep (float* const* audio, const BlockSettings& settings, Step& step) noexcept
{
    // Without channels the engine still runs, on silence.
    if (step.channels == 0)
        step.silence.fill (0.0f);

    float* data[2] = { step.channels > 0 ? audio[0] + step.start : step.silence.data(),
                       step.channels > 1 ? audio[1] + step.start : nullptr };
    engine.processBlock (data, std::max (step.channels, 1), step.n, settings.engine, step.gains.data(),
                         engine.getMode() == 2 ? step.bandReductions.data() : nullptr);
}

void LimiterProcessor::recordHistory (float* const* audio, const Step& step, BlockPeaks& block) noexcept
{
    const bool multiband = engine.getMode() == 2;

    for (int j = 0; j < step.n;)
    {
        const int end = std::min (step.n, j + std::max (historyHop - hop.count, 1));

        hop.peakIn = rangeReduce (step.inPeaks.data() + j, end - j, hop.peakIn, larger, same);
        for (int c = 0; c < step.channels; ++c)
            hop.peakOut = rangeReduce (audio[c] + step.start + j, end - j, hop.peakOut, larger, magnitude);

        // Outside multiband a frame's reduction is a falling function of its wideband
        // gain alone, so the largest reduction of a hop or a block is that of its
        // smallest gain: one logarithm per hop and block instead of one per frame.
        if (multiband)
        {
            for (int k = j; k < end; ++k)
            {
                const auto ku = static_cast<size_t> (k);
                const float gr = step.bandReductions[ku] + Engine::reductionOfGain (step.gains[ku]);
                block.reduction = std::max (block.reduction, gr);
                hop.peakGr = std::max (hop.peakGr, gr);
            }
        }
        else
        {
            const float least = rangeReduce (step.gains.data() + j, end - j, 1.0f, smaller, same);
            hop.leastGain = std::min (hop.leastGain, least);
            block.leastGain = std::min (block.leastGain, least);
        }

        hop.count += end - j;
        j = end;

        if (hop.count >= historyHop)
        {
            const auto pos = static_cast<size_t> (historyPos.load (std::memory_order_relaxed));
            historyIn[pos].store (hop.peakIn, std::memory_order_relaxed);
            historyOut[pos].store (hop.peakOut, std::memory_order_relaxed);
            historyGr[pos].store (std::max (hop.peakGr, Engine::reductionOfGain (hop.leastGain)), std::memory_order_relaxed);
            historyPos.store ((static_cast<int> (pos) + 1) % kHistorySize, std::memory_order_relaxed);
            hop = {};
        }
    }
}

void LimiterProcessor::publishMeters (const BlockPeaks& block) noexcept
{
    const float hold = truePeakMeter.getHold();
    loudnessLufs.store (static_cast<float> (-0.691 + 10.0 * std::log10 (static_cast<double> (outputTap.getPower()) + 1.0e-12)));
    learnSecondsLeft.store (learnCapturing ? static_cast<float> ((learnLength - learnPos) / sampleRate) : 0.0f);
    historyLatency.store (qx::nearestInt (static_cast<double> (engine.latency()) / historyHop), std::memory_order_relaxed);
    grDb.store (std::max (block.reduction, Engine::reductionOfGain (block.leastGain)));
    truePeakDb.store (hold > 0.0f ? std::max (static_cast<float> (20.0 * std::log10 (static_cast<double> (hold))), -100.0f) : -100.0f);
}
