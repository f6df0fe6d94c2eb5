/*
 * Hands a host the gain reduction on request and keeps the key and name of its channel current.
 * The host finds the object by interface id and passes in its handler, from which the provider is
 * obtained. refresh() then reads the channel at once, on every timer tick and on every change
 * notice, and leaves the result in channelKey and channelName for the getters.
 */
#include "GainReductionInfo.h"

#include <array>

namespace qx
{
namespace
{
constexpr double kReportThresholdDb = 0.05;
constexpr int kChannelPollMs = 1000;
constexpr int kNameChars = 160;

bool sameIid (const Steinberg::TUID a, const Steinberg::TUID b) noexcept
{
    return Steinberg::FUnknownPrivate::iidEqual (a, b);
}
} // namespace

GainReductionInfo::GainReductionInfo (std::function<float()> sourceIn)
    : source (std::move (sourceIn))
{
}

GainReductionInfo::~GainReductionInfo()
{
    // Stopped first, so that no tick can reach the provider after its release.
    stopTimer();

    if (provider != nullptr)
        provider->release();
}

double PLUGIN_API GainReductionInfo::getGainReductionValueInDb()
{
    const double reduction = source ? static_cast<double> (source()) : 0.0;
    // The host gets a negative number: a reduction of 3.2 is reported as -3.2, while 0.05 or less
    // counts as 0.
    return reduction > kReportThresholdDb ? -reduction : 0.0;
}

Steinberg::tresult PLUGIN_API GainReductionInfo::queryInterface (const Steinberg::TUID iid, void** obj)
{
    // FUnknown is a base of both interfaces, so the cast has to name one; using the same one each
    // time gives the object a single identity.
    if (sameIid (iid, Steinberg::FUnknown_iid))
    {
        *obj = static_cast<Presonus::IGainReductionInfo*> (this);
        return Steinberg::kResultOk;
    }

    return static_cast<Steinberg::tresult> (queryIEditController (iid, obj));
}

int32_t GainReductionInfo::queryIEditController (const Steinberg::TUID iid, void** obj)
{
    if (sameIid (iid, Presonus::IGainReductionInfo_iid))
    {
        *obj = static_cast<Presonus::IGainReductionInfo*> (this);
        return Steinberg::kResultOk;
    }

    if (sameIid (iid, Presonus::IContextInfoHandler_iid))
    {
        *obj = static_cast<Presonus::IContextInfoHandler*> (this);
        return Steinberg::kResultOk;
    }

    *obj = nullptr;
    return Steinberg::kNoInterface;
}

void GainReductionInfo::setIComponentHandler (Steinberg::FUnknown* handler)
{
    if (provider != nullptr)
    {
        provider->release();
        provider = nullptr;
    }

    if (handler != nullptr)
    {
        void* found = nullptr;
        if (handler->queryInterface (Presonus::IContextInfoProvider_iid, &found) == Steinberg::kResultOk && found != nullptr)
            provider = static_cast<Presonus::IContextInfoProvider*> (found); // keeps the reference queryInterface added
    }

    refresh();

    if (provider != nullptr)
        startTimer (kChannelPollMs);
    else
        stopTimer();
}

void PLUGIN_API GainReductionInfo::notifyContextInfoChange()
{
    refresh();
}

void GainReductionInfo::timerCallback()
{
    refresh();
}

juce::String GainReductionInfo::getChannelName() const
{
    const juce::SpinLock::ScopedLockType lock (channelLock);
    return channelName;
}

void GainReductionInfo::refresh()
{
    if (provider == nullptr)
        return;

    auto readString = [this] (Steinberg::FIDString id)
    {
        std::array<Steinberg::Vst::TChar, kNameChars> buffer {};
        // One unit less than the zeroed buffer holds is offered, so the last stays 0 and ends the
        // text.
        if (provider->getContextInfoString (buffer.data(), kNameChars - 1, id) != Steinberg::kResultOk)
            return juce::String();

        return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (buffer.data())));
    };

    auto id = readString (Presonus::ContextInfo::kID);
    auto name = readString (Presonus::ContextInfo::kName);

    if (id.isEmpty())
    {
        Steinberg::int32 index = -1;
        // Without an id the channel's position stands in: index 3 becomes "#3".
        if (provider->getContextInfoValue (index, Presonus::ContextInfo::kIndex) == Steinberg::kResultOk && index >= 0)
            id = "#" + juce::String (index);
    }

    const int hash = id.isEmpty() ? 0 : id.hashCode();
    // An id that happens to hash to 0 is stored as 1, to keep it apart from no id.
    channelKey.store (id.isNotEmpty() && hash == 0 ? 1 : hash);

    // Taken after the host calls, so a reader never spins while the host is answering.
    const juce::SpinLock::ScopedLockType lock (channelLock);
    channelName = name;
}
} // namespace qx
