/*
 * Hosts one LV2 plug-in through lilv and sets its parameters with patch:Set messages on atom
 * ports. The constructor loads the bundle, offers the host features, gives the ports their
 * buffers, instantiates, connects and activates. setParameter() only queues a change. process()
 * cuts the audio into blocks, and for each one runBlock() writes the queue into the input
 * sequences, runs the plug-in and stores the values it sends back in `announced`. The ports are
 * connected once, so their buffers must neither move nor change size while the instance lives.
 */
#include "Lv2TestHost.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace qx::test
{

namespace
{
// Atom ports get at least this many bytes, or what the plug-in asks for if that is more.
constexpr std::size_t kMinimumAtomCapacity = 16384;

// Stands for a number the plug-in does not give: a missing range, default or latency port.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// These deleters let unique_ptr call lilv's own free functions, so the objects are released even
// when the constructor throws halfway.
struct WorldDeleter
{
    void operator() (LilvWorld* w) const noexcept { lilv_world_free (w); }
};

// Only for nodes the caller owns, such as those from lilv_new_uri or lilv_world_get.
struct NodeDeleter
{
    void operator() (LilvNode* n) const noexcept { lilv_node_free (n); }
};

// Frees the collection together with its nodes, so a node got from it with lilv_nodes_get must not
// go in a Node.
struct NodesDeleter
{
    void operator() (LilvNodes* n) const noexcept { lilv_nodes_free (n); }
};

// Freeing runs the plug-in's cleanup but does not deactivate it, so an active instance must be
// deactivated first.
struct InstanceDeleter
{
    void operator() (LilvInstance* i) const noexcept { lilv_instance_free (i); }
};

using Node = std::unique_ptr<LilvNode, NodeDeleter>;
using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

/** urid:map and urid:unmap over one table. JUCE maps from its own threads too, hence the lock. */
class UridTable
{
public:
    // Returns the existing id for a known URI, otherwise the next number, starting from 1. LV2
    // keeps 0 for "no URID".
    LV2_URID map (const char* uri)
    {
        const std::scoped_lock lock (mutex);
        const auto [it, inserted] = ids.try_emplace (uri, static_cast<LV2_URID> (uris.size() + 1));
        if (inserted)
            uris.emplace_back (uri);
        return it->second;
    }

    // The reverse of map(): id 1 is uris[0]. For 0 or an id never handed out it returns null. The
    // pointer stays good after the lock is released, since strings are neither moved nor erased.
    const char* unmap (LV2_URID id)
    {
        const std::scoped_lock lock (mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }

private:
    std::mutex mutex;
    std::deque<std::string> uris; // a deque keeps the strings where they are
    std::unordered_map<std::string, LV2_URID> ids;
};

// Integers count as numbers, because Turtle may write a bound without a decimal point. A missing
// node or one of another type gives NaN.
float nodeAsFloat (const LilvNode* n) noexcept
{
    return n != nullptr && (lilv_node_is_float (n) || lilv_node_is_int (n)) ? lilv_node_as_float (n) : kNaN;
}

} // namespace

// Holds everything the plug-in may point into: buffers, options, features and the URID table. It
// sits on the heap, so those addresses stay put.
struct Lv2TestHost::Impl
{
    enum class Kind
    {
        audioIn,
        audioOut,
        controlIn,
        controlOut,
        atomIn,
        atomOut
    };

    // The kind decides which of the three buffers is connected; the others stay unused.
    struct Port
    {
        Kind kind = Kind::controlIn;
        float control = 0.0f;
        // Holds one block of the largest size; a shorter block uses only its start.
        std::vector<float> audio;
        std::vector<std::uint64_t> atom; // 64-bit words keep the sequence 8-byte aligned
        bool takesPatchMessages = false;

        // In bytes, and including the atom header at the front of the buffer.
        std::size_t atomCapacity() const noexcept { return atom.size() * sizeof (std::uint64_t); }
    };

    // Declared in the order they may be destroyed last to first: the world outlives its
    // nodes, the URID table and the buffers outlive the instance.
    std::unique_ptr<LilvWorld, WorldDeleter> world { lilv_world_new() };
    UridTable urids;
    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};

    // The same three lengths in 32 and 64 bits. The options point at one set or the other, so both
    // live as long as the instance.
    std::int32_t maxBlock = 0, minBlock = 1, nominalBlock = 0;
    std::int64_t maxBlockWide = 0, minBlockWide = 1, nominalBlockWide = 0;
    float sampleRateOption = 0.0f;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> features;

    std::string pluginUri;
    const LilvPlugin* plugin = nullptr;
    std::vector<Port> ports;
    // Index of the port that reports latency, or -1 if the plug-in has none.
    int latencyPort = -1;

    // Mapped once at construction, so reading and writing messages compares numbers instead of URI
    // strings.
    LV2_URID atomSequence = 0, atomChunk = 0, atomObject = 0, atomFloat = 0, atomDouble = 0, atomInt = 0,
             atomLong = 0, atomUrid = 0, patchSet = 0, patchProperty = 0, patchValue = 0;

    // Parameter URID and plain value of each change that waits for the next block, in the order
    // they were made.
    std::vector<std::pair<LV2_URID, float>> pending;

    std::unique_ptr<LilvInstance, InstanceDeleter> instance;
    bool active = false;

    Node uriNode (const char* uri) const { return Node (lilv_new_uri (world.get(), uri)); }
    LV2_URID map (const char* uri) { return urids.map (uri); }
};

//==============================================================================
Lv2TestHost::Lv2TestHost (const std::string& bundleDirectory, const std::string& pluginUri, double sampleRate, int maxBlockSize,
                          BlockLengths blockLengths)
    : impl (std::make_unique<Impl>())
{
    auto& d = *impl;

    if (d.world == nullptr)
        throw std::runtime_error ("lilv could not create a world");
    // process() advances by at most this many frames at a time, so with 0 its loop would never
    // end.
    if (maxBlockSize < 1)
        throw std::invalid_argument ("the block size must be at least 1");

    // Load only the bundle under test, not whatever LV2_PATH holds.
    {
        // The final slash marks the path as a directory, against which the bundle's relative
        // references resolve.
        const auto dir = bundleDirectory.ends_with ('/') ? bundleDirectory : bundleDirectory + '/';
        const Node bundle (lilv_new_file_uri (d.world.get(), nullptr, dir.c_str()));
        lilv_world_load_bundle (d.world.get(), bundle.get());
    }

    d.pluginUri = pluginUri;
    {
        const auto uri = d.uriNode (pluginUri.c_str());
        d.plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (d.world.get()), uri.get());
    }
    // Loading a bundle returns no status, so a wrong directory is noticed here too.
    if (d.plugin == nullptr)
        throw std::runtime_error ("no plug-in <" + pluginUri + "> in " + bundleDirectory);

    // Host features.
    d.mapFeature = { &d.urids, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridTable*> (h)->map (uri); } };
    // Lambdas without captures convert to the C function pointers LV2 wants; the handle brings the
    // table back in.
    d.unmapFeature = { &d.urids, [] (LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridTable*> (h)->unmap (id); } };

    d.maxBlock = static_cast<std::int32_t> (maxBlockSize);
    d.nominalBlock = d.maxBlock;
    d.maxBlockWide = d.nominalBlockWide = maxBlockSize;
    // The option is declared as atom:Float, while lilv_plugin_instantiate takes the rate as a
    // double.
    d.sampleRateOption = static_cast<float> (sampleRate);

    const auto atomInt = d.map (LV2_ATOM__Int);
    // An option stores the address of its value, so `value` must point at an Impl member and not
    // at a local.
    const auto option = [&] (const char* key, LV2_URID type, const void* value, std::uint32_t size)
    { return LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, d.map (key), size, type, value }; };
    // In the wide form the type still says atom:Int and only the size differs: a block of 512 is
    // offered as 8 bytes instead of 4. A plug-in has to go by the size to read it correctly.
    const bool wide = blockLengths == BlockLengths::int64LikeAudacity;
    d.options = {
        wide ? option (LV2_BUF_SIZE__maxBlockLength, atomInt, &d.maxBlockWide, sizeof (d.maxBlockWide))
             : option (LV2_BUF_SIZE__maxBlockLength, atomInt, &d.maxBlock, sizeof (d.maxBlock)),
        wide ? option (LV2_BUF_SIZE__minBlockLength, atomInt, &d.minBlockWide, sizeof (d.minBlockWide))
             : option (LV2_BUF_SIZE__minBlockLength, atomInt, &d.minBlock, sizeof (d.minBlock)),
        wide ? option (LV2_BUF_SIZE__nominalBlockLength, atomInt, &d.nominalBlockWide, sizeof (d.nominalBlockWide))
             : option (LV2_BUF_SIZE__nominalBlockLength, atomInt, &d.nominalBlock, sizeof (d.nominalBlock)),
        option (LV2_PARAMETERS__sampleRate, d.map (LV2_ATOM__Float), &d.sampleRateOption, sizeof (d.sampleRateOption)),
        LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };

    // boundedBlockLength carries no data; its presence is the promise that runs stay within the
    // lengths given above. process() keeps it by sending blocks of 1 to maxBlock frames.
    d.featureStorage = {
        { LV2_URID__map, &d.mapFeature },
        { LV2_URID__unmap, &d.unmapFeature },
        { LV2_OPTIONS__options, d.options.data() },
        { LV2_BUF_SIZE__boundedBlockLength, nullptr },
    };
    // The pointers are taken once the storage is complete, as growing it would leave them
    // dangling.
    for (const auto& f : d.featureStorage)
        d.features.push_back (&f);
    // LV2 ends the feature array with a null pointer.
    d.features.push_back (nullptr);

    d.atomSequence = d.map (LV2_ATOM__Sequence);
    d.atomChunk = d.map (LV2_ATOM__Chunk);
    d.atomObject = d.map (LV2_ATOM__Object);
    d.atomFloat = d.map (LV2_ATOM__Float);
    d.atomDouble = d.map (LV2_ATOM__Double);
    d.atomInt = atomInt;
    d.atomLong = d.map (LV2_ATOM__Long);
    d.atomUrid = d.map (LV2_ATOM__URID);
    d.patchSet = d.map (LV2_PATCH__Set);
    d.patchProperty = d.map (LV2_PATCH__property);
    d.patchValue = d.map (LV2_PATCH__value);

    // Ports: every one gets a buffer before the plug-in is activated.
    const auto numPorts = lilv_plugin_get_num_ports (d.plugin);
    // Sized once, before anything points into it: the plug-in later holds addresses inside these
    // elements.
    d.ports.resize (numPorts);

    std::vector<float> defaults (numPorts, kNaN);
    // The nulls mean that minimum and maximum are not wanted. Ports without a default stay NaN.
    lilv_plugin_get_port_ranges_float (d.plugin, nullptr, nullptr, defaults.data());

    const auto inputClass = d.uriNode (LV2_CORE__InputPort);
    const auto outputClass = d.uriNode (LV2_CORE__OutputPort);
    const auto audioClass = d.uriNode (LV2_CORE__AudioPort);
    const auto controlClass = d.uriNode (LV2_CORE__ControlPort);
    const auto atomClass = d.uriNode (LV2_ATOM__AtomPort);
    const auto optionalProperty = d.uriNode (LV2_CORE__connectionOptional);
    const auto minimumSize = d.uriNode (LV2_RESIZE_PORT__minimumSize);
    const auto patchMessage = d.uriNode (LV2_PATCH__Message);

    for (std::uint32_t i = 0; i < numPorts; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (d.plugin, i);
        auto& p = d.ports[i];
        const bool isInput = lilv_port_is_a (d.plugin, port, inputClass.get());
        const bool isOutput = lilv_port_is_a (d.plugin, port, outputClass.get());

        if (lilv_port_is_a (d.plugin, port, audioClass.get()) && (isInput || isOutput))
        {
            p.kind = isInput ? Impl::Kind::audioIn : Impl::Kind::audioOut;
            p.audio.assign (static_cast<std::size_t> (maxBlockSize), 0.0f);
        }
        else if (lilv_port_is_a (d.plugin, port, controlClass.get()) && (isInput || isOutput))
        {
            p.kind = isInput ? Impl::Kind::controlIn : Impl::Kind::controlOut;
            // Applies to outputs too, so a latency output without a default reads 0 until the
            // plug-in writes it.
            p.control = std::isnan (defaults[i]) ? 0.0f : defaults[i];
        }
        else if (lilv_port_is_a (d.plugin, port, atomClass.get()) && (isInput || isOutput))
        {
            p.kind = isInput ? Impl::Kind::atomIn : Impl::Kind::atomOut;
            std::size_t capacity = kMinimumAtomCapacity;
            // The plug-in's wish can only raise the capacity; a missing size leaves the minimum
            // and a negative one counts as 0.
            if (const Node size { lilv_port_get (d.plugin, port, minimumSize.get()) }; size != nullptr && lilv_node_is_int (size.get()))
                capacity = std::max (capacity, static_cast<std::size_t> (std::max (0, lilv_node_as_int (size.get()))));
            // Rounds up to whole 64-bit words: 20001 bytes become 2501 words, which is 20008
            // bytes.
            p.atom.assign ((capacity + sizeof (std::uint64_t) - 1) / sizeof (std::uint64_t), 0);
            // Only these ports are sent parameter changes; other atom inputs get empty sequences.
            p.takesPatchMessages = isInput && lilv_port_supports_event (d.plugin, port, patchMessage.get());
        }
        else if (! lilv_port_has_property (d.plugin, port, optionalProperty.get()))
        {
            throw std::runtime_error ("port " + std::to_string (i) + " is of a kind this host does not support");
        }
    }

    // Designated control inputs: the plug-in runs enabled and in real time.
    const auto setDesignated = [&] (const char* designation, float value)
    {
        const auto what = d.uriNode (designation);
        if (const auto* port = lilv_plugin_get_port_by_designation (d.plugin, inputClass.get(), what.get()))
            d.ports[lilv_port_get_index (d.plugin, port)].control = value;
    };
    setDesignated (LV2_CORE__enabled, 1.0f);
    setDesignated (LV2_CORE__freeWheeling, 0.0f);

    // Asked first, because the port index means nothing for a plug-in without a latency port.
    if (lilv_plugin_has_latency (d.plugin))
        d.latencyPort = static_cast<int> (lilv_plugin_get_latency_port_index (d.plugin));

    d.instance.reset (lilv_plugin_instantiate (d.plugin, sampleRate, d.features.data()));
    if (d.instance == nullptr)
        throw std::runtime_error ("<" + pluginUri + "> refused to instantiate");

    // Connecting needs the instance, so it comes after instantiation. From here on only the
    // contents of the buffers change, never their addresses.
    for (std::uint32_t i = 0; i < numPorts; ++i)
    {
        auto& p = d.ports[i];
        void* data = nullptr;
        switch (p.kind)
        {
            case Impl::Kind::audioIn:
            case Impl::Kind::audioOut: data = p.audio.empty() ? nullptr : p.audio.data(); break;
            case Impl::Kind::controlIn:
            case Impl::Kind::controlOut: data = &p.control; break;
            case Impl::Kind::atomIn:
            case Impl::Kind::atomOut: data = p.atom.empty() ? nullptr : p.atom.data(); break;
        }
        lilv_instance_connect_port (d.instance.get(), i, data);
    }

    // Until the first run the input sequences are valid and empty.
    writeInputSequences();

    // Comes last, when the connected buffers already hold valid contents.
    lilv_instance_activate (d.instance.get());
    d.active = true;
}

