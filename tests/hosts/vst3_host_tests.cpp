// The built VST3, hosted through JUCE's own VST3 hosting on the message thread: its
// parameters as a host sees them, rendering, latency reports and state recall.

#include "HostTestCommon.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifndef QX_VST3_BUNDLE
    #error "QX_VST3_BUNDLE must name the built VST3 bundle"
#endif

namespace
{
using namespace qx::test;

/** The plug-in's description, read from the bundle once. */
const juce::PluginDescription* pluginDescription (juce::AudioPluginFormatManager& manager)
{
    static juce::OwnedArray<juce::PluginDescription> found;
    if (found.isEmpty())
        for (auto* format : manager.getFormats())
            format->findAllTypesForFile (found, QX_VST3_BUNDLE);
    return found.size() == 1 ? found.getFirst() : nullptr;
}

/** One hosted instance, with what checkEveryMode needs. */
class Host
{
public:
    Host()
    {
        manager.addFormat (new juce::VST3PluginFormat());

        if (const auto* description = pluginDescription (manager))
        {
            juce::String error;
            instance = manager.createPluginInstance (*description, kHostSampleRate, kHostBlockSize, error);
            loadError = error.toStdString();
        }
        else
        {
            loadError = "no single plug-in in " QX_VST3_BUNDLE;
        }
    }

    ~Host()
    {
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
        pumpMessages(); // deliver what the plug-in posted while closing, before the next test
    }

    Host (const Host&) = delete;
    Host& operator= (const Host&) = delete;

    bool loaded() const noexcept { return instance != nullptr; }
    juce::AudioPluginInstance& plugin() { return *instance; }

    void prepare() { instance->prepareToPlay (kHostSampleRate, kHostBlockSize); }

    /** The plug-in's parameter with this ID, found by its name. */
    juce::AudioProcessorParameter* parameter (std::string_view id)
    {
        const juce::String name (parameterInfo (id).name);
        for (auto* p : instance->getParameters())
            if (p->getName (64) == name)
                return p;
        return nullptr;
    }

    void setNormalised (std::string_view id, double value)
    {
        auto* p = parameter (id);
        ASSERT_NE (p, nullptr) << id;
        p->beginChangeGesture();
        p->setValueNotifyingHost (static_cast<float> (value));
        p->endChangeGesture();
    }

    void setParameter (std::string_view id, float plain) { setNormalised (id, parameterInfo (id).normalise (plain)); }

    std::string text (std::string_view id)
    {
        auto* p = parameter (id);
        return p != nullptr ? p->getCurrentValueAsText().toStdString() : "<missing>";
    }

    float latency() const { return static_cast<float> (instance->getLatencySamples()); }

    /** Renders in place in blocks of kHostBlockSize, the last one shorter. */
    void render (Stereo& audio)
    {
        juce::MidiBuffer midi;
        auto channels = audio.pointers();
        for (int start = 0; start < audio.frames(); start += kHostBlockSize)
        {
            juce::AudioBuffer<float> block (channels.data(), 2, start, std::min (kHostBlockSize, audio.frames() - start));
            instance->processBlock (block, midi);
        }
    }

    static void pumpMessages() { juce::MessageManager::getInstance()->runDispatchLoopUntil (2); }

    /** Runs blocks of silence and this host's message loop until done() holds. The
        plug-in does some of its work (reporting a new latency, moving a switch) on its
        own message thread and tells this host through messages; this gives both a few
        seconds at most. The callers assert on the state afterwards, never on the time. */
    template <typename Condition>
    void runSilenceUntil (Condition done)
    {
        auto quiet = silence (kHostBlockSize);
        for (int round = 0; round < 2000 && ! done(); ++round)
        {
            render (quiet);
            pumpMessages();
        }
    }

    /** Silence and message loop for a fixed number of rounds. */
    void runSilence (int rounds)
    {
        runSilenceUntil ([&] { return rounds-- <= 0; });
    }

