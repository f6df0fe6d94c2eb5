// Saved state: round trips, older mode orders and damaged blocks.
#include "ProcessorFixture.h"

#include <cstring>

using namespace qxtest;

namespace
{
// Pairs a parameter id with a plain value, in the units setPlain() takes and plainOf() gives back.
// The table below puts a processor into a known state before a save or a restore, so a parameter
// that is lost, reset or wrongly overwritten shows up as a changed number.
struct Value
{
    const char* id;
    float plain;
};

// Every parameter away from its default, several at the edges of their ranges.
const Value kNonDefaults[] = {
    { "bypass", 1.0f }, { "gain", 24.0f }, { "ceil", -12.0f }, { "rel", 300.0f }, { "mode", 1.0f },
    { "tp", 0.0f },     { "dither", 2.0f }, { "target", -6.0f }, { "learn", 1.0f },
};

// "learn" must stay last: the damaged-block test patches its expected values through
// before.back(). A new parameter needs an entry here and in kNonDefaults, and the child count in
// the round-trip test changes with it.
const char* const kIds[] = { "bypass", "gain", "ceil", "rel", "mode", "tp", "dither", "target", "learn" };

juce::MemoryBlock saved (LimiterProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// The size is passed on exactly as the block has it, so tests can shorten a block with setSize()
// and the processor sees the cut.
void restore (LimiterProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
}

// A state block as the plug-in writes it, around any XML text.
juce::MemoryBlock wrap (const juce::String& xmlText)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    // Placeholder for the length, which is known only once the text has been written as UTF-8.
    out.writeInt (0);
    out << xmlText;
    out.writeByte (0);
    // The stream may grow the block beyond what was written. Flushing trims it to the written
    // size, which the length below is computed from.
    out.flush();
    // The 9 bytes are the two 4-byte integers in front and the closing zero. "hello there" has 11
    // bytes, so the block has 20 and the length comes out as 11.
    const auto length = static_cast<std::uint32_t> (block.getSize() - 9);
    std::memcpy (static_cast<char*> (block.getData()) + 4, &length, 4); // little-endian on our targets
    return block;
}

// Any root attributes need their own leading space, because they are joined straight onto the tag
// name. An empty string gives a root without modeOrder. The fixed gain of 3.5 shows whether the
// rest of a state is applied when its mode is odd.
juce::String stateXml (const juce::String& rootAttributes, const juce::String& modeValue)
{
    return "<QXLimiter" + rootAttributes + "><PARAM id=\"mode\" value=\"" + modeValue
           + "\"/><PARAM id=\"gain\" value=\"3.5\"/></QXLimiter>";
}

// Values come in the order of kIds, so two results can be compared as whole vectors, and that
// comparison is exact.
std::vector<float> allPlain (LimiterProcessor& p)
{
    std::vector<float> v;
    for (auto* id : kIds)
        v.push_back (plainOf (p, id));
    return v;
}
} // namespace

TEST (State, RoundTripRestoresEveryParameterAndLearnComesBackIdle)
{
    LimiterProcessor source;
    for (const auto& v : kNonDefaults)
        setPlain (source, v.id, v.plain);
    const auto block = saved (source);

    // Decoding with JUCE's own function ties the saved block to JUCE's binary XML layout, the one
    // wrap() builds by hand.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), juce::String ("QXLimiter"));
    EXPECT_EQ (xml->getStringAttribute ("modeOrder"), juce::String ("2"));
    EXPECT_EQ (xml->getNumChildElements(), 9);

    LimiterProcessor restored;
    restore (restored, block);
    for (const auto& v : kNonDefaults)
    {
        SCOPED_TRACE (v.id);
        // The source was saved with learn at 1, so a 0 here shows that the restore resets it
        // instead of the save having missed it.
        const float expected = std::strcmp (v.id, "learn") == 0 ? 0.0f : v.plain;
        EXPECT_FLOAT_EQ (plainOf (restored, v.id), expected);
    }

    // Saving the restored instance gives the same block (learn aside, which was reset).
    setPlain (restored, "learn", 1.0f);
    // This compares bytes, so the order of the elements and the text of each number must come out
    // the same on every save.
    EXPECT_EQ (saved (restored), block);
}

