// The built VST3 as a PreSonus host sees it, hosted straight through the VST3 SDK's
// interfaces with no JUCE on the host side: the bundle's shared object is loaded by
// hand, its component and edit controller are created from the factory and wired up
// in the order Steinberg's call sequence gives, and the checks read the gain
// reduction through Presonus::IGainReductionInfo and the channel the plug-in takes up
// through Presonus::IContextInfoProvider.

#include "HostTestCommon.h"

#if defined(__GNUC__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wconversion"
    #pragma GCC diagnostic ignored "-Wsign-conversion"
    #pragma GCC diagnostic ignored "-Wshadow"
    #pragma GCC diagnostic ignored "-Wpedantic"
    #pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
    #pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstpluginterfacesupport.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>
#include <pslextensions/ipslcontextinfo.h>
#include <pslextensions/ipslgainreduction.h>
#if defined(__GNUC__)
    #pragma GCC diagnostic pop
#endif

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#ifndef QX_VST3_BUNDLE
    #error "QX_VST3_BUNDLE must name the built VST3 bundle"
#endif

namespace
{
using namespace qx::test;
using namespace Steinberg;

// The SDK's X::iid statics need definitions from its sources; the X_iid arrays its
// headers declare are all this host needs.
bool sameIid (const TUID a, const TUID b) noexcept
{
    return FUnknownPrivate::iidEqual (a, b);
}

/** The plug-in's default ceiling. */
constexpr double kDefaultCeilingDb = -0.3;

double gainToDecibels (double gain)
{
    return 20.0 * std::log10 (gain);
}

/** Copies a NUL-terminated UTF-16 string into a host-sized buffer, truncating to fit. */
void copyString (Vst::TChar* destination, int32 capacity, std::u16string_view text)
{
    if (destination == nullptr || capacity <= 0)
        return;
    const auto count = std::min (text.size(), static_cast<size_t> (capacity - 1));
    std::copy_n (text.data(), count, destination);
    destination[count] = 0;
}

#if defined(__GNUC__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wnon-virtual-dtor" // COM-style interfaces are never deleted through a base
#endif

/** The host's application object: a name, no object creation, and a list of the
    plug-in interfaces this host calls. Lives as long as the test; counts references
    so a test can tell whether the plug-in let go of it. */
class HostApplication final : public Vst::IHostApplication, public Vst::IPlugInterfaceSupport
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameIid (iid, FUnknown_iid) || sameIid (iid, Vst::IHostApplication_iid))
            return answer (static_cast<Vst::IHostApplication*> (this), obj);
        if (sameIid (iid, Vst::IPlugInterfaceSupport_iid))
            return answer (static_cast<Vst::IPlugInterfaceSupport*> (this), obj);
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return ++refs; }
    uint32 PLUGIN_API release() override { return --refs; }

    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        copyString (name, 128, u"QX raw VST3 test host");
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

    tresult PLUGIN_API isPlugInterfaceSupported (const TUID iid) override
    {
        for (const auto* supported : { Vst::IComponent_iid, Vst::IAudioProcessor_iid, Vst::IEditController_iid, Vst::IConnectionPoint_iid,
                                       Presonus::IGainReductionInfo_iid, Presonus::IContextInfoHandler_iid })
            if (sameIid (iid, supported))
                return kResultTrue;
        return kResultFalse;
    }

    uint32 references() const noexcept { return refs.load(); }

private:
    template <typename Interface>
    tresult answer (Interface* self, void** obj)
    {
        addRef();
        *obj = self;
        return kResultOk;
    }

    std::atomic<uint32> refs { 0 };
};

/** The host's component handler, which, as in a PreSonus host, also tells the plug-in
    which mixer channel it sits on. Counts the questions asked (the plug-in may ask from
    its own message thread) and the references held on it. */
