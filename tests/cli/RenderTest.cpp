// Rendering through the built tool: the output lines up sample for sample with the
// input in every mode, and every format and bit depth round-trips.

#include "CliTestSupport.h"

#include <juce_graphics/juce_graphics.h>

using namespace qx::clitest;

namespace
{
constexpr double kRate = 48000.0;
} // namespace

TEST (CliRender, AClickStaysAtItsSampleInEveryMode)
{
    struct Case
    {
        const char* mode;
        const char* truePeak;
        int channels;
        const char* blockSize;
    };
    constexpr Case cases[] = {
        { "Master", "On", 2, "512" },     { "Master", "Off", 1, "512" },  { "Multiband", "On", 2, "512" },
        { "Multiband", "Off", 1, "100" }, { "Live 0 ms", "On", 2, "512" }, { "Live 0 ms", "Off", 1, "4096" },
        { "Master", "On", 2, "1" },
    };

    // Neither the file length nor the click's position is a multiple of any block size.
    constexpr int kFrames = 48000 + 123;
    constexpr int kClickAt = 20011;
    constexpr float kClick = 0.5f; // under the default ceiling: nothing to limit

    TempDir tmp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.mode) + ", True Peak " + c.truePeak + ", " + juce::String (c.channels) + " ch, block " + c.blockSize);

        juce::AudioBuffer<float> click (c.channels, kFrames);
        click.clear();
        for (int ch = 0; ch < c.channels; ++ch)
            click.setSample (ch, kClickAt, kClick);
        writeAudio (tmp / "click.wav", click, kRate, 32);

        const auto run = runTool ({ "click.wav", "-o", "out.wav", "--force", "--mode", c.mode, "--tp", c.truePeak, "--block-size", c.blockSize }, tmp.dir);
        ASSERT_EQ (run.exitCode, 0) << run.err;

        const auto out = readAudio (tmp / "out.wav");
        ASSERT_TRUE (out.ok);
        ASSERT_EQ (out.audio.getNumChannels(), c.channels);
        ASSERT_EQ (out.audio.getNumSamples(), kFrames);

        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto samples = out.channel (ch);
            const auto peak = std::max_element (samples.begin(), samples.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
            EXPECT_EQ (peak - samples.begin(), kClickAt) << "channel " << ch;
            EXPECT_NEAR (*peak, kClick, 0.01f);
        }
    }
}

TEST (CliRender, FormatsAndBitDepthsRoundTrip)
{
    // Bypassed, the limiter passes the input through unchanged (after its delay, which
    // the tool removes): the output must hold the input's values, exactly where the
    // output format can store them and to half a step where it has fewer bits.
    struct Case
    {
        const char* inExt;
        int inBits;
        const char* outExt;
        const char* bitsOption; // nullptr: the input's
        int outBits;
        bool outFloat;
        double maxError;
    };
    const double halfStep16 = 0.5 / 32768.0, halfStep24 = 0.5 / 8388608.0;
    const Case cases[] = {
        { "wav", 16, "wav", nullptr, 16, false, 0.0 },   { "wav", 24, "wav", nullptr, 24, false, 0.0 },
        { "wav", 32, "wav", nullptr, 32, true, 0.0 },    { "flac", 16, "flac", nullptr, 16, false, 0.0 },
        { "flac", 24, "flac", nullptr, 24, false, 0.0 }, { "aiff", 16, "wav", nullptr, 16, false, 0.0 },
        { "aiff", 24, "flac", nullptr, 24, false, 0.0 }, { "wav", 16, "wav", "24", 24, false, 0.0 },
        { "flac", 24, "wav", "32", 32, true, 0.0 },      { "wav", 24, "flac", "16", 16, false, halfStep16 },
        { "wav", 32, "wav", "24", 24, false, halfStep24 }, { "wav", 32, "flac", "16", 16, false, halfStep16 },
    };

    TempDir tmp;
    for (const auto& c : cases)
    {
        const auto label = juce::String (c.inExt) + " " + juce::String (c.inBits) + " -> " + c.outExt + " " + (c.bitsOption != nullptr ? c.bitsOption : "default");
        SCOPED_TRACE (label);

        const auto inName = juce::String ("in.") + c.inExt;
        const auto outName = juce::String ("out.") + c.outExt;
        writeAudio (tmp / inName, programme (2, kRate, 0.75, 0.4f), kRate, c.inBits);
        const auto in = readAudio (tmp / inName);
        ASSERT_TRUE (in.ok);

        juce::StringArray args { inName, "-o", outName, "--force", "--bypass", "Bypass" };
        if (c.bitsOption != nullptr)
            args.addArray (juce::StringArray { "--bits", c.bitsOption });
        const auto run = runTool (args, tmp.dir);
        ASSERT_EQ (run.exitCode, 0) << run.err;

        const auto out = readAudio (tmp / outName);
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.bits, c.outBits);
        EXPECT_EQ (out.isFloat, c.outFloat);
        EXPECT_TRUE (out.format.startsWithIgnoreCase (c.outExt)) << out.format;
        EXPECT_EQ (out.rate, kRate);
        ASSERT_EQ (out.audio.getNumChannels(), 2);
        ASSERT_EQ (out.audio.getNumSamples(), in.audio.getNumSamples());

        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < in.audio.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (static_cast<double> (out.audio.getSample (ch, i)) - in.audio.getSample (ch, i)));
        EXPECT_LE (worst, c.maxError * (1.0 + 1.0e-6));
    }
}