// Deactivates before cleanup, as LV2 requires, and frees the instance while the buffers and the
// URID table still exist. If the constructor throws, this does not run and Impl's members release
// themselves; the instance is not active at that point.
Lv2TestHost::~Lv2TestHost()
{
    if (impl->instance != nullptr && impl->active)
        lilv_instance_deactivate (impl->instance.get());
    impl->instance.reset();
}

std::string Lv2TestHost::name() const
{
    const Node n { lilv_plugin_get_name (impl->plugin) };
    return n != nullptr ? lilv_node_as_string (n.get()) : std::string();
}

int Lv2TestHost::numAudioInputs() const noexcept
{
    return static_cast<int> (std::count_if (impl->ports.begin(), impl->ports.end(), [] (const Impl::Port& p) { return p.kind == Impl::Kind::audioIn; }));
}

int Lv2TestHost::numAudioOutputs() const noexcept
{
    return static_cast<int> (std::count_if (impl->ports.begin(), impl->ports.end(), [] (const Impl::Port& p) { return p.kind == Impl::Kind::audioOut; }));
}

// Reads the parameters from the plug-in's patch:writable statements, not from its ports. Each one
// is listed under its full URI, while setParameter() takes only the part after the plug-in's URI
// and a colon. A missing label gives an empty string, a missing number NaN.
std::vector<Lv2TestHost::Parameter> Lv2TestHost::parameters() const
{
    auto& d = *impl;
    std::vector<Parameter> result;

    const auto writable = d.uriNode (LV2_PATCH__writable);
    const auto label = d.uriNode (LILV_NS_RDFS "label");
    const auto minimum = d.uriNode (LV2_CORE__minimum);
    const auto maximum = d.uriNode (LV2_CORE__maximum);
    const auto defaultValue = d.uriNode (LV2_CORE__default);

    const Nodes params { lilv_plugin_get_value (d.plugin, writable.get()) };
    // lilv returns null when nothing is declared writable; the list is then empty.
    if (params == nullptr)
        return result;

    for (auto* it = lilv_nodes_begin (params.get()); ! lilv_nodes_is_end (params.get(), it); it = lilv_nodes_next (params.get(), it))
    {
        const auto* param = lilv_nodes_get (params.get(), it);
        // Finds the object of the statement (param, property, ?). The result is a new node, or
        // null if there is no such statement.
        const auto get = [&] (const Node& property) { return Node (lilv_world_get (d.world.get(), param, property.get(), nullptr)); };

        const auto l = get (label);
        result.push_back ({ lilv_node_as_string (param),
                            l != nullptr ? lilv_node_as_string (l.get()) : std::string(),
                            nodeAsFloat (get (minimum).get()),
                            nodeAsFloat (get (maximum).get()),
                            nodeAsFloat (get (defaultValue).get()) });
    }

    return result;
}