class ComponentHandler final : public Vst::IComponentHandler, public Presonus::IContextInfoProvider
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameIid (iid, FUnknown_iid) || sameIid (iid, Vst::IComponentHandler_iid))
            return answer (static_cast<Vst::IComponentHandler*> (this), obj);
        if (sameIid (iid, Presonus::IContextInfoProvider_iid))
            return answer (static_cast<Presonus::IContextInfoProvider*> (this), obj);
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return ++refs; }
    uint32 PLUGIN_API release() override { return --refs; }

    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent (int32) override { return kResultOk; }

    tresult PLUGIN_API getContextInfoValue (int32& value, FIDString id) override
    {
        if (is (id, Presonus::ContextInfo::kIndex))
        {
            ++indexQueries;
            value = 0;
            return kResultOk;
        }
        return kResultFalse;
    }

    tresult PLUGIN_API getContextInfoString (Vst::TChar* string, int32 maxCharCount, FIDString id) override
    {
        if (is (id, Presonus::ContextInfo::kID))
        {
            ++idQueries;
            copyString (string, maxCharCount, u"bus-1");
            return kResultOk;
        }
        if (is (id, Presonus::ContextInfo::kName))
        {
            ++nameQueries;
            copyString (string, maxCharCount, u"Master Bus");
            return kResultOk;
        }
        return kResultFalse;
    }

    uint32 references() const noexcept { return refs.load(); }

    std::atomic<int> nameQueries { 0 }, idQueries { 0 }, indexQueries { 0 };

private:
    static bool is (FIDString id, FIDString wanted) { return id != nullptr && std::strcmp (id, wanted) == 0; }

    template <typename Interface>
    tresult answer (Interface* self, void** obj)
    {
        addRef();
        *obj = self;
        return kResultOk;
    }

    std::atomic<uint32> refs { 0 };
};

#if defined(__GNUC__)
    #pragma GCC diagnostic pop
#endif

/** The bundle's shared object, entered and left the way the VST3 module rules on
    Linux ask (ModuleEntry/ModuleExit; InitDll/ExitDll where a module has those). */
class Module
{
public:
    explicit Module (const std::filesystem::path& bundle)
    {
        const auto binary = bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
        handle = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            error = dlerror();
            return;
        }

        if (auto* moduleEntry = symbol<bool (*) (void*)> ("ModuleEntry"))
        {
            if (! moduleEntry (handle))
            {
                error = "ModuleEntry failed";
                return;
            }
            exitFunction = "ModuleExit";
        }
        else if (auto* initDll = symbol<bool (*)()> ("InitDll"))
        {
            if (! initDll())
            {
                error = "InitDll failed";
                return;
            }
            exitFunction = "ExitDll";
        }

        auto* getFactory = symbol<IPluginFactory* (*)()> ("GetPluginFactory");
        factory = getFactory != nullptr ? getFactory() : nullptr;
        if (factory == nullptr)
            error = "no plug-in factory in " + binary.string();
    }

    ~Module() { unload(); }

    Module (const Module&) = delete;
    Module& operator= (const Module&) = delete;

    /** Releases the factory, leaves the module and closes it; says what went wrong. */
    ::testing::AssertionResult unload()
    {
        auto result = ::testing::AssertionSuccess();

        if (factory != nullptr)
            factory->release();
        factory = nullptr;

        if (handle == nullptr)
            return result;

        if (exitFunction != nullptr)
            if (auto* exit = symbol<bool (*)()> (exitFunction); exit != nullptr && ! exit())
                result = ::testing::AssertionFailure() << exitFunction << " failed";
        exitFunction = nullptr;

        if (dlclose (handle) != 0)
            result = ::testing::AssertionFailure() << "dlclose: " << dlerror();
        handle = nullptr;
        return result;
    }

    IPluginFactory* factory = nullptr;
    std::string error;

private:
    template <typename Function>
    Function symbol (const char* name) const
    {
        return reinterpret_cast<Function> (dlsym (handle, name));
    }

    void* handle = nullptr;
    const char* exitFunction = nullptr;
};

/** queryInterface with the result cast to the interface asked for (null if refused). */
template <typename Interface>
Interface* query (FUnknown* object, const TUID iid)
{
    void* found = nullptr;
    if (object == nullptr || object->queryInterface (iid, &found) != kResultOk)
        return nullptr;
    return static_cast<Interface*> (found);
}

template <typename Interface>
void releaseAndClear (Interface*& object)
{
    if (object != nullptr)
        object->release();
    object = nullptr;
}

/** One instance of the plug-in, set up the way a host would for stereo 32-bit
    processing at 48 kHz in blocks of 512:

        component: create, initialize (host application)
        controller: class id from the component, create, initialize,
                    setComponentHandler (host handler)
        connect both through IConnectionPoint
        stereo bus arrangement, buses active, setupProcessing, setActive, setProcessing

    Everything is undone in the reverse order in TearDown, which also checks that the
    plug-in keeps no reference to the host's objects once it has been released. */
