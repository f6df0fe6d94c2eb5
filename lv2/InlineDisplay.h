#pragma once

// Ardour's inline display: a small picture of the plug-in that Ardour draws in the
// mixer strip. The host offers a queue_draw feature the plug-in calls (from run()) when
// the picture has changed, and calls the plug-in's render (on its GUI thread) to get it.
// Other hosts neither offer the feature nor ask for the extension, so it costs nothing
// there. The ABI, as Ardour defines it:
//   feature   <http://harrisonconsoles.com/lv2/inlinedisplay#queue_draw>: InlineDisplayHost
//   extension <http://harrisonconsoles.com/lv2/inlinedisplay#interface>: InlineDisplayInterface
//   render() returns ARGB32 pixels (premultiplied, native byte order) that the plug-in
//   owns and keeps valid until the next render or cleanup.

#include <lv2/core/lv2.h>

#include <cstdint>

namespace qx::lv2
{

inline constexpr const char* kInlineDisplayQueueDraw = "http://harrisonconsoles.com/lv2/inlinedisplay#queue_draw";
inline constexpr const char* kInlineDisplayInterface = "http://harrisonconsoles.com/lv2/inlinedisplay#interface";

struct InlineDisplaySurface
{
    unsigned char* data;
    int width, height, stride;
};

struct InlineDisplayHost
{
    void* handle;
    void (*queueDraw) (void* handle);
};

struct InlineDisplayInterface
{
    InlineDisplaySurface* (*render) (LV2_Handle instance, uint32_t maxWidth, uint32_t maxHeight);
};

/** The plug-in's extension data for a URI: the inline display's interface, else null. */
const void* pluginExtensionData (const char* uri);

} // namespace qx::lv2
