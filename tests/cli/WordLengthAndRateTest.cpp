// Word length and delivery rate: the renderer dithers integer output at its word length
// unless told otherwise, and converts to a delivery rate before the limiter. Judged by
// the test's own DFT bins and by libebur128, not by the renderer's meters.

#include "CliTestSupport.h"
#include "Ebur128Oracle.h"

#include <numbers>

using namespace qx::clitest;
using qx::test::ebur128Integrated;
using qx::test::ebur128TruePeak;

namespace
{
/** Power of the DFT bin at `hz` over `frames` samples from `start` (Goertzel), as the
    amplitude squared of a sine there: exact for a whole number of periods. */
double binPower (const float* x, int start, int frames, double rate, double hz)
{
    const double w = 2.0 * std::numbers::pi * hz / rate, k = 2.0 * std::cos (w);
    double s1 = 0.0, s2 = 0.0;
    for (int i = start; i < start + frames; ++i)
    {
        const double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double re = s1 - s2 * std::cos (w), im = s2 * std::sin (w);
    return 4.0 * (re * re + im * im) / (static_cast<double> (frames) * frames);
}

juce::AudioBuffer<float> sines (double rate, double seconds, const std::vector<std::pair<double, double>>& leftTones,
                                const std::vector<std::pair<double, double>>& rightTones)
{
    const int frames = static_cast<int> (std::lround (rate * seconds));
    juce::AudioBuffer<float> b (2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
        {
            double v = 0.0;
            for (const auto& [hz, amplitude] : c == 0 ? leftTones : rightTones)
                v += amplitude * std::sin (2.0 * std::numbers::pi * hz * i / rate);
            b.setSample (c, i, static_cast<float> (v));
        }
    return b;
}

double dbOf (double power)
{
    return 10.0 * std::log10 (std::max (power, 1.0e-30));
}
} // namespace

TEST (CliWordLength, IntegerOutputIsDitheredAtItsWordLengthUnlessToldOtherwise)
{
    // A 1 kHz sine 3.3 steps of 16 bit high (-80 dBFS), in 24 bit, passes the limiter
    // untouched. Rounded to 16 bits without dither, its error repeats with the sine and
    // stands as harmonics; TPDF dither turns it into a flat floor of 0.5 step rms. In 24
    // bits the sine is already on the grid: only dither changes it, by 0.5 step rms.
    // A bypassed render and float output pass the input unchanged.
    constexpr double kRate = 48000.0;
    TempDir tmp;
    writeAudio (tmp / "quiet.wav", sines (kRate, 2.0, { { 1000.0, 3.3 / 32768.0 } }, { { 1000.0, 3.3 / 32768.0 } }), kRate, 24);
    const auto in = readAudio (tmp / "quiet.wav");
    ASSERT_TRUE (in.ok);

    struct Case
    {
        juce::StringArray args;
        int bits;
        const char* dither; // as the report names it
        bool dithered;
    };
    const Case cases[] = {
        { { "-b", "16" }, 16, "16 bit", true },
        { { "-b", "16", "--dither", "Off" }, 16, "Off", false },
        { {}, 24, "24 bit", true },
        { { "--dither", "off" }, 24, "Off", false },
        { { "-b", "32" }, 32, "Off", false },
        { { "-b", "16", "--bypass", "Bypass" }, 16, "Off", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        auto args = c.args;
        args.addArray (juce::StringArray { "quiet.wav", "-o", "out.wav", "-f" });
        const auto report = runJson (args, tmp.dir)["files"][0];
        EXPECT_EQ (report["dither"]["type"].toString(), c.dither);
        const auto out = readAudio (tmp / "out.wav");
        ASSERT_TRUE (out.ok);
        ASSERT_EQ (out.bits, c.bits);
        ASSERT_EQ (out.audio.getNumSamples(), in.audio.getNumSamples());

        const double step = c.bits == 32 ? 1.0 / 8388608.0 : std::ldexp (1.0, 1 - c.bits);
        double errorPower = 0.0;
        const int n = out.audio.getNumSamples();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const double e = (static_cast<double> (out.audio.getSample (ch, i)) - in.audio.getSample (ch, i)) / step;
                errorPower += e * e;
            }
        const double errorRms = std::sqrt (errorPower / (2.0 * n));

        // Harmonics 2 to 10 kHz against bins between them, over the second second.
        const float* x = out.audio.getReadPointer (0);
        double harmonics = 0.0, floor = 0.0;
        for (int h = 2; h <= 10; ++h)
            harmonics = std::max (harmonics, binPower (x, 48000, 48000, kRate, 1000.0 * h));
        constexpr int kFloorBins = 40;
        for (int b = 0; b < kFloorBins; ++b)
            floor += binPower (x, 48000, 48000, kRate, 1511.0 + 487.0 * b) / kFloorBins;

        if (c.dithered)
        {
            EXPECT_NEAR (errorRms, 0.5, 0.03);
            if (c.bits == 16) // (in 24 bits, the input's own rounding shows)
            {
                EXPECT_LT (dbOf (harmonics) - dbOf (floor), 10.0) << "harmonics stand out of the dither's floor";
            }
        }
        else if (c.bits == 16)
        {
            EXPECT_LT (errorRms, 0.35);
            EXPECT_GT (dbOf (harmonics) - dbOf (floor), 30.0) << "rounding without dither should leave harmonics";
        }
        else
        {
            EXPECT_EQ (errorRms, 0.0); // on the input's grid already, or float
        }
    }
}

TEST (CliRate, ConvertsWithinSoxrsPassbandAndRejection)
{
    // Bypassed and written as float, the output is the conversion alone. Tones in the
    // passband (below 91.1 % of 22.05 kHz) must keep their level to 0.01 dB; a tone above
    // 22.05 kHz must not fold back (30 kHz from 96 kHz would land on 14.1 kHz, 23 kHz from
    // 48 kHz on 21.1 kHz) by more than the 28-bit precision allows, less the float output's own floor.
    struct Case
    {
        double rate;
        double outOfBand, alias;
    };
    TempDir tmp;
    for (const auto& c : { Case { 96000.0, 30000.0, 14100.0 }, Case { 48000.0, 23000.0, 21100.0 } })
    {
        SCOPED_TRACE (c.rate);
        writeAudio (tmp / "tones.wav", sines (c.rate, 2.0, { { 1000.0, 0.25 }, { 19000.0, 0.25 } }, { { c.outOfBand, 0.5 } }), c.rate, 32);
        const auto report = runJson ({ "tones.wav", "-o", "out.wav", "-f", "--rate", "44100", "--bypass", "Bypass", "-b", "32" }, tmp.dir)["files"][0];
        EXPECT_EQ (static_cast<double> (report["inputSampleRate"]), c.rate);
        EXPECT_EQ (static_cast<double> (report["sampleRate"]), 44100.0);

        const auto out = readAudio (tmp / "out.wav");
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.rate, 44100.0);
        EXPECT_EQ (out.audio.getNumSamples(), 88200);

        for (const double hz : { 1000.0, 19000.0 })
            EXPECT_NEAR (dbOf (binPower (out.audio.getReadPointer (0), 22050, 44100, 44100.0, hz)), dbOf (0.25 * 0.25), 0.01) << hz << " Hz";
        const double folded = dbOf (binPower (out.audio.getReadPointer (1), 22050, 44100, 44100.0, c.alias)) - dbOf (0.5 * 0.5);
        EXPECT_LT (folded, -160.0);
        RecordProperty ("aliasDb" + juce::String (c.rate, 0).toStdString(), juce::String (folded, 1).toStdString());
    }
}

TEST (CliRate, LearnAndTruePeakCheckWorkAtTheDeliveryRate)
{
    // Music-like programme at 96 and 48 kHz, delivered at 44.1 kHz: the loudness the
    // learn meets and the true peak are those of the converted, limited output.
    TempDir tmp;
    for (const double rate : { 96000.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        writeAudio (tmp / "song.wav", programme (2, rate, 8.0, 0.5f, 5), rate, 24);
        const auto report = runJson ({ "song.wav", "-o", "out.wav", "-f", "--rate", "44100", "--ceil", "-1", "--learn", "-14" }, tmp.dir)["files"][0];
        const auto out = readAudio (tmp / "out.wav");
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.rate, 44100.0);
        EXPECT_EQ (out.bits, 24);
        EXPECT_EQ (out.audio.getNumSamples(), 8 * 44100);

        const auto left = out.channel (0), right = out.channel (1);
        EXPECT_NEAR (static_cast<double> (report["learn"]["simulatedLufs"]), -14.0, 0.01);
        EXPECT_NEAR (ebur128Integrated (left, &right, 44100.0), -14.0, 0.02);
        EXPECT_EQ (static_cast<int> (report["out"]["overs"]), 0);
        EXPECT_LE (toDb (ebur128TruePeak (left, &right, 44100.0)), -1.0);
    }
}