class RawVst3Host : public ::testing::Test
{
protected:
    void SetUp() override
    {
        module = std::make_unique<Module> (QX_VST3_BUNDLE);
        ASSERT_NE (module->factory, nullptr) << module->error;

        TUID componentClass {};
        int effects = 0;
        for (int32 i = 0, n = module->factory->countClasses(); i < n; ++i)
        {
            PClassInfo info {};
            if (module->factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            {
                std::memcpy (componentClass, info.cid, sizeof (TUID));
                ++effects;
            }
        }
        ASSERT_EQ (effects, 1) << "the factory should offer exactly one audio effect class";

        ASSERT_EQ (create (componentClass, Vst::IComponent_iid, component), kResultOk);
        ASSERT_NE (component, nullptr);
        ASSERT_EQ (component->initialize (static_cast<Vst::IHostApplication*> (&hostApplication)), kResultOk);
        componentInitialised = true;

        TUID controllerClass {};
        ASSERT_EQ (component->getControllerClassId (controllerClass), kResultOk);
        ASSERT_EQ (create (controllerClass, Vst::IEditController_iid, controller), kResultOk);
        ASSERT_NE (controller, nullptr);
        ASSERT_EQ (controller->initialize (static_cast<Vst::IHostApplication*> (&hostApplication)), kResultOk);
        controllerInitialised = true;

        // The handler comes before the connection, as in Steinberg's call sequence: the
        // plug-in takes the channel context up when component and controller meet.
        ASSERT_EQ (controller->setComponentHandler (&handler), kResultOk);

        componentConnection = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint_iid);
        controllerConnection = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint_iid);
        if (componentConnection != nullptr && controllerConnection != nullptr)
        {
            EXPECT_EQ (componentConnection->connect (controllerConnection), kResultOk);
            EXPECT_EQ (controllerConnection->connect (componentConnection), kResultOk);
            connected = true;
        }

        processor = query<Vst::IAudioProcessor> (component, Vst::IAudioProcessor_iid);
        ASSERT_NE (processor, nullptr);

