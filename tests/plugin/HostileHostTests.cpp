// Hosts at their worst: random block sizes up to 8192 that change every block, every
// sample rate from 22.05 to 192 kHz, mono and stereo, every parameter automated every
// block, states restored and editors opened and closed between blocks, learns started
// and interrupted; and upstream plug-ins that send NaN or infinity.
#include "RealtimeCounters.h"
#include "ScratchSettings.h"

#include <cmath>
#include <limits>
#include <random>

using namespace qxtest;

namespace
{
bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (c, i)))
                return false;
    return true;
}

// Everything the processor publishes to its editor and its host.
::testing::AssertionResult publishedValuesAreFinite (const LimiterProcessor& p)
{
    for (const float v : { p.grDb.load(), p.truePeakDb.load(), p.loudnessLufs.load(), p.learnSecondsLeft.load(), p.learnGainDb.load() })
        if (! std::isfinite (v))
            return ::testing::AssertionFailure() << "a meter reads " << v;
    for (const auto* ring : { &p.historyIn, &p.historyOut, &p.historyGr })
        for (const auto& entry : *ring)
            if (! std::isfinite (entry.load()))
                return ::testing::AssertionFailure() << "a graph entry reads " << entry.load();
    return ::testing::AssertionSuccess();
}

// What a host does between blocks on its message thread: open and close the editor
// (with one refresh and one paint) and save and restore the state.
void editorAndStateRoundTrip (LimiterProcessor& p)
{
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g (image);
        editor->paintEntireComponent (g, true);
    }
    juce::MemoryBlock state;
    p.getStateInformation (state);
    p.setStateInformation (state.getData(), (int) state.getSize());
}
} // namespace

TEST (HostileHost, RandomBlocksRatesLayoutsAutomationStatesAndEditors)
{
    const qx::test::ScratchSettings settings ("qx-hostile");

    std::mt19937 rng (2024);
    const auto uniform = [&rng] (float lo, float hi) { return std::uniform_real_distribution<float> (lo, hi) (rng); };
    const auto chance = [&rng] (double p) { return std::bernoulli_distribution (p) (rng); };

    LimiterProcessor p;
    juce::MidiBuffer midi;
    int blocksChecked = 0;

    for (const double rate : { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + juce::String (channels) + " ch");

            p.releaseResources();
            const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            ASSERT_TRUE (p.setBusesLayout (layout));

            // The host promises 512 frames a block and then sends up to 8192.
            p.setRateAndBufferSizeDetails (rate, 512);
            p.prepareToPlay (rate, 512);
            p.handleUpdateNowIfNeeded();

            auto music = programme (rate, 8192 * 2, 1.0f, (unsigned) rate);

            // An output sample obeys the ceiling that held when it entered the lookahead,
            // at most 50 ms (more than any mode's latency) before it leaves.
            struct Span
            {
                juce::int64 start, end;
                float ceiling;
            };
            std::vector<Span> spans;
            juce::int64 processed = 0;
            const auto lookback = (juce::int64) (0.05 * rate);

            for (int blockIndex = 0; blockIndex < 40; ++blockIndex)
            {
                const int size = chance (0.1) ? 0 : (chance (0.5) ? (int) uniform (1.0f, 64.0f) : (int) uniform (1.0f, 8192.0f));
                const float oldMode = plainOf (p, "mode"), oldTp = plainOf (p, "tp");

                setPlain (p, "gain", uniform (-12.0f, 24.0f));
                setPlain (p, "ceil", uniform (-12.0f, 0.0f));
                setPlain (p, "rel", uniform (10.0f, 300.0f));
                setPlain (p, "target", uniform (-30.0f, -6.0f));
                setPlain (p, "dither", (float) (rng() % 3));
                if (chance (0.15))
                    setPlain (p, "mode", (float) (rng() % 3));
                if (chance (0.15))
                    setPlain (p, "tp", (float) (rng() % 2));
                if (chance (0.2))
                    setPlain (p, "learn", plainOf (p, "learn") > 0.5f ? 0.0f : 1.0f); // start or interrupt a learn

                if (chance (0.15))
                    editorAndStateRoundTrip (p);
                if (chance (0.5))
                    p.handleUpdateNowIfNeeded();

                const bool reconfigures = plainOf (p, "mode") != oldMode || plainOf (p, "tp") != oldTp
                                          || p.getEngine().getMode() != p.engMode() || p.getEngine().isTruePeakOn() != (plainOf (p, "tp") > 0.5f);

                juce::AudioBuffer<float> block (channels, size);
                for (int c = 0; c < channels; ++c)
                    block.copyFrom (c, 0, music, c, (int) uniform (0.0f, 8192.0f), size);

                const auto counts = countWhileProcessing (p, block);
                if (! reconfigures)
                {
                    EXPECT_EQ (counts.allocations, 0) << "block " << blockIndex << " of " << size;
                    EXPECT_EQ (counts.locks, 0) << "block " << blockIndex << " of " << size;
                }

                ASSERT_TRUE (allFinite (block)) << "block " << blockIndex;
                ASSERT_TRUE (publishedValuesAreFinite (p)) << "block " << blockIndex;

                spans.push_back ({ processed, processed + size, std::pow (10.0f, plainOf (p, "ceil") / 20.0f) });
                float ceiling = 0.0f;
                for (const auto& span : spans)
                    if (span.end > processed - lookback)
                        ceiling = std::max (ceiling, span.ceiling);
                processed += size;

                // Dither adds up to one step of noise and rounds to its grid: at most 1.5
                // steps above the limited signal.
                const float ditherStep = plainOf (p, "dither") > 1.5f ? 0x1p-23f : (plainOf (p, "dither") > 0.5f ? 0x1p-15f : 0.0f);
                const float limit = ceiling * (1.0f + 1.0e-6f) + 1.5f * ditherStep;
                EXPECT_LE (block.getMagnitude (0, size), limit) << "block " << blockIndex << " of " << size;
                ++blocksChecked;
            }
        }
    }

    p.releaseResources();
    EXPECT_EQ (blocksChecked, 6 * 2 * 40);
}

