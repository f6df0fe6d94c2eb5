// The LV2 entry points: the plug-in's and its UI's descriptors for hosts that load the bundle.

#include "InlineDisplay.h"
#include "Lv2Plugin.h"
#include "Lv2Ui.h"

#include <lv2/core/lv2.h>

namespace
{
using qx::lv2::Lv2Plugin;

// The handle is the Lv2Plugin itself, which the callbacks below cast back. Its constructor already
// prepares the processor, so connectPort() can report a latency before activate().
LV2_Handle instantiate (const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const* features)
{
    try
    {
        return new Lv2Plugin (sampleRate, features);
    }
    catch (...)
    {
        // An exception must not cross the C interface into the host; a null handle tells it that
        // instantiation failed.
        return nullptr;
    }
}

void connectPort (LV2_Handle h, uint32_t port, void* data) { static_cast<Lv2Plugin*> (h)->connectPort (port, data); }
void activate (LV2_Handle h) { static_cast<Lv2Plugin*> (h)->activate(); }
void run (LV2_Handle h, uint32_t frames) { static_cast<Lv2Plugin*> (h)->run (frames); }
void deactivate (LV2_Handle h) { static_cast<Lv2Plugin*> (h)->deactivate(); }
// Ends the ownership instantiate() handed to the host; the inline display's pixels go with the
// instance.
void cleanup (LV2_Handle h) { delete static_cast<Lv2Plugin*> (h); }
const void* extensionData (const char* uri) { return qx::lv2::pluginExtensionData (uri); }

// Filled by position, so the order must stay that of LV2_Descriptor's fields.
const LV2_Descriptor descriptor { qx::lv2::kPluginUri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData };
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    // Hosts count up from 0 until they get null, so index 1 ends the list.
    return index == 0 ? &descriptor : nullptr;
}

extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index)
{
    return qx::lv2::uiDescriptorAt (index);
}
