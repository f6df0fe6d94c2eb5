#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The VST3 SDK and PreSonus extension headers ship with JUCE's VST3 support.
#if defined(__GNUC__)
 #pragma GCC diagnostic push
 #pragma GCC diagnostic ignored "-Wconversion"
 #pragma GCC diagnostic ignored "-Wsign-conversion"
 #pragma GCC diagnostic ignored "-Wshadow"
 #pragma GCC diagnostic ignored "-Wpedantic"
 #pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/vsttypes.h>
#include <juce_audio_processors/format_types/pslextensions/ipslcontextinfo.h>
#include <juce_audio_processors/format_types/pslextensions/ipslgainreduction.h>
#if defined(__GNUC__)
 #pragma GCC diagnostic pop
#endif

#include <atomic>
#include <functional>

namespace qx
{
/** Reports the limiter's gain reduction to VST3 hosts that read PreSonus's
    IGainReductionInfo, and follows the host channel it sits on through the host's
    IContextInfoProvider (polled once a second while the host offers one).

    The processor owns the one instance: the host's reference counting is ignored
    (addRef and release always answer 1000).
*/
#if defined(__GNUC__)
 #pragma GCC diagnostic push
 #pragma GCC diagnostic ignored "-Wnon-virtual-dtor" // COM-style interfaces are never deleted through a base
#endif
class GainReductionInfo : public juce::VST3ClientExtensions,
                          public Presonus::IGainReductionInfo,
                          public Presonus::IContextInfoHandler,
                          private juce::Timer
{
public:
    /** source returns the current gain reduction in dB, 0 or more. */
    explicit GainReductionInfo (std::function<float()> source);
    ~GainReductionInfo() override;

    int32_t queryIEditController (const Steinberg::TUID iid, void** obj) override;
    void setIComponentHandler (Steinberg::FUnknown* handler) override;

    void PLUGIN_API notifyContextInfoChange() override;
    double PLUGIN_API getGainReductionValueInDb() override;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1000; }
    Steinberg::uint32 PLUGIN_API release() override { return 1000; }

    /** Non-zero hash of the host channel's identity, 0 while it has none. */
    int getChannelKey() const noexcept { return channelKey.load(); }
    juce::String getChannelName() const;
    bool isFollowingHostChannel() const { return isTimerRunning(); }

private:
    void timerCallback() override;
    void refresh();

    std::atomic<int> channelKey { 0 };
    std::function<float()> source;
    Presonus::IContextInfoProvider* provider = nullptr;
    juce::SpinLock channelLock;
    juce::String channelName;

    JUCE_DECLARE_NON_COPYABLE (GainReductionInfo)
};
#if defined(__GNUC__)
 #pragma GCC diagnostic pop
#endif
} // namespace qx
