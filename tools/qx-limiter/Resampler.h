#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>

namespace qx::cli
{

/** What the conversion to a delivery rate promises, as libsoxr states it for its "very
    high quality" (linear phase, 28-bit precision, small roll-off): flat to within
    0.01 dB up to 91.1 % of the lower rate's Nyquist frequency (20.09 kHz at 44.1 kHz),
    and everything from that Nyquist frequency up rejected to the 28-bit precision,
    28 x 6.02 = 169 dB. */
struct ResamplerFigures
{
    static constexpr double kPassbandEnd = 0.911;   // of the lower rate's Nyquist frequency
    static constexpr double kPassbandRippleDb = 0.01;
    static constexpr double kPrecisionBits = 28.0;
};

/** `source` converted to `rate` by libsoxr at its very high quality, as a reader of
    32-bit float: the same reader when it already has that rate or no rate is given.
    The converted file lines up with the source (the filter is linear phase and its
    delay is taken out) and lasts as long: round (frames * rate / source rate) frames.
    Non-finite samples are replaced by silence before the conversion, which would
    otherwise spread them.

    The conversion streams: reading on from where the last read ended costs only the
    conversion; a read anywhere else starts the conversion again from the beginning of
    the file (the renderer reads each pass from the start, so this happens once per pass). */
std::unique_ptr<juce::AudioFormatReader> atRate (std::unique_ptr<juce::AudioFormatReader> source, std::optional<double> rate);

} // namespace qx::cli