TEST (CliRender, DitheredSixteenBitOutputLandsOnTheGrid)
{
    // With "16 bit" dither the plug-in's output is already on the 16-bit grid; writing it
    // must not move any value (JUCE's own float-to-int path truncates and would).
    TempDir tmp;
    writeAudio (tmp / "in.wav", programme (2, kRate, 1.0, 0.9f), kRate, 32);

    const auto floatRun = runTool ({ "in.wav", "-o", "float.wav", "--dither", "16 bit", "--gain", "3", "--bits", "32" }, tmp.dir);
    const auto intRun = runTool ({ "in.wav", "-o", "int.wav", "--dither", "16 bit", "--gain", "3", "--bits", "16" }, tmp.dir);
    ASSERT_EQ (floatRun.exitCode, 0) << floatRun.err;
    ASSERT_EQ (intRun.exitCode, 0) << intRun.err;

    const auto asFloat = readAudio (tmp / "float.wav"), asInt = readAudio (tmp / "int.wav");
    ASSERT_EQ (asFloat.audio.getNumSamples(), asInt.audio.getNumSamples());
    int offGrid = 0, different = 0;
    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < asFloat.audio.getNumSamples(); ++i)
        {
            const double v = asFloat.audio.getSample (ch, i) * 32768.0;
            offGrid += v != std::round (v) ? 1 : 0;
            different += asFloat.audio.getSample (ch, i) != asInt.audio.getSample (ch, i) ? 1 : 0;
        }
    }
    EXPECT_EQ (offGrid, 0);
    EXPECT_EQ (different, 0);
}

TEST (CliSnapshot, PicturesTheWindowAtThreeScalesAfterRendering)
{
    // Three seconds of a full-scale 1 kHz tone: about 1.3 dB of reduction at a -1.3 dB ceiling.
    constexpr int kFrames = 3 * 48000;
    juce::AudioBuffer<float> tone (2, kFrames);
    for (int i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            tone.setSample (ch, i, std::sin (2.0f * juce::MathConstants<float>::pi * 1000.0f * (float) i / (float) kRate));

    TempDir tmp;
    writeAudio (tmp / "tone.wav", tone, kRate, 32);
    const auto run = runTool ({ "--snapshot", "shot.png", "--mode", "Multiband", "--ceil", "-1.3", "tone.wav", "-o", "out.wav" }, tmp.dir);
    ASSERT_EQ (run.exitCode, 0) << run.err;

    struct Picture
    {
        const char* name;
        int width, height;
    };
    for (const auto& p : { Picture { "shot.png", 1244, 436 }, Picture { "shot-85.png", 1057, 374 }, Picture { "shot-75.png", 933, 334 } })
    {
        const auto image = juce::ImageFileFormat::loadFrom (tmp / p.name);
        ASSERT_TRUE (image.isValid()) << p.name;
        EXPECT_EQ (image.getWidth(), p.width) << p.name;
        EXPECT_EQ (image.getHeight(), p.height) << p.name;
    }

    // At 100 %: the GR meter hangs a cyan bar from its top, and the graph below the panel
    // shows the orange of what was taken away.
    const auto shot = juce::ImageFileFormat::loadFrom (tmp / "shot.png");
    const auto cyan = juce::Colour (0xFF19F0D8);
    EXPECT_LT (std::abs (shot.getPixelAt (1057, 26 + 66 + 2).getHue() - cyan.getHue()), 0.02f);
    int orange = 0;
    for (int y = 26 + 220; y < 436; ++y)
        for (int x = 42; x < 1198; x += 2)
            if (const auto c = shot.getPixelAt (x, y); c.getRed() > 200 && c.getGreen() > 110 && c.getGreen() < 190 && c.getBlue() < 110)
                ++orange;
    EXPECT_GT (orange, 50);
}
