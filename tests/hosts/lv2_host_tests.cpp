// The built LV2 bundle, driven through lilv the way an LV2 host drives it: parameters
// as patch:Set messages, audio in blocks, latency from the latency port.

#include "HostTestCommon.h"
#include "Lv2TestHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>

#ifndef QX_LV2_BUNDLE
    #error "QX_LV2_BUNDLE must name the built LV2 bundle"
#endif

namespace
{
using namespace qx::test;

constexpr const char* kPluginUri = "urn:quillonwick:qx-limiter";

/** The test host with what checkEveryMode needs. */
class Host : public Lv2TestHost
{
public:
    Host() : Lv2TestHost (QX_LV2_BUNDLE, kPluginUri, kHostSampleRate, kHostBlockSize) {}

    void render (Stereo& audio) { process (audio.pointers().data(), 2, audio.frames()); }

    /** Runs blocks of silence until done() holds. The plug-in reports some changes (a new
        latency, a switch it moves itself) from its message thread, which JUCE's LV2
        wrapper runs in the background; this gives that thread a few seconds at most. The
        callers assert on the state afterwards, never on the time taken. */
    template <typename Condition>
    void runSilenceUntil (Condition done)
    {
        auto quiet = silence (kHostBlockSize);
        for (int round = 0; round < 2000 && ! done(); ++round)
        {
            render (quiet);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }
};

//==============================================================================
TEST (Lv2Host, PublishesItsPortsAndTheNineParameters)
{
    Host host;
    EXPECT_EQ (host.name(), "QX Limiter");
    EXPECT_EQ (host.numAudioInputs(), 2);
    EXPECT_EQ (host.numAudioOutputs(), 2);
    EXPECT_FALSE (std::isnan (host.latency())) << "no latency port";

    std::map<std::string, Lv2TestHost::Parameter> published;
    for (const auto& p : host.parameters())
        published.emplace (p.uri, p);

    EXPECT_EQ (published.size(), std::size (kParameters));

    for (const auto& e : kParameters)
    {
        SCOPED_TRACE (e.id);
        const auto it = published.find (std::string (kPluginUri) + ":" + e.id);
        ASSERT_NE (it, published.end()) << "not listed under patch:writable";
        EXPECT_EQ (it->second.label, e.name);
        EXPECT_NEAR (it->second.minimum, e.minimum, 1.0e-5f);
        EXPECT_NEAR (it->second.maximum, e.maximum, 1.0e-5f);
        EXPECT_NEAR (it->second.defaultValue, e.defaultValue, 1.0e-5f);
    }
}

// A host's generic controls show what the plug-in announces: every value, from the first
// run on, not only the ones that change later.
TEST (Lv2Host, AnnouncesEveryParametersValueOnTheFirstRun)
{
    Host host;
    auto block = silence (kHostBlockSize);
    host.render (block);

    const auto& announced = host.announcedValues();
    for (const auto& e : kParameters)
    {
        SCOPED_TRACE (e.id);
        const auto it = announced.find (e.id);
        ASSERT_NE (it, announced.end()) << "never announced";
        EXPECT_NEAR (it->second, e.defaultValue, 1.0e-5f);
    }
}

// Audacity 3.2 types the block lengths atom:Int but hands over 64-bit values; the plug-in
// must still start there, and run blocks of the length it was promised.
TEST (Lv2Host, StartsWithBlockLengthsPassedAsAudacityPassesThem)
{
    std::unique_ptr<Lv2TestHost> host;
    ASSERT_NO_THROW (host = std::make_unique<Lv2TestHost> (QX_LV2_BUNDLE, kPluginUri, kHostSampleRate, kHostBlockSize,
                                                           Lv2TestHost::BlockLengths::int64LikeAudacity));

    const auto in = musicStereo (static_cast<int> (kHostSampleRate) / 2, kQuietAmplitude, 11);
    auto out = in;
    host->process (out.pointers().data(), 2, out.frames());
    EXPECT_EQ (host->latency(), 77.0f);
    EXPECT_TRUE (isDelayedCopy (in, out, 77, kAlignmentTolerance));
}

TEST (Lv2Host, LatencyPortShowsMasterAfterTheFirstRun)
{
    Host host;
    auto block = silence (kHostBlockSize);
    host.render (block);
    EXPECT_EQ (host.latency(), 77.0f);
}

TEST (Lv2Host, EveryModeKeepsTheCeilingAndDelaysByItsReportedLatency)
{
    checkEveryMode ([] { return std::make_unique<Host>(); });
}

// The switch the plug-in moves itself reaches the host as a patch:Set on the output.
TEST (Lv2Host, LiveModeSwitchesTruePeakOffAndTellsTheHost)
{
    Host host;
    checkLiveModeTruePeakInterlock (host, [&]
    {
        const auto it = host.announcedValues().find ("tp");
        return it != host.announcedValues().end() ? it->second : -1.0f;
    });
}

} // namespace