// Without a modeOrder, or with one that is below 2 or not a number, 0, 1, 2 become 2, 0, 1. From 2
// upwards the value stays. Out-of-range values end up as the nearest choice: an old "9" counts as
// 2 and so becomes 1, while under modeOrder 7 it stays 2. Text that is no number counts as 0.
TEST (State, OlderModeOrdersAreConverted)
{
    struct Row
    {
        const char* rootAttributes;
        const char* modeValue;
        float expectedMode; // 0 Master, 1 Multiband, 2 Live 0 ms
    };
    // Before modeOrder 2 the choices were stored as Live 0 ms, Master, Multiband.
    const Row rows[] = {
        { "", "0", 2 },
        { "", "1", 0 },
        { "", "2", 1 },
        { "", "2.6", 1 },
        { "", "-3", 2 },
        { "", "9", 1 },
        { "", "abc", 2 },
        { " modeOrder=\"1\"", "0", 2 },
        { " modeOrder=\"1\"", "1", 0 },
        { " modeOrder=\"1\"", "2", 1 },
        { " modeOrder=\"0\"", "1", 0 },
        { " modeOrder=\"abc\"", "0", 2 },
        { " modeOrder=\"abc\"", "2", 1 },
        { " modeOrder=\"2\"", "0", 0 },
        { " modeOrder=\"2\"", "1", 1 },
        { " modeOrder=\"2\"", "2", 2 },
        { " modeOrder=\"2\"", "2.6", 2 },
        { " modeOrder=\"2\"", "-3", 0 },
        { " modeOrder=\"7\"", "1", 1 },
        { " modeOrder=\"7\"", "9", 2 },
        { " modeOrder=\"7\"", "abc", 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String ("root '") + row.rootAttributes + "' mode '" + row.modeValue + "'");
        LimiterProcessor p;
        // Starting from 1 means that a row expecting 0 or 2 passes only if the restore really
        // wrote the mode.
        setPlain (p, "mode", 1.0f);
        restore (p, wrap (stateXml (row.rootAttributes, row.modeValue)));
        EXPECT_FLOAT_EQ (plainOf (p, "mode"), row.expectedMode);
        EXPECT_FLOAT_EQ (plainOf (p, "gain"), 3.5f);
    }

    // A converted state is saved in the current order and never converted twice.
    LimiterProcessor p;
    // The old 2 becomes 1. If the saved state were converted again, that 1 would turn into 0 and
    // the last check would fail.
    restore (p, wrap (stateXml ("", "2")));
    LimiterProcessor again;
    restore (again, saved (p));
    EXPECT_FLOAT_EQ (plainOf (again, "mode"), 1.0f);
}

TEST (State, DamagedOrForeignBlocksChangeNothingButLearn)
{
    LimiterProcessor reference;
    const auto good = saved (reference);
    // Mode 2 and gain 3.5 both differ from the 1 and 24 each processor starts with, so even a
    // partly applied block is noticed.
    const auto goodText = stateXml (" modeOrder=\"2\"", "2");

    auto wrongMagic = wrap (goodText);
    // writeInt() stores the low byte first, so this replaces 0x56 with 0x58 and leaves the length
    // and text intact.
    static_cast<char*> (wrongMagic.getData())[0] = 'X';

    auto zeroLength = wrap (goodText);
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);

    auto hugeLength = wrap (goodText);
    std::memset (static_cast<char*> (hugeLength.getData()) + 4, 0xff, 4);
    // The 20 bytes are the closing zero and the last 19 characters, from the quote before 3.5
    // onwards. The text now ends in value= and cannot be parsed.
    hugeLength.setSize (hugeLength.getSize() - 20); // the text is cut off inside the XML

    juce::MemoryBlock truncated (good.getData(), good.getSize() / 2);
    // Just the two header integers: the stated length is still the full one, but no text follows.
    juce::MemoryBlock eightBytes (good.getData(), 8);
    juce::MemoryBlock rawXml (goodText.toRawUTF8(), goodText.getNumBytesAsUTF8());

    auto badUtf8 = wrap (goodText); // a lead byte without its continuation bytes
    // Byte 30 is byte 22 of the text, the 2 in modeOrder="2". 0xf4 announces a four-byte
    // character, but a plain quote follows.
    static_cast<char*> (badUtf8.getData())[30] = static_cast<char> (0xf4);

    struct Row
    {
        const char* name;
        juce::MemoryBlock block;
    };
    // Several rows carry a readable mode 2 in a block that must still be refused as a whole. In
    // the document type row, expanding the entity would give mode 2 instead of the 1 set
    // beforehand.
    const Row rows[] = {
        { "empty", {} },
        { "one byte", juce::MemoryBlock (1, true) },
        { "eight bytes", eightBytes },
        { "wrong magic", wrongMagic },
        { "zero length", zeroLength },
        { "length past the end", hugeLength },
        { "truncated", truncated },
        { "unparsable", wrap ("<QXLimiter><PARAM id=\"mode\" value=\"2\"") },
        { "not XML", wrap ("hello there") },
        { "foreign root", wrap ("<OtherPlugin modeOrder=\"2\"><PARAM id=\"mode\" value=\"2\"/></OtherPlugin>") },
        { "XML without the wrapper", rawXml },
        { "invalid UTF-8", badUtf8 },
        { "a second XML declaration", wrap ("<?xml version=\"1.0\"?><QXLimiter modeOrder=\"2\"><PARAM id=\"mode\" value=<?xml version=\"1.0\"?>"
                                            "<PARAM id=\"gain\" value=\"3.5\"/></QXLimiter>") },
        { "a document type", wrap ("<!DOCTYPE QXLimiter [<!ENTITY a \"2\">]><QXLimiter modeOrder=\"2\"><PARAM id=\"mode\" value=\"&a;\"/></QXLimiter>") },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        LimiterProcessor p;
        for (const auto& v : kNonDefaults)
            setPlain (p, v.id, v.plain);
        // Read back from the processor instead of taken from the table, so any rounding inside a
        // parameter is already included and the exact comparison holds.
        auto before = allPlain (p);
        before.back() = 0.0f; // learn always comes back to "Learn"

        p.setStateInformation (row.block.getData(), static_cast<int> (row.block.getSize()));
        EXPECT_EQ (allPlain (p), before);
    }

    // A null pointer with a size is treated as no data at all.
    LimiterProcessor p;
    setPlain (p, "gain", 5.0f);
    p.setStateInformation (nullptr, 100);
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), 5.0f);
}

