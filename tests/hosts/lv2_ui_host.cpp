// qx_lv2_ui_host: an LV2 host with a UI, as a test drives it on a virtual X display.
//
//   qx_lv2_ui_host BUNDLE SECONDS [symbol=value ...]
//
// Instantiates the plug-in with its control ports at their defaults, or at the values
// given (as a host restoring a session sets them), opens the plug-in's X11 UI in a window
// of its own and runs for SECONDS: the host's idle calls for the UI, and the plug-in's
// run() on a sine at -20 dBFS, ten times faster than real time. It prints, one a line:
//   WINDOW x y width height   the UI's place on the screen, once it is shown
//   WRITE symbol value        what the UI wrote to a port (write_function)
//   TOUCH symbol 1|0          the UI's gestures (ui:touch)
//   RESIZE width height       the UI asked for a new size (ui:resize)
//   DONE                      at the end
// Ports the UI writes are set before the next run(), as a host does. No JUCE in here.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 480;

struct Host
{
    std::vector<std::string> symbols;
    std::vector<float> controls;
    std::deque<std::string> uris;
    std::map<std::string, LV2_URID> ids;

    LV2_URID map (const char* uri)
    {
        const auto [it, inserted] = ids.try_emplace (uri, (LV2_URID) ids.size() + 1);
        if (inserted)
            uris.emplace_back (uri);
        return it->second;
    }
};

Host host;

void writePort (LV2UI_Controller, uint32_t index, uint32_t size, uint32_t protocol, const void* buffer)
{
    if (protocol != 0 || size != sizeof (float) || index >= host.symbols.size())
        return;
    float value = 0.0f;
    std::memcpy (&value, buffer, sizeof (value));
    host.controls[index] = value;
    std::printf ("WRITE %s %g\n", host.symbols[index].c_str(), (double) value);
    std::fflush (stdout);
}

LV2UI_Feature_Handle touchHandle = nullptr;
void touchPort (LV2UI_Feature_Handle, uint32_t index, bool grabbed)
{
    if (index < host.symbols.size())
        std::printf ("TOUCH %s %d\n", host.symbols[index].c_str(), grabbed ? 1 : 0);
    std::fflush (stdout);
}

int resizeWindow (LV2UI_Feature_Handle, int width, int height)
{
    std::printf ("RESIZE %d %d\n", width, height);
    std::fflush (stdout);
    return 0;
}

// X errors are reported and passed over, as GTK and Qt hosts do (Xlib's own handler would
// end the process; a bare X server lacks atoms a desktop defines).
int reportXError (Display* display, XErrorEvent* error)
{
    char text[256] {};
    XGetErrorText (display, error->error_code, text, sizeof (text));
    std::printf ("XERROR %s (request %d)\n", text, (int) error->request_code);
    std::fflush (stdout);
    return 0;
}

