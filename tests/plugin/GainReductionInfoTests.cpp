// Gain-reduction reporting to VST3 hosts, with a fake host component handler that may
// or may not offer the channel context.
#include "ProcessorFixture.h"

#include "GainReductionInfo.h"

#include <map>

using namespace qxtest;

namespace
{
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor" // COM-style interface, never deleted through a base

// A host's component handler; with context it also answers IContextInfoProvider.
struct FakeHandler : Presonus::IContextInfoProvider
{
    // Read at each queryInterface call, so a test must set it before handing the handler over.
    bool offersContext = true;
    std::map<std::string, std::u16string> strings;
    std::map<std::string, int> values;
    // Starts at 1 for the test's own hold on this stack object. No count deletes it, so a test can
    // read 2 while a client keeps the provider and 1 once it has let go.
    int references = 1;
    // Counts requests for "name" even when the map has no such entry, so 0 proves that nobody
    // asked.
    int nameQueries = 0;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID tuid, void** obj) override
    {
        // Only the provider's id is answered; even FUnknown gets kNoInterface. By the COM rule a
        // successful query hands over a reference, which the caller must release.
        if (offersContext && Steinberg::FUnknownPrivate::iidEqual (tuid, Presonus::IContextInfoProvider_iid))
        {
            *obj = static_cast<Presonus::IContextInfoProvider*> (this);
            ++references;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return static_cast<Steinberg::uint32> (++references); }
    Steinberg::uint32 PLUGIN_API release() override { return static_cast<Steinberg::uint32> (--references); }

    Steinberg::tresult PLUGIN_API getContextInfoValue (Steinberg::int32& value, Steinberg::FIDString id) override
    {
        const auto it = values.find (id);
        // A missing key leaves the caller's value untouched, so only the result code tells
        // "absent" from a real number.
        if (it == values.end())
            return Steinberg::kResultFalse;
        value = it->second;
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API getContextInfoString (Steinberg::Vst::TChar* string, Steinberg::int32 maxChars, Steinberg::FIDString id) override
    {
        if (std::string (id) == "name")
            ++nameQueries;
        const auto it = strings.find (id);
        if (it == strings.end())
            return Steinberg::kResultFalse;
        // maxChars counts UTF-16 units, not bytes; a longer string is cut to fit.
        const auto n = std::min (static_cast<size_t> (maxChars), it->second.size());
        std::copy_n (it->second.begin(), n, string);
        return Steinberg::kResultOk;
    }
};

void* query (qx::GainReductionInfo& info, const Steinberg::TUID tuid, Steinberg::tresult& result)
{
    // The non-null marker makes a nullptr result meaningful: the callee must have cleared the
    // pointer itself.
    void* obj = reinterpret_cast<void*> (0x1);
    result = info.queryInterface (tuid, &obj);
    return obj;
}
} // namespace

TEST (GainReductionInfo, ReportsReductionAsNegativeDbAboveTheThreshold)
{
    struct Row
    {
        float reduction;
        double expected;
    };
    // Values under the threshold read as exactly zero, but those above it are not shifted by it:
    // 0.0499 gives 0, while 0.051 gives the full -0.051.
    const Row rows[] = { { 3.2f, -3.2 }, { 0.04f, 0.0 }, { 0.0499f, 0.0 }, { 0.051f, -0.051 }, { 0.0f, 0.0 }, { 18.0f, -18.0 } };
    for (const auto& row : rows)
    {
        qx::GainReductionInfo info ([&] { return row.reduction; });
        EXPECT_NEAR (info.getGainReductionValueInDb(), row.expected, 1.0e-6) << row.reduction;
    }

    // An empty source must read as no reduction instead of being called.
    qx::GainReductionInfo withoutSource ({});
    EXPECT_EQ (withoutSource.getGainReductionValueInDb(), 0.0);
}

TEST (GainReductionInfo, TheProcessorReportsItsLastBlockAndNothingWhileBypassed)
{
    LimiterProcessor p;
    ASSERT_EQ (p.getVST3ClientExtensions(), &p.grInfo);
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
    auto loud = programme (48000.0, 4096, 4.0f);
    processInBlocks (p, loud, 512);
    // Without real reduction here, the sign check and the bypass check below could pass on zeros.
    ASSERT_GT (p.grDb.load(), 1.0f);
    EXPECT_NEAR (p.grInfo.getGainReductionValueInDb(), -static_cast<double> (p.grDb.load()), 1.0e-6);

    // No block runs after this change, so the zero cannot come from newly processed audio: the
    // bypass setting has to count at the moment of the query.
    setPlain (p, "bypass", 1.0f);
    EXPECT_EQ (p.grInfo.getGainReductionValueInDb(), 0.0);
}

TEST (GainReductionInfo, AnswersOnlyItsOwnInterfacesAndIgnoresReferenceCounts)
{
    qx::GainReductionInfo info ([] { return 1.0f; });
    Steinberg::tresult result {};

    // The object has several interface bases, which may sit at different addresses. Comparing with
    // the exact cast catches an answer that points to the wrong base; FUnknown resolves to the
    // IGainReductionInfo side.
    EXPECT_EQ (query (info, Steinberg::FUnknown_iid, result), static_cast<Presonus::IGainReductionInfo*> (&info));
    EXPECT_EQ (result, Steinberg::kResultOk);
    EXPECT_EQ (query (info, Presonus::IGainReductionInfo_iid, result), static_cast<Presonus::IGainReductionInfo*> (&info));
    EXPECT_EQ (result, Steinberg::kResultOk);
    EXPECT_EQ (query (info, Presonus::IContextInfoHandler_iid, result), static_cast<Presonus::IContextInfoHandler*> (&info));
    EXPECT_EQ (result, Steinberg::kResultOk);
    // The provider is the host's side of the exchange, so the plug-in's object must refuse it and
    // null the pointer.
    EXPECT_EQ (query (info, Presonus::IContextInfoProvider_iid, result), nullptr);
    EXPECT_EQ (result, Steinberg::kNoInterface);

    // Through the edit controller hook: both extensions, but not FUnknown itself.
    void* obj = reinterpret_cast<void*> (0x1);
    EXPECT_EQ (info.queryIEditController (Steinberg::FUnknown_iid, &obj), Steinberg::kNoInterface);
    EXPECT_EQ (obj, nullptr);
    EXPECT_EQ (info.queryIEditController (Presonus::IGainReductionInfo_iid, &obj), Steinberg::kResultOk);
    EXPECT_EQ (obj, static_cast<Presonus::IGainReductionInfo*> (&info));

    // The count stays at 1000 however often it is called, so a host's release can never end the
    // object's life; its C++ owner does. The two calls go through different bases to cover both.
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (info.addRef(), 1000u);
        EXPECT_EQ (static_cast<Presonus::IContextInfoHandler&> (info).release(), 1000u);
    }
}