// A bad value costs only its own parameter: with gain "nan", the mode beside it is still applied.
// An unusable number leaves the old value, whereas a merely tiny one, such as the negative
// exponent, gives 0. The huge old mode counts as 2 and is converted to 1.
TEST (State, DamagedValuesAreLeftOutAndNothingForeignIsKept)
{
    struct Row
    {
        const char* name;
        const char* xml;
        float gain, mode, dither; // plain values afterwards; the processor starts at gain 5, mode 1, dither 1
    };
    const Row rows[] = {
        { "not a number", "<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"nan\"/><PARAM id=\"mode\" value=\"2\"/></QXLimiter>", 5.0f, 2.0f, 1.0f },
        { "infinite", "<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"inf\"/></QXLimiter>", 5.0f, 1.0f, 1.0f },
        { "a huge old mode", "<QXLimiter><PARAM id=\"mode\" value=\"1e10\"/><PARAM id=\"gain\" value=\"2\"/></QXLimiter>", 2.0f, 1.0f, 1.0f },
        { "a repeated id: the first counts", "<QXLimiter modeOrder=\"2\"><PARAM id=\"dither\" value=\"2\"/><PARAM id=\"dither\" value=\"0\"/></QXLimiter>", 5.0f, 1.0f, 2.0f },
        { "a foreign element", "<QXLimiter modeOrder=\"2\"><Extra a=\"1\"/><PARAM id=\"gain\" value=\"-3\"/></QXLimiter>", -3.0f, 1.0f, 1.0f },
        // Numbers JUCE's own readers overflow on (undefined behaviour, seen by the sanitizers).
        { "an exponent of many digits", "<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"2.E1111111111111111111111\"/><PARAM id=\"mode\" value=\" 0\"/></QXLimiter>", 5.0f, 0.0f, 1.0f },
        { "a negative exponent of many digits", "<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"-3E-00011111111111\"/></QXLimiter>", 0.0f, 1.0f, 1.0f },
        { "the most negative int as mode order", "<QXLimiter modeOrder=\"-2147483648\"><PARAM id=\"mode\" value=\"0\"/></QXLimiter>", 5.0f, 2.0f, 1.0f },
        { "a mode order past every int", "<QXLimiter modeOrder=\"99999999999999999999\"><PARAM id=\"mode\" value=\"0\"/></QXLimiter>", 5.0f, 0.0f, 1.0f },
        { "a value text no state of ours could hold", "<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"1.00000000000000000000000000000000000000000000000000000000000000000\"/></QXLimiter>", 5.0f, 1.0f, 1.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        LimiterProcessor p;
        setPlain (p, "gain", 5.0f);
        setPlain (p, "mode", 1.0f);
        setPlain (p, "dither", 1.0f);
        restore (p, wrap (row.xml));

        EXPECT_FLOAT_EQ (plainOf (p, "gain"), row.gain);
        EXPECT_FLOAT_EQ (plainOf (p, "mode"), row.mode);
        EXPECT_FLOAT_EQ (plainOf (p, "dither"), row.dither);
        // The three checks above cover only the parameters named in the rows; this one makes sure
        // no other parameter became NaN or infinite.
        for (auto* id : kIds)
            EXPECT_TRUE (std::isfinite (plainOf (p, id))) << id;

        // What the processor runs on is what it saves, and nothing else travels along.
        const auto again = saved (p);
        // Skips the 8 header bytes and leaves out the closing zero, hence the 9.
        const auto text = juce::String::fromUTF8 (static_cast<const char*> (again.getData()) + 8, (int) again.getSize() - 9);
        EXPECT_FALSE (text.contains ("Extra"));
        LimiterProcessor q;
        restore (q, again);
        EXPECT_EQ (allPlain (q), allPlain (p));
    }
}

// Counterpart of the "length past the end" row: the stated length is just as wrong, but here the
// XML is complete, so the state must load. The end of the text has to come from the block's size,
// as there is no zero byte to stop at.
TEST (State, AStatedLengthPastTheEndIsCutToTheBlock)
{
    auto block = wrap (stateXml (" modeOrder=\"2\"", "2"));
    std::memset (static_cast<char*> (block.getData()) + 4, 0xff, 4);
    block.setSize (block.getSize() - 1); // no closing zero byte either
    LimiterProcessor p;
    restore (p, block);
    EXPECT_FLOAT_EQ (plainOf (p, "mode"), 2.0f);
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), 3.5f);
}

