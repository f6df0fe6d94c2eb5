#pragma once

#include "LevelMeter.h"
#include "Options.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace qx::cli
{

/** A published delivery standard as the renderer applies it (--preset): the
    settings it implies, and the limits an output must keep to meet it. */
struct DeliveryPreset
{
    juce::String name;
    juce::String what;
    std::optional<float> targetLufs; // none: no loudness asked for
    float toleranceLu = 1.0f;        // the integrated loudness may be this far from the target
    float maxTruePeakDb = -1.0f;     // the ceiling it renders with, and the limit it checks
    std::optional<double> sampleRate;
    std::optional<SampleFormat> sampleFormat;
    std::optional<FileFormat> format;
    juce::String source; // where the figures come from
};

const std::vector<DeliveryPreset>& deliveryPresets();

/** The preset of that name (case-insensitive), or nullptr. */
const DeliveryPreset* findDeliveryPreset (const juce::String& name);

/** The table `--preset list` prints. */
juce::String deliveryPresetTable();

/** Whether a file's levels meet a preset's limits: the integrated loudness within the
    tolerance of the target (when the preset has one) and the true peak at or under its
    maximum, both as the report prints them (to hundredths). */
struct DeliveryCheck
{
    juce::String preset;
    std::optional<float> targetLufs;
    float toleranceLu = 0.0f, maxTruePeakDb = 0.0f;
    float lufs = -100.0f, truePeakDb = -100.0f;
    std::optional<bool> loudnessMet; // none: the preset asks for no loudness
    bool truePeakMet = false;

    bool met() const noexcept { return loudnessMet.value_or (true) && truePeakMet; }

    /** "met: -23.02 LUFS within -23.0 ±0.5 LU, true peak -1.31 dBTP at or under -1.0" */
    juce::String describe() const;
};

DeliveryCheck checkDelivery (const DeliveryPreset& preset, const Levels& levels);

} // namespace qx::cli