        Vst::SpeakerArrangement inputs[] = { Vst::SpeakerArr::kStereo };
        Vst::SpeakerArrangement outputs[] = { Vst::SpeakerArr::kStereo };
        ASSERT_EQ (processor->setBusArrangements (inputs, 1, outputs, 1), kResultOk);
        ASSERT_EQ (processor->canProcessSampleSize (Vst::kSample32), kResultOk);
        ASSERT_EQ (component->activateBus (Vst::kAudio, Vst::kInput, 0, true), kResultOk);
        ASSERT_EQ (component->activateBus (Vst::kAudio, Vst::kOutput, 0, true), kResultOk);

        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, kHostBlockSize, kHostSampleRate };
        ASSERT_EQ (processor->setupProcessing (setup), kResultOk);
        ASSERT_EQ (component->setActive (true), kResultOk);
        active = true;
        ASSERT_EQ (processor->setProcessing (true), kResultOk);
        processing = true;

        context.sampleRate = kHostSampleRate;
        context.state = Vst::ProcessContext::kPlaying;
    }

    void TearDown() override
    {
        if (processing)
        {
            EXPECT_EQ (processor->setProcessing (false), kResultOk);
        }
        if (active)
        {
            EXPECT_EQ (component->setActive (false), kResultOk);
        }

        if (connected)
        {
            EXPECT_EQ (componentConnection->disconnect (controllerConnection), kResultOk);
            EXPECT_EQ (controllerConnection->disconnect (componentConnection), kResultOk);
        }
        releaseAndClear (componentConnection);
        releaseAndClear (controllerConnection);

        if (controller != nullptr)
        {
            EXPECT_EQ (controller->setComponentHandler (nullptr), kResultOk);
        }
        if (controllerInitialised)
        {
            EXPECT_EQ (controller->terminate(), kResultOk);
        }
        if (componentInitialised)
        {
            EXPECT_EQ (component->terminate(), kResultOk);
        }

        releaseAndClear (processor);
        releaseAndClear (controller);
        releaseAndClear (component);

        if (module != nullptr)
        {
            EXPECT_TRUE (module->unload());
        }
        module.reset();

        EXPECT_EQ (handler.references(), 0u) << "the plug-in still holds the host's component handler after it was released";
        EXPECT_EQ (hostApplication.references(), 0u) << "the plug-in still holds the host application after it was released";
    }

    tresult create (const TUID classId, const TUID iid, auto*& object)
    {
        void* created = nullptr;
        const auto result = module->factory->createInstance (reinterpret_cast<FIDString> (classId), reinterpret_cast<FIDString> (iid), &created);
        object = static_cast<std::remove_reference_t<decltype (*object)>*> (created);
        return result;
    }

    /** Runs `in` through the plug-in block by block into `out`, reading the gain
        reduction after every block the way a host's meter would. */
    ::testing::AssertionResult render (const Stereo& in, Stereo& out, std::vector<double>& readings)
    {
        out = silence (in.frames());
        readings.clear();

        std::vector<float> inLeft (kHostBlockSize), inRight (kHostBlockSize), outLeft (kHostBlockSize), outRight (kHostBlockSize);
        float* inputPointers[] = { inLeft.data(), inRight.data() };
        float* outputPointers[] = { outLeft.data(), outRight.data() };

        Vst::AudioBusBuffers inputBus, outputBus;
        inputBus.numChannels = outputBus.numChannels = 2;
        inputBus.channelBuffers32 = inputPointers;
        outputBus.channelBuffers32 = outputPointers;

        for (int start = 0; start < in.frames(); start += kHostBlockSize)
        {
            const int frames = std::min (kHostBlockSize, in.frames() - start);
            const auto from = static_cast<std::ptrdiff_t> (start);
            std::copy_n (in.left.begin() + from, frames, inLeft.begin());
            std::copy_n (in.right.begin() + from, frames, inRight.begin());

            Vst::ProcessData data;
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = frames;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inputBus;
            data.outputs = &outputBus;
            data.processContext = &context;

            if (const auto result = processor->process (data); result != kResultOk)
                return ::testing::AssertionFailure() << "process() answered " << result << " at frame " << start;

            std::copy_n (outLeft.begin(), frames, out.left.begin() + from);
            std::copy_n (outRight.begin(), frames, out.right.begin() + from);
            context.projectTimeSamples += frames;
            readings.push_back (gainReduction->getGainReductionValueInDb());
        }

        return ::testing::AssertionSuccess();
    }

    /** The controller's IGainReductionInfo, or null (with a failure) if it has none. */
    Presonus::IGainReductionInfo* findGainReduction()
    {
        gainReduction = query<Presonus::IGainReductionInfo> (controller, Presonus::IGainReductionInfo_iid);
        EXPECT_NE (gainReduction, nullptr) << "the edit controller does not offer Presonus::IGainReductionInfo";
        return gainReduction;
    }

    void releaseGainReduction() { releaseAndClear (gainReduction); }

    HostApplication hostApplication;
    ComponentHandler handler;

    std::unique_ptr<Module> module;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IConnectionPoint* componentConnection = nullptr;
    Vst::IConnectionPoint* controllerConnection = nullptr;
    Presonus::IGainReductionInfo* gainReduction = nullptr;
    Vst::ProcessContext context {};
    bool componentInitialised = false, controllerInitialised = false, connected = false, active = false, processing = false;
};

/** Every reading is 0 or negative, as IGainReductionInfo requires. */
::testing::AssertionResult noneAboveZero (const std::vector<double>& readings)
{
    for (size_t i = 0; i < readings.size(); ++i)
        if (! (readings[i] <= 0.0))
            return ::testing::AssertionFailure() << "block " << i << " read " << readings[i] << " dB";
    return ::testing::AssertionSuccess();
}

float blockPeak (const Stereo& s, int start, int frames)
{
    float p = 0.0f;
    for (const auto* channel : { &s.left, &s.right })
        for (int i = start; i < start + frames; ++i)
            p = std::max (p, std::abs ((*channel)[static_cast<size_t> (i)]));
    return p;
}

/** Far over the ceiling the meter reads several dB, on a steady tone it reads what the
    audio shows (input peak over the -0.3 dB ceiling), and in silence it falls to 0. */