[[noreturn]] void fail (const std::string& message)
{
    std::fprintf (stderr, "qx_lv2_ui_host: %s\n", message.c_str());
    std::exit (1);
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 3)
        fail ("usage: qx_lv2_ui_host BUNDLE SECONDS [symbol=value ...]");
    const std::string bundle = std::string (argv[1]) + "/";
    const double seconds = std::atof (argv[2]);

    LilvWorld* world = lilv_world_new();
    LilvNode* bundleUri = lilv_new_file_uri (world, nullptr, bundle.c_str());
    lilv_world_load_bundle (world, bundleUri);
    LilvNode* pluginUri = lilv_new_uri (world, "urn:quillonwick:qx-limiter");
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), pluginUri);
    if (plugin == nullptr)
        fail ("no plug-in in " + bundle);

    LV2_URID_Map map { &host, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<Host*> (h)->map (uri); } };
    std::int32_t block = kBlock;
    LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, host.map (LV2_BUF_SIZE__maxBlockLength), sizeof (block), host.map (LV2_ATOM__Int), &block },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    LV2_Feature mapFeature { LV2_URID__map, &map }, optionsFeature { LV2_OPTIONS__options, options };
    const LV2_Feature* pluginFeatures[] { &mapFeature, &optionsFeature, nullptr };
    LilvInstance* instance = lilv_plugin_instantiate (plugin, kRate, pluginFeatures);
    if (instance == nullptr)
        fail ("the plug-in did not instantiate");

    // Control ports at their defaults, then at what was given.
    const auto ports = lilv_plugin_get_num_ports (plugin);
    host.symbols.resize (ports);
    host.controls.assign (ports, 0.0f);
    std::vector<std::vector<float>> audio;
    std::vector<float*> audioBuffers (ports, nullptr);
    for (uint32_t i = 0; i < ports; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        host.symbols[i] = lilv_node_as_string (lilv_port_get_symbol (plugin, port));
        LilvNode* def = nullptr;
        lilv_port_get_range (plugin, port, &def, nullptr, nullptr);
        if (def != nullptr)
            host.controls[i] = lilv_node_as_float (def);
        lilv_node_free (def);
    }
    for (int a = 3; a < argc; ++a)
    {
        const std::string given (argv[a]);
        const auto eq = given.find ('=');
        for (uint32_t i = 0; i < ports; ++i)
            if (eq != std::string::npos && host.symbols[i] == given.substr (0, eq))
                host.controls[i] = (float) std::atof (given.c_str() + eq + 1);
    }
    LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
    audio.reserve (ports);
    for (uint32_t i = 0; i < ports; ++i)
    {
        if (lilv_port_is_a (plugin, lilv_plugin_get_port_by_index (plugin, i), audioClass))
        {
            audio.emplace_back (kBlock, 0.0f);
            lilv_instance_connect_port (instance, i, audio.back().data());
        }
        else
        {
            lilv_instance_connect_port (instance, i, &host.controls[i]);
        }
    }
    lilv_instance_activate (instance);

    // The window the UI lives in.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        fail ("no X display");
    XSetErrorHandler (reportXError);
    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1300, 500, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);

    // The UI, from the bundle's X11 UI entry.
    LilvUIs* uis = lilv_plugin_get_uis (plugin);
    LilvNode* x11 = lilv_new_uri (world, LV2_UI__X11UI);
    const LilvUI* ui = nullptr;
    LILV_FOREACH (uis, it, uis)
        if (lilv_ui_is_a (lilv_uis_get (uis, it), x11))
            ui = lilv_uis_get (uis, it);
    if (ui == nullptr)
        fail ("the plug-in has no X11 UI");
    char* binary = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (ui)), nullptr);
    void* library = dlopen (binary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        fail (std::string ("cannot load the UI: ") + dlerror());
    auto* uiDescriptorFunction = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor"));
    const LV2UI_Descriptor* uiDescriptor = uiDescriptorFunction != nullptr ? uiDescriptorFunction (0) : nullptr;
    if (uiDescriptor == nullptr)
        fail ("no lv2ui_descriptor");

    LV2UI_Touch touch { touchHandle, touchPort };
    LV2UI_Resize resize { display, resizeWindow };
    LV2_Feature parentFeature { LV2_UI__parent, (void*) (uintptr_t) parent };
    LV2_Feature instanceFeature { LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (instance) };
    LV2_Feature touchFeature { LV2_UI__touch, &touch }, resizeFeature { LV2_UI__resize, &resize };
    LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
    const LV2_Feature* uiFeatures[] { &mapFeature, &parentFeature, &instanceFeature, &touchFeature, &resizeFeature, &idleFeature, nullptr };
    LV2UI_Widget widget = nullptr;
    LV2UI_Handle uiHandle = uiDescriptor->instantiate (uiDescriptor, lilv_node_as_uri (pluginUri),
                                                        lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_bundle_uri (ui)), nullptr),
                                                        writePort, nullptr, &widget, uiFeatures);
    if (uiHandle == nullptr)
        fail ("the UI did not instantiate");
    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (uiDescriptor->extension_data (LV2_UI__idleInterface));
    if (idle == nullptr)
        fail ("the UI has no idle interface");

    // The host tells the UI the port values it holds, as hosts do when a UI opens.
    for (uint32_t i = 0; i < ports; ++i)
        if (uiDescriptor->port_event != nullptr && ! lilv_port_is_a (plugin, lilv_plugin_get_port_by_index (plugin, i), audioClass))
            uiDescriptor->port_event (uiHandle, i, sizeof (float), 0, &host.controls[i]);

    bool shown = false;
    double phase = 0.0;
    const auto start = std::chrono::steady_clock::now();
    auto lastRun = start;
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double> (now - start).count() > seconds)
            break;

        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
        }
        idle->idle (uiHandle);

        if (! shown)
        {
            XWindowAttributes attributes {};
            const auto child = (Window) (uintptr_t) widget;
            if (XGetWindowAttributes (display, child, &attributes) && attributes.map_state == IsViewable && attributes.width > 100)
            {
                int x = 0, y = 0;
                Window ignored {};
                XTranslateCoordinates (display, child, DefaultRootWindow (display), 0, 0, &x, &y, &ignored);
                std::printf ("WINDOW %d %d %d %d\n", x, y, attributes.width, attributes.height);
                std::fflush (stdout);
                shown = true;
            }
        }

        // Ten blocks of audio (100 ms) every 10 ms of the clock.
        if (now - lastRun >= std::chrono::milliseconds (10))
        {
            lastRun = now;
            constexpr double step = 2.0 * 3.141592653589793 * 997.0 / kRate;
            for (int b = 0; b < 10; ++b)
            {
                // Inputs first in the port order: a 997 Hz sine at -20 dBFS on both.
                for (int n = 0; n < kBlock; ++n)
                    audio[0][(size_t) n] = audio[1][(size_t) n] = 0.1f * (float) std::sin (phase + step * n);
                phase = std::fmod (phase + step * kBlock, 2.0 * 3.141592653589793);
                lilv_instance_run (instance, kBlock);
            }
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    uiDescriptor->cleanup (uiHandle);
    lilv_instance_deactivate (instance);
    lilv_instance_free (instance);
    std::printf ("DONE\n");
    std::fflush (stdout);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
    // The UI's library stays loaded: JUCE's statics in it outlive this function.
    lilv_uis_free (uis);
    lilv_world_free (world);
    return 0;
}
