#include "InlineDisplay.h"

#include "Colours.h"
#include "Lv2Plugin.h"

#include <cmath>
#include <cstring>

namespace qx::lv2
{

namespace
{
    InlineDisplaySurface* render (LV2_Handle instance, uint32_t maxWidth, uint32_t maxHeight)
    {
        return static_cast<Lv2Plugin*> (instance)->renderInlineDisplay (maxWidth, maxHeight);
    }

    // dB of a linear peak, floored where the picture ends.
    float levelDb (float peak) noexcept
    {
        return peak > 1.0e-5f ? 20.0f * std::log10 (peak) : -100.0f;
    }
} // namespace

const void* pluginExtensionData (const char* uri)
{
    static const InlineDisplayInterface inlineDisplay { render };
    return uri != nullptr && std::strcmp (uri, kInlineDisplayInterface) == 0 ? &inlineDisplay : nullptr;
}

// The strip's picture: the output's peaks in cyan rising from the bottom (-30 to +6 dB)
// and the gain reduction in cream hanging from the top (0 to 18 dB and more), newest at
// the right, one history point a pixel: what the editor's graph shows, without text.
InlineDisplaySurface* Lv2Plugin::renderInlineDisplay (uint32_t maxWidth, uint32_t maxHeight)
{
    const int width = juce::jlimit (16, 1024, (int) maxWidth);
    const int height = juce::jlimit (8, 512, std::min ((int) maxHeight, std::max (24, width / 3)));

    juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        g.fillAll (kBg);

        const auto h = (float) height;
        const auto levelY = [h] (float db) { return h * (1.0f - (juce::jlimit (-30.0f, 6.0f, db) + 30.0f) / 36.0f); };
        const auto reductionY = [h] (float db) { return 0.5f * h * juce::jlimit (0.0f, 18.0f, db) / 18.0f; };

        g.setColour (kPanel);
        for (const float db : { 0.0f, -6.0f, -12.0f, -24.0f })
            g.fillRect (0.0f, levelY (db), (float) width, 1.0f);

        constexpr int size = LimiterProcessor::kHistorySize;
        const int pos = processor->historyPos.load (std::memory_order_relaxed);
        const auto entry = [pos] (const auto& ring, int back)
        { return ring[(size_t) (((pos - 1 - back) % size + size) % size)].load (std::memory_order_relaxed); };

        juce::Path output, reduction;
        output.startNewSubPath ((float) width, h);
        reduction.startNewSubPath ((float) width, 0.0f);
        const int points = std::min (width + 1, size);
        for (int i = 0; i < points; ++i)
        {
            const auto x = (float) (width - i);
            output.lineTo (x, levelY (levelDb (entry (processor->historyOut, i))));
            reduction.lineTo (x, reductionY (entry (processor->historyGr, i)));
        }
        output.lineTo ((float) (width - points + 1), h);
        output.closeSubPath();
        reduction.lineTo ((float) (width - points + 1), 0.0f);
        reduction.closeSubPath();

        g.setColour (kCyan.withAlpha (0.55f));
        g.fillPath (output);
        g.setColour (kCream.withAlpha (0.85f));
        g.fillPath (reduction);
    }

    // JUCE's ARGB images are premultiplied 32-bit pixels in the machine's byte order, as
    // the host wants them; copied row by row into pixels this instance keeps.
    inlinePixels.resize ((size_t) (width * height));
    const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < height; ++y)
        std::memcpy (inlinePixels.data() + (size_t) (y * width), bitmap.getLinePointer (y), (size_t) width * sizeof (std::uint32_t));

    inlineSurface = { reinterpret_cast<unsigned char*> (inlinePixels.data()), width, height, width * (int) sizeof (std::uint32_t) };
    return &inlineSurface;
}

} // namespace qx::lv2