    std::string loadError;

private:
    juce::AudioPluginFormatManager manager;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

#define QX_ASSERT_LOADED(host) ASSERT_TRUE ((host).loaded()) << (host).loadError

//==============================================================================
TEST (Vst3Host, ShowsTheNameAndTheNineParametersAtTheirDefaults)
{
    Host host;
    QX_ASSERT_LOADED (host);

    EXPECT_EQ (host.plugin().getName(), "QX Limiter");
    EXPECT_EQ (host.plugin().getTotalNumInputChannels(), 2);
    EXPECT_EQ (host.plugin().getTotalNumOutputChannels(), 2);

    // The plug-in's parameters, in its order, and nothing else: its own Bypass is the
    // host's bypass, so no second "Bypass" follows.
    juce::StringArray names;
    for (auto* p : host.plugin().getParameters())
        names.add (p->getName (64));
    ASSERT_EQ (names.size(), static_cast<int> (std::size (kParameters))) << names.joinIntoString (", ");
    EXPECT_EQ (host.plugin().getBypassParameter(), host.parameter ("bypass"));

    for (size_t i = 0; i < std::size (kParameters); ++i)
    {
        const auto& info = kParameters[i];
        SCOPED_TRACE (info.id);
        EXPECT_EQ (names[static_cast<int> (i)], info.name);

        auto* p = host.parameter (info.id);
        ASSERT_NE (p, nullptr);
        const double expected = info.normalise (info.defaultValue);
        EXPECT_NEAR (p->getDefaultValue(), expected, 1.0e-5);
        EXPECT_NEAR (p->getValue(), expected, 1.0e-5);
        EXPECT_EQ (host.text (info.id), info.defaultText);
    }

    // The choices read as the user sees them at every step.
    struct Choices
    {
        const char* id;
        std::vector<std::string> texts;
    };
    const Choices kChoices[] = {
        { "bypass", { "Active", "Bypass" } },
        { "mode", { "Master", "Multiband", "Live 0 ms" } },
        { "tp", { "Off", "On" } },
        { "dither", { "Off", "16 bit", "24 bit" } },
        { "learn", { "Learn", "Listening" } },
    };
    for (const auto& c : kChoices)
    {
        SCOPED_TRACE (c.id);
        auto* p = host.parameter (c.id);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getNumSteps(), static_cast<int> (c.texts.size()));
        for (size_t k = 0; k < c.texts.size(); ++k)
            EXPECT_EQ (p->getText (static_cast<float> (k) / static_cast<float> (c.texts.size() - 1), 64).toStdString(), c.texts[k]);
    }
}

TEST (Vst3Host, LoudProgrammeStaysUnderTheCeilingInMaster)
{
    Host host;
    QX_ASSERT_LOADED (host);
    host.setParameter ("gain", kLoudGainDb);
    host.setParameter ("ceil", kLoudCeilingDb);
    host.prepare();
    EXPECT_EQ (host.latency(), 77.0f);

    const auto in = musicStereo (3 * static_cast<int> (kHostSampleRate), kLoudAmplitude, 5);
    ASSERT_GT (peak (in) * decibelsToGain (kLoudGainDb), 2.0f * decibelsToGain (kLoudCeilingDb)) << "not a loud signal";
    auto out = in;
    host.render (out);

    EXPECT_EQ (host.text ("gain"), "12.0");
    EXPECT_EQ (host.text ("ceil"), "-1.0");
    EXPECT_TRUE (samplesAtMost (out, ceilingBound (kLoudCeilingDb)));
    EXPECT_GT (peak (out), decibelsToGain (kLoudCeilingDb - 1.0f)) << "the limiter should reach its ceiling";
    EXPECT_EQ (host.latency(), 77.0f);
}

TEST (Vst3Host, QuietProgrammeLinesUpWithTheReportedLatency)
{
    Host host;
    QX_ASSERT_LOADED (host);
    host.prepare();

    const int latency = host.plugin().getLatencySamples();
    EXPECT_EQ (latency, 77);

    const auto in = musicStereo (static_cast<int> (kHostSampleRate), kQuietAmplitude, 7);
    auto out = in;
    host.render (out);
    EXPECT_TRUE (isDelayedCopy (in, out, latency, kAlignmentTolerance));
}

// The host's bypass button is the plug-in's Bypass: the signal passes untouched but
// delayed by the same latency, so the track stays in time, and the plug-in shows Bypass.
TEST (Vst3Host, HostBypassIsThePluginsOwnAndKeepsTheLatency)
{
    Host host;
    QX_ASSERT_LOADED (host);
    host.setParameter ("gain", kLoudGainDb);
    host.setParameter ("ceil", kLoudCeilingDb);
    host.prepare();
    host.runSilence (4);
    ASSERT_EQ (host.latency(), 77.0f);

    auto* bypass = host.plugin().getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (1.0f);
    host.runSilence (100); // the input gain glides to unity over some 20 ms
    EXPECT_EQ (host.text ("bypass"), "Bypass");
    EXPECT_EQ (host.latency(), 77.0f);

    // Loud enough that an active limiter would change it; bypassed, only the delay shows.
    const auto in = musicStereo (static_cast<int> (kHostSampleRate), kLoudAmplitude, 3);
    auto out = in;
    host.render (out);
    // The input gain's float glide settles within about 3e-5 of unity (below that, one
    // step changes it by less than half a float step), on samples up to about 2.
    EXPECT_TRUE (isDelayedCopy (in, out, 77, 1.0e-4f));
}

// The latency reaches the host through the plug-in's message thread and the VST3
// restart call; this also covers every mode's ceiling and alignment through VST3.
TEST (Vst3Host, EveryModeKeepsTheCeilingAndDelaysByItsReportedLatency)
{
    checkEveryMode ([]
    {
        auto host = std::make_unique<Host>();
        EXPECT_TRUE (host->loaded()) << host->loadError;
        if (! host->loaded())
            return std::unique_ptr<Host>();
        host->prepare();
        return host;
    });
}

// The switch the plug-in moves itself reaches the host through the VST3 edit calls.
TEST (Vst3Host, LiveModeSwitchesTruePeakOffAndTellsTheHost)
{
    Host host;
    QX_ASSERT_LOADED (host);
    host.prepare();
    checkLiveModeTruePeakInterlock (host, [&]
    {
        auto* tp = host.parameter ("tp");
        return tp != nullptr ? tp->getValue() : -1.0f;
    });
}

// Every parameter away from its default (some at the ends of their ranges) survives a
// save into a fresh instance; learn never comes back listening.
TEST (Vst3Host, StateRestoresEveryParameterIntoAFreshInstance)
{
    struct Saved
    {
        const char* id;
        double normalised;
        const char* text;
        const char* restoredText;
    };
    constexpr Saved kSaved[] = {
        { "bypass", 1.0, "Bypass", "Bypass" },       { "gain", 1.0, "24.0", "24.0" },
        { "ceil", 0.0, "-12.0", "-12.0" },           { "rel", 0.0, "10", "10" },
        { "mode", 0.5, "Multiband", "Multiband" },   { "tp", 0.0, "Off", "Off" },
        { "dither", 1.0, "24 bit", "24 bit" },       { "target", 22.5 / 24.0, "-7.5", "-7.5" },
        { "learn", 1.0, "Listening", "Learn" },
    };

    juce::MemoryBlock state;
    {
        Host source;
        QX_ASSERT_LOADED (source);
        for (const auto& s : kSaved)
            source.setNormalised (s.id, s.normalised);
        Host::pumpMessages();

        for (const auto& s : kSaved)
        {
            SCOPED_TRACE (s.id);
            ASSERT_EQ (source.text (s.id), s.text);
        }
        source.plugin().getStateInformation (state);
    }
    ASSERT_GT (state.getSize(), 0u);

    Host restored;
    QX_ASSERT_LOADED (restored);
    restored.plugin().setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    Host::pumpMessages();

    for (const auto& s : kSaved)
    {
        SCOPED_TRACE (s.id);
        auto* p = restored.parameter (s.id);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (restored.text (s.id), s.restoredText);
        const double expected = std::string_view (s.id) == "learn" ? 0.0 : s.normalised;
        EXPECT_NEAR (p->getValue(), expected, 1.0e-5);
    }

    // The processor itself, not only the host's view of it, runs the restored mode.
    restored.prepare();
    EXPECT_EQ (restored.latency(), 1846.0f);
}

// A saved Master setting with True Peak off must come back as it was: a fresh instance
// that restores it, is prepared and plays must keep True Peak off and report 71 frames.
TEST (Vst3Host, RestoredMasterWithTruePeakOffStaysOff)
{
    juce::MemoryBlock state;
    {
        Host source;
        QX_ASSERT_LOADED (source);
        source.setParameter ("mode", 0.0f);
        source.setParameter ("tp", 0.0f);
        Host::pumpMessages();
        ASSERT_EQ (source.text ("tp"), "Off");
        source.plugin().getStateInformation (state);
    }

    Host restored;
    QX_ASSERT_LOADED (restored);
    restored.plugin().setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    restored.prepare();
    restored.runSilenceUntil ([&] { return restored.latency() == 71.0f; });
    restored.runSilence (100); // time for a wrong switch-back to show

    EXPECT_EQ (restored.text ("mode"), "Master");
    EXPECT_EQ (restored.text ("tp"), "Off");
    EXPECT_EQ (restored.latency(), 71.0f);
}

} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
