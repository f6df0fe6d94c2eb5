/*
 * Runs one LV2 plug-in through lilv with its settings in control ports. The constructor loads the
 * bundle, reads the port descriptions, builds the host features, instantiates, connects the
 * control ports and activates. Audio ports are connected anew at each cycle, since their buffers
 * belong to that cycle. A symbol is looked up in the port list, and the index found there picks
 * the float in `controls` that the plug-in reads or writes. Impl owns the lilv objects and takes
 * them down in reverse order.
 */
#include "Lv2PortHost.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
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

namespace qx::test
{

namespace
{
// Marks a number the description lacks. NaN never equals itself, so test for it with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// For nodes the caller owns. A node borrowed from a port or a collection must not go in a Node, or
// it would be freed twice.
struct NodeDeleter
{
    void operator() (LilvNode* n) const noexcept { lilv_node_free (n); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

// Turtle may write a bound as 24 or 24.0, so integers count as numbers too. A missing node or one
// of another type gives NaN.
float asFloat (const LilvNode* n) noexcept
{
    return n != nullptr && (lilv_node_is_float (n) || lilv_node_is_int (n)) ? lilv_node_as_float (n) : kNaN;
}

// Copies the text, so the result outlives the node. A missing node, a literal or a blank node
// gives an empty string.
std::string asUri (const LilvNode* n)
{
    return n != nullptr && lilv_node_is_uri (n) ? lilv_node_as_uri (n) : std::string();
}

// Numbers URIs in the order they are first mapped. The lock lets the plug-in map from more than
// one thread.
class UridTable
{
public:
    // A known URI keeps its first id, because try_emplace leaves an existing entry alone. A new
    // one gets size + 1, so the first is 1 and the second 2; 0 stays free, as LV2 reserves it.
    LV2_URID map (const char* uri)
    {
        const std::scoped_lock lock (mutex);
        const auto [it, inserted] = ids.try_emplace (uri, static_cast<LV2_URID> (uris.size() + 1));
        if (inserted)
            uris.emplace_back (uri);
        return it->second;
    }

private:
    std::mutex mutex;
    std::deque<std::string> uris;
    std::unordered_map<std::string, LV2_URID> ids;
};
} // namespace

// The features hold raw pointers into this struct, so it stays at one heap address for as long as
// the instance lives.
struct Lv2PortHost::Impl
{
    LilvWorld* world = lilv_world_new();
    UridTable urids;
    LV2_URID_Map mapFeature {};
    // The block length in both widths; the option points at one of them instead of holding the
    // number.
    std::int32_t block32 = 0;
    std::int64_t block64 = 0;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> features;

    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<PortInfo> info;
    std::vector<float> controls; // one per port; audio ports unused
    std::set<std::string> unconnected;
    bool active = false;

    // Also runs when the Lv2PortHost constructor throws, since impl is complete by then; the
    // instance may therefore still be null. LV2 wants deactivate before cleanup, and the world
    // goes last because the plug-in's description lives in it.
    ~Impl()
    {
        if (instance != nullptr)
        {
            if (active)
                lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
        lilv_world_free (world);
    }

    // Appends the ports in index order, so info[i].index == i and `controls` can share the same
    // indexing.
    void readPorts()
    {
        Node designation (lilv_new_uri (world, LV2_CORE__designation));
        Node unitPredicate (lilv_new_uri (world, "http://lv2plug.in/ns/extensions/units#unit"));
        Node audioClass (lilv_new_uri (world, LV2_CORE__AudioPort));
        Node controlClass (lilv_new_uri (world, LV2_CORE__ControlPort));
        Node inputClass (lilv_new_uri (world, LV2_CORE__InputPort));

        const auto count = lilv_plugin_get_num_ports (plugin);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            PortInfo p;
            p.index = (int) i;
            // The symbol belongs to the port and is only copied. The name is a new node, so it
            // needs a Node to free it.
            p.symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, port));
            Node name (lilv_port_get_name (plugin, port));
            p.name = name != nullptr ? lilv_node_as_string (name.get()) : "";
            p.input = lilv_port_is_a (plugin, port, inputClass.get());
            p.audio = lilv_port_is_a (plugin, port, audioClass.get());
            p.control = lilv_port_is_a (plugin, port, controlClass.get());

            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            // A bound missing from the description leaves its pointer null, which asFloat turns
            // into NaN and lilv_node_free accepts. The nodes are the caller's to free.
            lilv_port_get_range (plugin, port, &def, &min, &max);
            p.defaultValue = asFloat (def);
            p.minimum = asFloat (min);
            p.maximum = asFloat (max);
            lilv_node_free (def);
            lilv_node_free (min);
            lilv_node_free (max);