// Queues the change under the URID of "<plug-in URI>:<id>", so "gain" becomes "<plug-in
// URI>:gain". The id is not checked here: an unknown one simply gets a new URID. Two changes of
// one parameter are both sent, in order.
void Lv2TestHost::setParameter (const std::string& id, float plainValue)
{
    impl->pending.emplace_back (impl->map ((impl->pluginUri + ":" + id).c_str()), plainValue);
}

// The value the plug-in last wrote to its latency port, or NaN without such a port. It can only
// change when a block runs.
float Lv2TestHost::latency() const noexcept
{
    return impl->latencyPort >= 0 ? impl->ports[static_cast<std::size_t> (impl->latencyPort)].control : kNaN;
}

// Works in place: each block is copied into the port buffers, run, and copied back over the same
// frames. With a maximum of 512, 1200 frames run as 512, 512 and 176. With 0 frames nothing runs
// and queued changes keep waiting.
void Lv2TestHost::process (float* const* channels, int numChannels, int numFrames)
{
    auto& d = *impl;

    for (int done = 0; done < numFrames;)
    {
        const int n = std::min (numFrames - done, static_cast<int> (d.maxBlock));
        const auto offset = static_cast<std::size_t> (done);
        const auto count = static_cast<std::size_t> (n);

        int input = 0;
        for (auto& p : d.ports)
        {
            if (p.kind != Impl::Kind::audioIn)
                continue;
            // Plug-in inputs beyond the caller's channels get silence, not what an earlier block
            // left in the buffer.
            if (input < numChannels)
                std::copy_n (channels[input] + offset, count, p.audio.begin());
            else
                std::fill_n (p.audio.begin(), count, 0.0f);
            ++input;
        }

        runBlock (n);

        int output = 0;
        for (const auto& p : d.ports)
        {
            if (p.kind != Impl::Kind::audioOut)
                continue;
            // Plug-in outputs beyond the caller's channels are dropped. Caller channels beyond the
            // plug-in's outputs keep their input.
            if (output < numChannels)
                std::copy_n (p.audio.begin(), count, channels[output] + offset);
            ++output;
        }

        done += n;
    }
}

