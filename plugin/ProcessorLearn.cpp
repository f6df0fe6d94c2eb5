// The loudness learn as the processor runs it: the worker that simulates the limiter on
// the captured audio, and the hand-over of its result on the message thread.

#include "Processor.h"

#include "LearnSimulation.h"

#include <system_error>

float LimiterProcessor::simulateLufs (float gainDb) const
{
    const qx::LearnCapture capture { learnLeft.data(), learnRight.data(), learnLength, learnChannels };
    const qx::LearnSettings settings { sampleRate, engMode(), rawTp->load() > 0.5f, rawCeil->load(), rawRel->load() };
    return qx::simulateLufs (capture, settings, gainDb);
}

void LimiterProcessor::runLearnAnalysis()
{
    const float target = rawTarget->load();
    // Probes run two at a time on the two cores when there are two; the result is the
    // one the one-at-a-time search finds.
    const auto result = qx::findLearnGainParallel (target, [this] (float gainDb) { return simulateLufs (gainDb); });

    learnGainDb.store (result.gainDb);
    learnValid.store (result.valid);
    learnReady.store (true);
    triggerAsyncUpdate();
}

void LimiterProcessor::startLearnAnalysis()
{
    if (! learnCaptured.load() || learnBusy.load() || learnReady.load())
        return;

    if (learnThread.joinable())
        learnThread.join();

    learnBusy.store (true);

    try
    {
        if (failNextLearnStartForTest)
        {
            failNextLearnStartForTest = false;
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
        }

        learnThread = std::thread ([this] { runLearnAnalysis(); });
    }
    catch (const std::system_error&)
    {
        // No worker could be started: give up this learn and leave the gain alone.
        learnBusy.store (false);
        learnCaptured.store (false);
        setChoiceNotifyingHost ("learn", 0.0f);
    }
}

void LimiterProcessor::finishLearnAnalysis()
{
    if (! learnReady.load())
        return;

    if (learnThread.joinable())
        learnThread.join();

    if (learnValid.load())
    {
        if (auto* gain = parameters.getParameter ("gain"))
        {
            gain->beginChangeGesture();
            gain->setValueNotifyingHost (gain->convertTo0to1 (learnGainDb.load()));
            gain->endChangeGesture();
        }
    }

    setChoiceNotifyingHost ("learn", 0.0f);

    learnBusy.store (false);
    learnReady.store (false);
    learnCaptured.store (false);
}