            // Only the first value counts, and it is copied out before its collection is freed.
            if (auto* nodes = lilv_port_get_value (plugin, port, unitPredicate.get()))
            {
                p.unit = asUri (lilv_nodes_get_first (nodes));
                lilv_nodes_free (nodes);
            }
            if (auto* nodes = lilv_port_get_value (plugin, port, designation.get()))
            {
                p.designation = asUri (lilv_nodes_get_first (nodes));
                lilv_nodes_free (nodes);
            }
            if (auto* nodes = lilv_port_get_properties (plugin, port))
            {
                LILV_FOREACH (nodes, it, nodes)
                    p.properties.insert (asUri (lilv_nodes_get (nodes, it)));
                lilv_nodes_free (nodes);
            }
            if (auto* points = lilv_port_get_scale_points (plugin, port))
            {
                LILV_FOREACH (scale_points, it, points)
                {
                    const auto* sp = lilv_scale_points_get (points, it);
                    p.scalePoints.emplace_back (asFloat (lilv_scale_point_get_value (sp)),
                                                lilv_node_as_string (lilv_scale_point_get_label (sp)));
                }
                lilv_scale_points_free (points);
                // Pairs compare by value first, then label, which gives the promised order
                // whatever order lilv returns.
                std::sort (p.scalePoints.begin(), p.scalePoints.end());
            }
            info.push_back (p);
        }
    }
};

Lv2PortHost::Lv2PortHost (const std::string& bundleDirectory, const std::string& pluginUri, const Options& o)
    : impl (std::make_unique<Impl>())
{
    auto& m = *impl;
    const auto bundleUri = "file://" + bundleDirectory + (bundleDirectory.back() == '/' ? "" : "/");
    Node bundle (lilv_new_uri (m.world, bundleUri.c_str()));
    lilv_world_load_bundle (m.world, bundle.get());

    // LV2's own vocabulary, so that lilv knows the plug-in classes (lv2:LimiterPlugin).
    Node core (lilv_new_uri (m.world, "file:///usr/lib/lv2/core.lv2/"));
    lilv_world_load_bundle (m.world, core.get());
    // The order matters: the bundle names the specification, this call reads its files, and the
    // next collects the plug-in classes from what was read.
    lilv_world_load_specifications (m.world);
    lilv_world_load_plugin_classes (m.world);

    Node uri (lilv_new_uri (m.world, pluginUri.c_str()));
    m.plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (m.world), uri.get());
    // Loading a bundle returns no status, so a wrong directory shows up here as well.
    if (m.plugin == nullptr)
        throw std::runtime_error ("no plug-in " + pluginUri + " in " + bundleDirectory);
    m.readPorts();

    m.mapFeature.handle = &m.urids;
    // A lambda without captures converts to the C function pointer LV2 wants; the handle brings
    // the table back in.
    m.mapFeature.map = [] (LV2_URID_Map_Handle h, const char* u) { return static_cast<UridTable*> (h)->map (u); };
    m.featureStorage.push_back ({ LV2_URID__map, &m.mapFeature });

    if (o.maxBlockLength > 0)
    {
        const auto intType = m.urids.map (LV2_ATOM__Int);
        const auto key = m.urids.map (LV2_BUF_SIZE__maxBlockLength);
        m.block32 = o.maxBlockLength;
        m.block64 = o.maxBlockLength;
        // Both variants say atom:Int, so only the size, 8 or 4, tells the plug-in how many bytes
        // to read.
        if (o.blockLengthAs64Bit)
            m.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, key, sizeof (m.block64), intType, &m.block64 });
        else
            m.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, key, sizeof (m.block32), intType, &m.block32 });
        // A zeroed entry ends the list. Take data() only after this last push_back, which may move
        // the array.
        m.options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });
        m.featureStorage.push_back ({ LV2_OPTIONS__options, m.options.data() });
    }
    // Pointers are taken once the storage is complete, as growing it would leave them dangling. A
    // null ends the array.
    for (auto& f : m.featureStorage)
        m.features.push_back (&f);
    m.features.push_back (nullptr);

    m.instance = lilv_plugin_instantiate (m.plugin, o.sampleRate, m.features.data());
    if (m.instance == nullptr)
        throw std::runtime_error ("the plug-in did not instantiate");

    m.unconnected = o.unconnected;
    // Sized once and never resized, because the plug-in keeps the addresses of the elements.
    m.controls.assign (m.info.size(), 0.0f);
    for (const auto& p : m.info)
    {
        if (! p.control)
            continue;
        m.controls[(size_t) p.index] = std::isnan (p.defaultValue) ? 0.0f : p.defaultValue;
        // A given value replaces the default; a symbol that matches no control port is ignored.
        if (const auto given = o.initial.find (p.symbol); given != o.initial.end())
            m.controls[(size_t) p.index] = given->second;
        // An unconnected port still has its slot in `controls`, but the plug-in never sees it.
        lilv_instance_connect_port (m.instance, (std::uint32_t) p.index,
                                    m.unconnected.count (p.symbol) != 0 ? nullptr : &m.controls[(size_t) p.index]);
    }
    // Comes after the connections, so that activation can already read the initial values.
    activate();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Lv2PortHost::~Lv2PortHost() = default;