TEST (GainReductionInfo, FollowsTheHostChannel)
{
    struct Row
    {
        const char* name;
        std::u16string id;
        int index; // -1: the host has none
        juce::String expectedKeySource; // empty: no identity
    };
    const Row rows[] = {
        { "channel id", u"track-7", 2, "track-7" },
        { "index only", u"", 3, "#3" },
        { "negative index", u"", -5, "" },
        { "neither", u"", -1, "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        FakeHandler host;
        if (! row.id.empty())
            host.strings["id"] = row.id;
        // -1 leaves the entry out, while -5 is really supplied, so the two rows reach key 0 by
        // different routes: no answer and a rejected negative index.
        if (row.index != -1)
            host.values["index"] = row.index;
        host.strings["name"] = u"Master Bus";

        qx::GainReductionInfo info ([] { return 0.0f; });
        info.setIComponentHandler (static_cast<Steinberg::FUnknown*> (&host));
        // The key is the hash of the identifying text, with 0 kept for no identity. The first row
        // offers both id "track-7" and index 2, and the id wins; with index 3 alone the text is
        // "#3".
        const int expected = row.expectedKeySource.isEmpty() ? 0 : row.expectedKeySource.hashCode();
        EXPECT_EQ (info.getChannelKey(), expected);
        EXPECT_NE (info.getChannelKey() == 0, row.expectedKeySource.isNotEmpty());
        EXPECT_EQ (info.getChannelName(), juce::String ("Master Bus"));
        EXPECT_TRUE (info.isFollowingHostChannel());
        // The test's own reference plus the one kept for the provider.
        EXPECT_EQ (host.references, 2);

        // The host renames the channel and says so.
        host.strings["name"] = u"Mastering";
        // The name is checked straight after this call, so it must be read again within it, not at
        // some later poll.
        info.notifyContextInfoChange();
        EXPECT_EQ (info.getChannelName(), juce::String ("Mastering"));

        // A null handler releases the provider and stops polling; the last values stay.
        info.setIComponentHandler (nullptr);
        EXPECT_EQ (host.references, 1);
        EXPECT_FALSE (info.isFollowingHostChannel());
        EXPECT_EQ (info.getChannelName(), juce::String ("Mastering"));
    }
}

TEST (GainReductionInfo, AHostWithoutContextLeavesItIdleAndDestructionReleasesTheProvider)
{
    FakeHandler plain;
    plain.offersContext = false;
    {
        qx::GainReductionInfo info ([] { return 0.0f; });
        info.setIComponentHandler (static_cast<Steinberg::FUnknown*> (&plain));
        EXPECT_FALSE (info.isFollowingHostChannel());
        EXPECT_EQ (info.getChannelKey(), 0);
        EXPECT_TRUE (info.getChannelName().isEmpty());
        // Refusing the provider must also mean that no context is requested through the handler.
        EXPECT_EQ (plain.nameQueries, 0);
    }

    FakeHandler host;
    host.strings["name"] = u"Bus";
    {
        // The inner scope destroys info while host is still alive, as the destructor calls release
        // on it. No null handler is set first, so the drop from 2 to 1 is the destructor's work
        // alone.
        qx::GainReductionInfo info ([] { return 0.0f; });
        info.setIComponentHandler (static_cast<Steinberg::FUnknown*> (&host));
        EXPECT_EQ (host.references, 2);
    }
    EXPECT_EQ (host.references, 1);
}
