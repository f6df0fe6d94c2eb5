// The processor's fixed face to hosts: parameters, buses, answers and the logo resource.
#include "ProcessorFixture.h"

#include <BinaryData.h>

#include <filesystem>

using namespace qxtest;

namespace
{
// Expected range and default in plain units; skew 1 means a linear control.
struct FloatRow
{
    const char* id;
    const char* name;
    float start, end, interval, skew, defaultValue;
    const char* label;
};

// The order of choices matters as much as their text, since the parameter's value is an index into
// them.
struct ChoiceRow
{
    const char* id;
    const char* name;
    std::vector<const char*> choices;
    int defaultIndex;
};
} // namespace

// Position matters because listener callbacks identify a parameter by its index, so inserting or
// reordering one shifts the others. The size is asserted first so that the loop compares exactly
// nine entries.
TEST (Parameters, AreTheNineInOrderWithVersionHintOne)
{
    LimiterProcessor p;
    const char* expected[] = { "bypass", "gain", "ceil", "rel", "mode", "tp", "dither", "target", "learn" };
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 9);
    for (int i = 0; i < 9; ++i)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), juce::String (expected[i]));
        EXPECT_EQ (withId->getVersionHint(), 1) << expected[i];
    }
}

TEST (Parameters, FloatRangesDefaultsAndLabels)
{
    const FloatRow rows[] = {
        { "gain", "Gain", -12.0f, 24.0f, 0.1f, 1.0f, 0.0f, "dB" },
        { "ceil", "Ceiling", -12.0f, 0.0f, 0.1f, 1.0f, -0.3f, "dB" },
        { "rel", "Release", 10.0f, 300.0f, 1.0f, 0.5f, 40.0f, "ms" },
        { "target", "Target", -30.0f, -6.0f, 0.1f, 1.0f, -16.0f, "LUFS" },
    };

    LimiterProcessor p;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        auto* param = dynamic_cast<juce::AudioParameterFloat*> (p.parameters.getParameter (row.id));
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->getName (64), juce::String (row.name));
        EXPECT_EQ (param->getLabel(), juce::String (row.label));
        EXPECT_FLOAT_EQ (param->range.start, row.start);
        EXPECT_FLOAT_EQ (param->range.end, row.end);
        EXPECT_FLOAT_EQ (param->range.interval, row.interval);
        EXPECT_FLOAT_EQ (param->range.skew, row.skew);
        EXPECT_FALSE (param->range.symmetricSkew);
        EXPECT_FLOAT_EQ (param->get(), row.defaultValue);
        // getDefaultValue answers in the normalised 0 to 1 range and is reached through the base
        // class, so it is converted back to plain units. The tolerance covers rounding on that
        // round trip. This is the value a host resets to, while get() above is the value a new
        // processor starts with.
        EXPECT_NEAR (param->convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (param)->getDefaultValue()), row.defaultValue, 1.0e-5f);
    }

    // The release knob is skewed: its middle position is 82.5 ms, not 155 ms.
    auto* rel = dynamic_cast<juce::AudioParameterFloat*> (p.parameters.getParameter ("rel"));
    // Skew 0.5 squares the knob position: 0.5 becomes 0.25, and 10 + 0.25 * 290 = 82.5. The way
    // back takes the square root of 72.5 / 290. The pointer needs no null check here, as the loop
    // has already asserted the same cast for "rel".
    EXPECT_FLOAT_EQ (rel->range.convertFrom0to1 (0.5f), 82.5f);
    EXPECT_NEAR (rel->range.convertTo0to1 (82.5f), 0.5f, 1.0e-6f);
}