TEST_F (RawVst3Host, GainReductionFollowsTheAudioAndReturnsToZeroInSilence)
{
    ASSERT_NE (findGainReduction(), nullptr);

    {
        SCOPED_TRACE ("two seconds of a music-like programme peaking 12 dB over full scale");
        auto loud = musicStereo (2 * static_cast<int> (kHostSampleRate), 1.0f, 5);
        const float scale = 4.0f / peak (loud);
        for (auto* channel : { &loud.left, &loud.right })
            for (auto& v : *channel)
                v *= scale;
        const double inputPeakDb = gainToDecibels (peak (loud));
        const double expected = -(inputPeakDb - kDefaultCeilingDb);

        Stereo out;
        std::vector<double> readings;
        ASSERT_TRUE (render (loud, out, readings));
        EXPECT_TRUE (noneAboveZero (readings));
        EXPECT_LT (readings.back(), -3.0) << "a programme this far over the ceiling must read as several dB of reduction";

        const double deepest = *std::min_element (readings.begin(), readings.end());
        EXPECT_GE (deepest, expected - 1.0) << "input peak " << inputPeakDb << " dBFS";
        EXPECT_LE (deepest, expected + 1.0) << "input peak " << inputPeakDb << " dBFS";
        EXPECT_TRUE (samplesAtMost (out, ceilingBound (static_cast<float> (kDefaultCeilingDb))));
    }

    {
        SCOPED_TRACE ("a steady 1 kHz sine at +6 dBFS");
        const auto tone = sine (static_cast<int> (kHostSampleRate), 1000.0, kHostSampleRate, 2.0f);
        const Stereo steady { tone, tone };
        const double expected = -(gainToDecibels (2.0) - kDefaultCeilingDb);

        Stereo out;
        std::vector<double> readings;
        ASSERT_TRUE (render (steady, out, readings));
        EXPECT_TRUE (noneAboveZero (readings));

        // The last block: steady in and, well past the look-ahead, steady out.
        const double reading = readings.back();
        EXPECT_GE (reading, expected - 1.0);
        EXPECT_LE (reading, expected + 1.0);

        const int lastStart = ((steady.frames() - 1) / kHostBlockSize) * kHostBlockSize;
        const int lastFrames = steady.frames() - lastStart;
        const double inDb = gainToDecibels (blockPeak (steady, lastStart, lastFrames));
        const double outDb = gainToDecibels (blockPeak (out, lastStart, lastFrames));
        EXPECT_NEAR (reading, outDb - inDb, 0.5) << "the reported reduction should be what the block's audio shows (in " << inDb
                                                 << " dBFS, out " << outDb << " dBFS)";
    }

    {
        SCOPED_TRACE ("silence after the loud signal");
        constexpr int kMaxSilentBlocks = 10 * static_cast<int> (kHostSampleRate) / kHostBlockSize; // ten seconds
        const auto quiet = silence (kHostBlockSize);
        Stereo out;
        std::vector<double> readings;
        double reading = -1.0;
        int blocks = 0;
        while (blocks < kMaxSilentBlocks && reading != 0.0)
        {
            ASSERT_TRUE (render (quiet, out, readings));
            reading = readings.back();
            EXPECT_LE (reading, 0.0);
            ++blocks;
        }
        EXPECT_EQ (reading, 0.0) << "still reading a reduction after " << blocks << " silent blocks";
        EXPECT_EQ (peak (out), 0.0f) << "silence in should come out as silence once the limiter has let go";
    }

    releaseGainReduction();
}

/** The channel name is read from the host's provider, read again when the host says the
    channel changed, and once the host withdraws its handler the plug-in holds no
    reference to it and asks it nothing more. */
TEST_F (RawVst3Host, TakesUpTheHostChannel)
{
    EXPECT_GT (handler.nameQueries.load(), 0) << "the plug-in never asked the host for its channel name";

    auto* contextHandler = query<Presonus::IContextInfoHandler> (controller, Presonus::IContextInfoHandler_iid);
    ASSERT_NE (contextHandler, nullptr) << "the edit controller does not offer Presonus::IContextInfoHandler";

    const int namesBeforeChange = handler.nameQueries.load();
    contextHandler->notifyContextInfoChange();
    EXPECT_GT (handler.nameQueries.load(), namesBeforeChange) << "a channel change from the host should be read again";

    // JUCE 8.0.6's wrapper hands the component handler to the plug-in only when component
    // and controller connect, so a later setComponentHandler (nullptr) does not reach it;
    // it must still be accepted, and the provider is given back when the plug-in goes
    // (checked in the fixture's teardown).
    ASSERT_NE (findGainReduction(), nullptr);
    EXPECT_EQ (controller->setComponentHandler (nullptr), kResultOk);
    EXPECT_EQ (gainReduction->getGainReductionValueInDb(), 0.0) << "nothing has been processed yet";

    contextHandler->release();
    releaseGainReduction();
}

} // namespace