std::string Lv2PortHost::name() const
{
    Node n (lilv_plugin_get_name (impl->plugin));
    return n != nullptr ? lilv_node_as_string (n.get()) : "";
}

std::string Lv2PortHost::pluginClass() const
{
    const auto* c = lilv_plugin_get_class (impl->plugin);
    return lilv_node_as_uri (lilv_plugin_class_get_uri (c));
}

const std::vector<Lv2PortHost::PortInfo>& Lv2PortHost::ports() const noexcept { return impl->info; }

// The reference stays valid for the host's life, as the list does not change after construction.
const Lv2PortHost::PortInfo& Lv2PortHost::port (const std::string& symbol) const
{
    for (const auto& p : impl->info)
        if (p.symbol == symbol)
            return p;
    throw std::runtime_error ("no port " + symbol);
}

// The plug-in reads this same float at its next run. An unknown symbol throws in port().
void Lv2PortHost::set (const std::string& symbol, float value) { impl->controls[(size_t) port (symbol).index] = value; }
float Lv2PortHost::get (const std::string& symbol) const { return impl->controls[(size_t) port (symbol).index]; }

const void* Lv2PortHost::extensionData (const char* uri) const { return lilv_instance_get_extension_data (impl->instance, uri); }
void* Lv2PortHost::handle() const { return lilv_instance_get_handle (impl->instance); }

// The flag keeps the calls paired, as LV2 requires, and tells ~Impl whether to deactivate.
void Lv2PortHost::activate()
{
    if (! impl->active)
        lilv_instance_activate (impl->instance);
    impl->active = true;
}

void Lv2PortHost::deactivate()
{
    if (impl->active)
        lilv_instance_deactivate (impl->instance);
    impl->active = false;
}

// The first channel sets the cycle's length, so the others must be as long. The output gets as
// many channels as the input, which must cover the plug-in's audio outputs.
void Lv2PortHost::runCycle (const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, bool inPlace)
{
    auto& m = *impl;
    const auto frames = in.empty() ? 0 : in[0].size();
    std::vector<std::vector<float>> inputs = in; // ours stay intact whatever the plug-in does
    out = inPlace ? in : std::vector<std::vector<float>> (in.size(), std::vector<float> (frames, 0.0f));

    size_t inIndex = 0, outIndex = 0;
    for (const auto& p : m.info)
    {
        if (! p.audio)
            continue;
        // The nth audio input port takes channel n, and outputs count separately. In place, input
        // n and output n both resolve to out[n], which starts as a copy of in[n].
        float* buffer = p.input ? (inPlace ? out[inIndex].data() : inputs[inIndex].data()) : out[outIndex].data();
        (p.input ? inIndex : outIndex)++;
        lilv_instance_connect_port (m.instance, (std::uint32_t) p.index, buffer);
    }
    lilv_instance_run (m.instance, (std::uint32_t) frames);
}

// The plug-in works directly on the caller's buffers, without copies. There must be at least one
// input channel, since in[0] gives the length.
void Lv2PortHost::runConnected (std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out)
{
    auto& m = *impl;
    size_t inIndex = 0, outIndex = 0;
    for (const auto& p : m.info)
        if (p.audio)
            lilv_instance_connect_port (m.instance, (std::uint32_t) p.index, p.input ? in[inIndex++].data() : out[outIndex++].data());
    lilv_instance_run (m.instance, (std::uint32_t) in[0].size());
}

// Two empty channels make a run of 0 frames, enough for a stereo plug-in to refresh its control
// outputs.
void Lv2PortHost::runEmptyCycle()
{
    std::vector<std::vector<float>> in (2), out;
    runCycle (in, out);
}

} // namespace qx::test
