#pragma once

// The LV2 UI's descriptor (Lv2Ui.cpp): the plug-in's editor embedded in the host's window.

#include <lv2/ui/ui.h>

namespace qx::lv2
{

const LV2UI_Descriptor* uiDescriptorAt (uint32_t index);

} // namespace qx::lv2