TEST (HostileHost, NonFiniteInputIsSilenceAndEverythingRecovers)
{
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();

    for (const float mode : { 0.0f, 1.0f, 2.0f })
    {
        for (const float bypass : { 0.0f, 1.0f })
        {
            SCOPED_TRACE ("mode " + juce::String (mode) + (bypass > 0.5f ? ", bypassed" : ""));
            LimiterProcessor p;
            setPlain (p, "mode", mode);
            setPlain (p, "bypass", bypass);
            setPlain (p, "gain", 12.0f);
            p.setRateAndBufferSizeDetails (48000.0, 512);
            p.prepareToPlay (48000.0, 512);
            p.handleUpdateNowIfNeeded();
            setPlain (p, "learn", 1.0f); // the bad samples land in a learn capture too

            // One second of music, bad samples in one block, then ten seconds of music.
            auto audio = programme (48000.0, 512 * 1032, 0.5f);
            for (int c = 0; c < 2; ++c)
            {
                audio.setSample (c, 48000 + 3, kNaN);
                audio.setSample (c, 48000 + 70, kInf);
                audio.setSample (c, 48000 + 71, -kInf);
                audio.setSample (c, 48000 + 200, std::numeric_limits<float>::max()); // finite, but infinite after +12 dB
            }

            juce::MidiBuffer midi;
            const float ceiling = std::pow (10.0f, plainOf (p, "ceil") / 20.0f);
            for (int start = 0; start + 512 <= audio.getNumSamples(); start += 512)
            {
                juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), 2, start, 512);
                p.processBlock (block, midi);
                ASSERT_TRUE (allFinite (block)) << "at " << start;
                ASSERT_TRUE (publishedValuesAreFinite (p)) << "at " << start;
                if (bypass < 0.5f)
                {
                    EXPECT_LE (block.getMagnitude (0, 512), ceiling * (1.0f + 1.0e-6f)) << "at " << start;
                }
                p.handleUpdateNowIfNeeded();
            }

            // The learn that heard them finished with a finite gain, and the meters and
            // the output have come back to what the music alone gives.
            // (A generous limit: sanitizer builds run the analysis many times slower.)
            const auto deadline = juce::Time::getMillisecondCounter() + 60000;
            while (p.learnCaptured.load() && juce::Time::getMillisecondCounter() < deadline)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
                p.handleUpdateNowIfNeeded();
            }
            EXPECT_FALSE (p.learnCaptured.load());
            EXPECT_TRUE (std::isfinite (plainOf (p, "gain")));
            EXPECT_GT (p.loudnessLufs.load(), -40.0f);
            EXPECT_GT (p.truePeakDb.load(), -30.0f);
            EXPECT_GT (audio.getMagnitude (48000 * 10, 48000), 0.05f);
        }
    }
}