// Adding or removing a choice changes the normalised value of the others: with three choices index
// 1 sits at 0.5, with four it would sit at one third. Automation recorded by a host would then
// select something else.
TEST (Parameters, ChoicesAndDefaults)
{
    const ChoiceRow rows[] = {
        { "bypass", "Bypass", { "Active", "Bypass" }, 0 },
        { "mode", "Mode", { "Master", "Multiband", "Live 0 ms" }, 0 },
        { "tp", "True Peak", { "Off", "On" }, 1 },
        { "dither", "Dither", { "Off", "16 bit", "24 bit" }, 0 },
        { "learn", "Learn", { "Learn", "Listening" }, 0 },
    };

    LimiterProcessor p;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        auto* param = dynamic_cast<juce::AudioParameterChoice*> (p.parameters.getParameter (row.id));
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->getName (64), juce::String (row.name));
        // Must stop the test on a mismatch, because the loop below indexes the expected list by
        // the parameter's own count.
        ASSERT_EQ (param->choices.size(), static_cast<int> (row.choices.size()));
        for (int i = 0; i < param->choices.size(); ++i)
            EXPECT_EQ (param->choices[i], juce::String (row.choices[static_cast<size_t> (i)]));
        EXPECT_EQ (param->getIndex(), row.defaultIndex);
        // The raw value is the index itself as a float, not a normalised number; for "mode" it
        // would read 2, not 1, at the last choice.
        EXPECT_FLOAT_EQ (plainOf (p, row.id), static_cast<float> (row.defaultIndex));
    }
}

// Equal input and output sets are not enough: the three, four and six channel rows match on both
// sides and must still be refused. The mixed mono and stereo rows show that neither up-mixing nor
// down-mixing is offered.
TEST (Processor, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Row
    {
        Set in, out;
        bool accepted;
    };
    const Row rows[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::createLCR(), Set::createLCR(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };

    LimiterProcessor p;
    for (const auto& row : rows)
    {
        SCOPED_TRACE ((row.in.getDescription() + " -> " + row.out.getDescription()).toStdString());
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (row.in);
        layout.outputBuses.add (row.out);
        // This only asks whether the layout would be accepted and does not apply it, so one
        // processor serves all rows.
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), row.accepted);
    }
}

// These are read from a new processor before prepareToPlay, so the latency of 0 describes the
// unprepared state only. Two channels each way is the default layout, one stereo bus per
// direction.
TEST (Processor, FixedAnswersToTheHost)
{
    LimiterProcessor p;
    EXPECT_EQ (p.getName(), juce::String ("QX Limiter"));
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), juce::String ("Default"));
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getLatencySamples(), 0);
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getBus (true, 0)->getName(), juce::String ("Input"));
    EXPECT_EQ (p.getBus (false, 0)->getName(), juce::String ("Output"));
}

TEST (Resources, LogoIsFoundByNameAndNothingElseIs)
{
    // Starts at a value no lookup should report, so a call that leaves size untouched is noticed.
    int size = -1;
    const char* data = BinaryData::getNamedResource ("logo_png", size);
    ASSERT_NE (data, nullptr);
    // Compares the embedded data with the file on disk, which must therefore exist where the test
    // runs.
    EXPECT_EQ (size, static_cast<int> (std::filesystem::file_size (QX_LOGO_PATH)));
    EXPECT_EQ (data, BinaryData::logo_png);
    EXPECT_EQ (size, BinaryData::logo_pngSize);
    EXPECT_EQ (juce::String (BinaryData::getNamedResourceOriginalFilename ("logo_png")), juce::String ("logo.png"));

    const auto image = juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size));
    // An image that failed to decode has width 0, so these checks also prove that the data is a
    // readable picture.
    EXPECT_EQ (image.getWidth(), 360);
    EXPECT_EQ (image.getHeight(), 360);
    EXPECT_TRUE (image.hasAlphaChannel());

    // The key is the identifier form with an underscore, matched exactly: the original file name,
    // the bare stem and upper case all miss. A miss must return null and also set size to 0, hence
    // the reset to -1 before each call.
    for (const char* other : { "logo", "logo.png", "LOGO_PNG", "" })
    {
        SCOPED_TRACE (other);
        size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (other, size), nullptr);
        EXPECT_EQ (size, 0);
    }
}