// Runs one block of at most maxBlock frames, the size of the audio buffers. The queue is cleared
// only after it has been written, so a change goes out with one block and is not repeated in the
// next.
void Lv2TestHost::runBlock (int numFrames)
{
    auto& d = *impl;

    writeInputSequences();
    d.pending.clear();

    // Output sequences: the host hands over an empty chunk of the buffer's capacity.
    for (auto& p : d.ports)
    {
        if (p.kind != Impl::Kind::atomOut)
            continue;
        // Needed before each run, because the plug-in replaces this header with its own. The size
        // leaves out the 8-byte atom header: a buffer of 16384 bytes is offered as 16376.
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (p.atom.data());
        seq->atom.type = d.atomChunk;
        seq->atom.size = static_cast<std::uint32_t> (p.atomCapacity() - sizeof (LV2_Atom));
    }

    lilv_instance_run (d.instance.get(), static_cast<std::uint32_t> (numFrames));

    readOutputSequences();
}

// Rebuilds each atom input from its start, so no event of the previous block is left over. With an
// empty queue, as in the constructor, only the sequence header is written.
void Lv2TestHost::writeInputSequences()
{
    auto& d = *impl;

    for (auto& p : d.ports)
    {
        if (p.kind != Impl::Kind::atomIn)
            continue;

        LV2_Atom_Forge forge;
        lv2_atom_forge_init (&forge, &d.mapFeature);
        // With the capacity known, the forge returns 0 when something does not fit instead of
        // writing past the end; `ok` collects these results.
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<std::uint8_t*> (p.atom.data()), p.atomCapacity());

        LV2_Atom_Forge_Frame sequence;
        // The last argument, 0, says that the events' time stamps count frames.
        bool ok = lv2_atom_forge_sequence_head (&forge, &sequence, 0) != 0;

        if (p.takesPatchMessages)
        {
            for (const auto& [property, value] : d.pending)
            {
                LV2_Atom_Forge_Frame object;
                // Each change is stamped with frame 0, so it applies from the start of the block.
                // Once a step fails, the `ok &&` chain skips the rest.
                ok = ok && lv2_atom_forge_frame_time (&forge, 0) != 0;
                ok = ok && lv2_atom_forge_object (&forge, &object, 0, d.patchSet) != 0;
                ok = ok && lv2_atom_forge_key (&forge, d.patchProperty) != 0;
                ok = ok && lv2_atom_forge_urid (&forge, property) != 0;
                ok = ok && lv2_atom_forge_key (&forge, d.patchValue) != 0;
                ok = ok && lv2_atom_forge_float (&forge, value) != 0;
                // The forge keeps a pointer to `object`, so the frame is popped before it goes out
                // of scope. Objects are closed before the sequence around them.
                if (ok)
                    lv2_atom_forge_pop (&forge, &object);
            }
        }

        // Thrown before the plug-in runs, so it never sees a cut-off sequence; the queue is not
        // cleared in that case.
        if (! ok)
            throw std::length_error ("too many parameter changes for one block");

        lv2_atom_forge_pop (&forge, &sequence);
    }
}