TEST (State, RootTagIsMatchedWithoutRegardToCaseAndMissingParametersKeepTheirValues)
{
    LimiterProcessor p;
    setPlain (p, "ceil", -3.0f);
    restore (p, wrap ("<qxlimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"-4\"/></qxlimiter>"));
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), -4.0f);
    EXPECT_FLOAT_EQ (plainOf (p, "ceil"), -3.0f);

    // Values outside a range are held by the parameter itself.
    restore (p, wrap ("<QXLimiter modeOrder=\"2\"><PARAM id=\"gain\" value=\"99\"/><PARAM id=\"rel\" value=\"-5\"/></QXLimiter>"));
    EXPECT_FLOAT_EQ (plainOf (p, "gain"), 24.0f);
    // The -5 is raised to the lower end of the range, 10, just as the gain of 99 is lowered to 24.
    // Unlike "inf", a finite value out of range is not skipped.
    EXPECT_FLOAT_EQ (plainOf (p, "rel"), 10.0f);
}

TEST (State, RestoringWhileListeningAbandonsTheCapture)
{
    LimiterProcessor p;
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
    // Saved before learn is switched on, so the restore happens in the middle of a capture that
    // the block knows nothing about.
    const auto block = saved (p);

    setPlain (p, "learn", 1.0f);
    juce::AudioBuffer<float> b (2, 4800);
    b.clear();
    juce::MidiBuffer midi;
    p.processBlock (b, midi);
    // Proves that a capture is running after 4800 frames, 0.1 s at 48 kHz. Without it, the final
    // checks could pass although nothing was ever abandoned.
    ASSERT_GT (p.learnSecondsLeft.load(), 7.0f);

    HostEvents host;
    // Added only after learn was set to 1, so the recorded events come from the restore and not
    // from the setup.
    p.addListener (&host);
    restore (p, block);
    EXPECT_FLOAT_EQ (plainOf (p, "learn"), 0.0f);
    const int learnIndex = indexOf (p, "learn");
    ASSERT_GE (host.changesOf (learnIndex), 1); // the host is told
    // A restore may report learn more than once, but no report may show it switched on.
    for (const auto& e : host.events)
    {
        if (e.index == learnIndex)
        {
            EXPECT_EQ (e.value, 0.0f);
        }
    }
    // The host is declared after the processor and destroyed before it, so it must be taken off
    // the listener list first.
    p.removeListener (&host);

    // The counters are read after one more block, which gives the audio side its chance to act on
    // the reset. Captured must stay false: the listening was dropped, not finished early.
    p.processBlock (b, midi);
    EXPECT_EQ (p.learnSecondsLeft.load(), 0.0f);
    EXPECT_FALSE (p.learnCaptured.load());
}
