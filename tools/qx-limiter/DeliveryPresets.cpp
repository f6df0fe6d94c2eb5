/*
 * Holds the table of delivery presets and measures finished levels against them. Lookup by name
 * and the printed table both walk the same static list, so a preset added there appears in both. A
 * check copies the preset's limits beside the rounded levels, which lets its description be
 * printed later without the preset at hand.
 */
#include "DeliveryPresets.h"

#include <cmath>

namespace qx::cli
{

namespace
{
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// The sign is not ASCII, so its bytes are decoded explicitly as UTF-8.
const juce::String plusMinus = utf8 ("±");
} // namespace

// The list is built on the first call and lives until the program ends, so references and pointers
// into it stay valid. Its order is the order of the printed table.
const std::vector<DeliveryPreset>& deliveryPresets()
{
    // The tolerances are the standards' own where they give one (EBU R 128, A/85);
    // elsewhere ±1 LU is the renderer's, for a target a service normalises to anyway.
    static const std::vector<DeliveryPreset> presets {
        { "streaming", "music for streaming services", -14.0f, 1.0f, -1.0f, std::nullopt, std::nullopt, std::nullopt,
          "-14 LUFS: the level many services normalise to, the top of AES TD1004's -16 to -14 LUFS; -1 dBTP: AES TD1004" },
        { "ebu-r128", "broadcast programmes, EBU", -23.0f, 0.5f, -1.0f, 48000.0, SampleFormat::int24, FileFormat::wav,
          utf8 ("-23 LUFS ±0.5 LU, -1 dBTP: EBU R 128 (EBU Tech 3343 for production); 48 kHz 24-bit WAV: broadcast file delivery") },
        { "atsc-a85", "broadcast programmes, ATSC (US)", -24.0f, 2.0f, -2.0f, 48000.0, std::nullopt, std::nullopt,
          utf8 ("-24 LKFS ±2 dB, -2 dBTP, 48 kHz: ATSC A/85:2013") },
        { "podcast", "podcasts and spoken word", -16.0f, 1.0f, -1.0f, 44100.0, std::nullopt, std::nullopt,
          "-16 LUFS, -1 dBTP: AES TD1004; 44.1 kHz: the usual podcast rate" },
        { "cd", "CD mastering (no loudness target)", std::nullopt, 0.0f, -1.0f, 44100.0, SampleFormat::int16, FileFormat::wav,
          "44.1 kHz 16-bit: Red Book (IEC 60908), with TPDF dither; -1 dBTP: headroom for later encoding (AES TD1004)" },
    };
    return presets;
}

const DeliveryPreset* findDeliveryPreset (const juce::String& name)
{
    for (const auto& p : deliveryPresets())
        if (p.name.equalsIgnoreCase (name))
            return &p;
    return nullptr;
}

juce::String deliveryPresetTable()
{
    juce::String s;
    s << juce::String ("preset").paddedRight (' ', 11) << juce::String ("loudness").paddedRight (' ', 18)
      << juce::String ("true peak").paddedRight (' ', 11) << juce::String ("rate").paddedRight (' ', 10) << "file\n";
    for (const auto& p : deliveryPresets())
    {
        const auto loudness = p.targetLufs.has_value()
                                  ? juce::String (*p.targetLufs, 1) + " " + plusMinus + juce::String (p.toleranceLu, 1) + " LU"
                                  : juce::String ("-");
        const auto rate = p.sampleRate.has_value() ? juce::String (*p.sampleRate / 1000.0, 1) + " kHz" : juce::String ("input's");
        juce::String file = p.format.has_value() ? describe (*p.format) : juce::String ("input's");
        file << ", " << (p.sampleFormat.has_value() ? describe (*p.sampleFormat) : juce::String ("input's word length"));
        s << p.name.paddedRight (' ', 11) << loudness.paddedRight (' ', 18) << (juce::String (p.maxTruePeakDb, 1) + " dBTP").paddedRight (' ', 11)
          << rate.paddedRight (' ', 10) << file << "\n"
          << juce::String().paddedRight (' ', 11) << p.what << "; " << p.source << "\n";
    }
    return s;
}

namespace
{
// Rounding comes before the comparison so that the verdict agrees with the printed figures:
// -22.496 LUFS becomes -22.50 and passes -23 ±0.5, although the raw value is 0.504 away.
float hundredths (float v)
{
    return std::round (v * 100.0f) / 100.0f;
}
} // namespace

DeliveryCheck checkDelivery (const DeliveryPreset& preset, const Levels& levels)
{
    DeliveryCheck c;
    c.preset = preset.name;
    c.targetLufs = preset.targetLufs;
    c.toleranceLu = preset.toleranceLu;
    c.maxTruePeakDb = preset.maxTruePeakDb;
    c.lufs = hundredths (levels.integratedLufs);
    c.truePeakDb = hundredths (levels.truePeakDb);
    // Without a target, loudnessMet stays empty and met() rests on the true peak alone. The 1.0e-4
    // absorbs float error at the exact limit, yet is far below one hundredth: -22.49 against -23
    // ±0.5 still fails, as 0.51 exceeds 0.5001.
    if (preset.targetLufs.has_value())
        c.loudnessMet = std::abs (c.lufs - *preset.targetLufs) <= preset.toleranceLu + 1.0e-4f;
    c.truePeakMet = c.truePeakDb <= preset.maxTruePeakDb + 1.0e-4f;
    return c;
}

juce::String DeliveryCheck::describe() const
{
    juce::StringArray parts;
    // Reading loudnessMet here relies on checkDelivery having set it whenever there is a target; a
    // check filled in by hand must keep the two together.
    if (targetLufs.has_value())
        parts.add (juce::String (lufs, 2) + " LUFS " + (*loudnessMet ? "within " : "outside ") + juce::String (*targetLufs, 1) + " " + plusMinus
                   + juce::String (toleranceLu, 1) + " LU");
    parts.add ("true peak " + juce::String (truePeakDb, 2) + " dBTP " + (truePeakMet ? "at or under " : "over ") + juce::String (maxTruePeakDb, 1));
    return preset + " " + (met() ? "met: " : "NOT met: ") + parts.joinIntoString (", ");
}

} // namespace qx::cli
