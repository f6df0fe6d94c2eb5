// Writes PNG pictures of a sample editor, with and without the neon backdrop, for a
// person to look at (build/tests/editor/snapshots), and checks what was written.

#include "EditorFixture.h"

namespace qx::test
{
namespace
{
    // Every kind of decoration the framework draws: a section, a notched and a rounded
    // frame, knobs with all three knob decorations, a main meter with ticks and a hold
    // line, and vertical meters (plain with a band, draggable mark, ticks, bipolar).
    std::unique_ptr<Editor> makeSample (TinyFixture& f)
    {
        auto e = f.make ({ "#Dynamics", "[f1", "t2", "sw]", "[f2", "f3]", "=c3", "c4" });
        e->meterLevel = 7.5f;
        e->meterTickStep = 3.0f;
        e->meterHold = [] { return 9.0f; };
        e->meterText = [] { return juce::String ("-7.5 dB\nGR"); };
        e->knobMeters.push_back ({ "f1", [] { return 0.6f; }, 1.0f, 0.0f });
        e->knobLevels.push_back ({ "f2", [] { return 6.0f; }, 0.0f });
        e->knobThresholds.push_back ({ "f3", [] { return 0.8f; }, 0.0f });

        Editor::Meter out;
        out.name = "Out";
        out.value = [] { return -4.5f; };
        out.lo = -24.0f;
        out.hi = 0.0f;
        out.tickStep = 6.0f;
        out.mark = [] { return -1.0f; };
        appendMeter (*e, std::move (out));

        Editor::Meter loudness;
        loudness.name = "LUFS";
        loudness.value = [] { return -16.2f; };
        loudness.lo = -40.0f;
        loudness.hi = -6.0f;
        loudness.text = [] { return juce::String ("-16.2\nLUFS"); };
        loudness.mark = [] { return -14.0f; };
        loudness.setMark = [] (float) {};
        loudness.band = [] { return std::pair { -15.0f, -13.0f }; };
        loudness.bandLabel = "-14";
        appendMeter (*e, std::move (loudness));

        Editor::Meter balance;
        balance.name = "Bal";
        balance.value = [] { return -3.0f; };
        balance.lo = -6.0f;
        balance.hi = 6.0f;
        balance.bipolar = true;
        appendMeter (*e, std::move (balance));

        f.processor.setRateAndBufferSizeDetails (48000.0, 512);
        f.processor.setLatencySamples (77);
        return e;
    }

    juce::Image writeAndReadBack (Editor& editor, const juce::String& name)
    {
        const auto dir = juce::File (QX_SNAPSHOT_DIR);
        dir.createDirectory();
        const auto file = dir.getChildFile (name);
        file.deleteFile();

        const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        {
            juce::FileOutputStream out (file);
            juce::PNGImageFormat png;
            EXPECT_TRUE (out.openedOk() && png.writeImageToStream (image, out)) << file.getFullPathName();
        }
        return juce::ImageFileFormat::loadFrom (file);
    }
} // namespace

TEST_F (TinyFixture, SampleEditorSnapshotsWithAndWithoutTheBackdrop)
{
    ::unsetenv ("QX_NEON");
    auto plain = makeSample (*this);
    auto neon = makeSample (*this);
    neon->setNeonBackdrop (false);
    ASSERT_EQ (plain->getBounds(), neon->getBounds());

    const auto a = writeAndReadBack (*plain, "sample-editor.png");
    const auto b = writeAndReadBack (*neon, "sample-editor-neon.png");
    ASSERT_EQ (a.getBounds(), plain->getLocalBounds());
    ASSERT_EQ (b.getBounds(), neon->getLocalBounds());

    // The backdrop shows in the empty top right corner, the meters are the same on both.
    const juce::Point<int> corner (a.getWidth() - 8, 8);
    EXPECT_TRUE (sameColour (a.getPixelAt (corner.x, corner.y), kBg, 0));
    EXPECT_FALSE (sameColour (b.getPixelAt (corner.x, corner.y), kBg, 3));
    const auto bar = neon->meters[0].bounds.getCentre();
    EXPECT_EQ (a.getPixelAt (bar.x, bar.y), b.getPixelAt (bar.x, bar.y));
}
} // namespace qx::test