// Picks the patch:Set messages out of the output sequences and skips other events. If a parameter
// is announced twice, the later value stays.
void Lv2TestHost::readOutputSequences()
{
    auto& d = *impl;
    const auto prefix = d.pluginUri + ":";

    for (const auto& p : d.ports)
    {
        if (p.kind != Impl::Kind::atomOut)
            continue;

        const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*> (p.atom.data());
        // If the plug-in wrote no sequence, the type is still the chunk set before the run. The
        // size check keeps the loop below inside the buffer.
        if (seq->atom.type != d.atomSequence || seq->atom.size + sizeof (LV2_Atom) > p.atomCapacity())
            continue;

        for (const auto* ev = lv2_atom_sequence_begin (&seq->body); ! lv2_atom_sequence_is_end (&seq->body, seq->atom.size, ev);
             ev = lv2_atom_sequence_next (ev))
        {
            if (ev->body.type != d.atomObject)
                continue;

            const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&ev->body);
            if (object->body.otype != d.patchSet)
                continue;

            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            // Looks up both keys in one pass, with 0 ending the argument list. A key the object
            // lacks leaves its pointer null.
            lv2_atom_object_get (object, d.patchProperty, &property, d.patchValue, &value, 0);
            if (property == nullptr || value == nullptr || property->type != d.atomUrid)
                continue;

            // The value may come as any of four number types and is stored as a float; a message
            // with another type is skipped.
            float v = kNaN;
            if (value->type == d.atomFloat)
                v = reinterpret_cast<const LV2_Atom_Float*> (value)->body;
            else if (value->type == d.atomDouble)
                v = static_cast<float> (reinterpret_cast<const LV2_Atom_Double*> (value)->body);
            else if (value->type == d.atomInt)
                v = static_cast<float> (reinterpret_cast<const LV2_Atom_Int*> (value)->body);
            else if (value->type == d.atomLong)
                v = static_cast<float> (reinterpret_cast<const LV2_Atom_Long*> (value)->body);
            else
                continue;

            // Turns the number back into its URI. Only URIs that begin with the plug-in's own
            // prefix count, and the rest becomes the key: "<plug-in URI>:gain" is stored under
            // "gain", the same id setParameter() takes.
            const char* uri = d.urids.unmap (reinterpret_cast<const LV2_Atom_URID*> (property)->body);
            if (uri != nullptr && std::strncmp (uri, prefix.c_str(), prefix.size()) == 0)
                announced[uri + prefix.size()] = v;
        }
    }
}

} // namespace qx::test
