// The neon backdrop: switched on by the environment, rendered once per editor size, and
// ribbons whose strands meet at both ends.

#include "EditorFixture.h"
#include "NeonBackdrop.h"

namespace qx::test
{
namespace
{
    // Sets or removes QX_NEON for the lifetime of the object.
    struct NeonEnvironment
    {
        explicit NeonEnvironment (const char* value)
        {
            // A null value removes the variable, so a test can have it unset even when the calling
            // shell exports it.
            if (value != nullptr)
                ::setenv ("QX_NEON", value, 1);
            else
                ::unsetenv ("QX_NEON");
        }
        ~NeonEnvironment() { ::unsetenv ("QX_NEON"); }
    };
} // namespace

TEST_F (TinyFixture, NeonBackdropIsSwitchedOnByTheEnvironment)
{
    {
        // Declared before the editor, so the variable is in place while make() builds it and goes
        // only after the editor is destroyed.
        NeonEnvironment env (nullptr);
        auto editor = make ({ "f1" });
        EXPECT_FALSE (editor->backdrop);
        EXPECT_TRUE (sameColour (paintOf (*editor).getPixelAt (100, 200), kBg, 0));
    }
    for (const char* value : { "", "1" })
    {
        NeonEnvironment env (value);
        auto editor = make ({ "f1" });
        EXPECT_TRUE (editor->backdrop) << "QX_NEON=" << value;
    }
}

TEST_F (TinyFixture, NeonBackdropRendersOncePerSize)
{
    NeonEnvironment env ("");
    auto editor = make ({ "f1", "f2", "f3" });

    paintOf (*editor);
    // The cache has two pixels per editor unit each way: 600 x 300 gives 1200 x 600.
    ASSERT_EQ (editor->backdropCache.getBounds(), juce::Rectangle<int> (2 * editor->getWidth(), 2 * editor->getHeight()));
    // The address of the pixel data stands for one rendering: if the next paint leaves it
    // unchanged, the image was kept. It is only compared, not read through, as the image may be
    // gone after the resize.
    const auto* pixels = editor->backdropCache.getPixelData().get();

    const auto painted = paintOf (*editor);
    EXPECT_EQ (editor->backdropCache.getPixelData().get(), pixels) << "painting again renders again";
    EXPECT_FALSE (sameColour (painted.getPixelAt (painted.getWidth() - 60, 20), kBg, 3)) << "a glow top right";
    EXPECT_TRUE (sameColour (painted.getPixelAt (painted.getWidth() - 2, painted.getHeight() - 1), kBg, 3))
        << "the floor fade covers the glows at the bottom edge";

    editor->setSize (600, 300);
    paintOf (*editor);
    EXPECT_EQ (editor->backdropCache.getBounds(), juce::Rectangle<int> (1200, 600));
    EXPECT_NE (editor->backdropCache.getPixelData().get(), pixels);

    editor->setNeonBackdrop (true); // a new painter starts with no cache
    EXPECT_FALSE (editor->backdropCache.isValid());
}

TEST (NeonRibbon, EveryStrandPassesThroughBothEndPoints)
{
    const neon::Ribbon ribbons[] = {
        { { -50.0f, 130.0f }, { 186.0f, 206.0f }, 10.0f, 0.62f, 2.5f, 6, 34.0f, 0.47f },
        { { 714.0f, 34.0f }, { 1084.0f, 2.0f }, 11.0f, 1.0f, 0.3f, 6, 16.0f, 0.44f },
        { { -50.0f, 95.0f }, { 290.0f, 260.0f }, 16.0f, 0.62f, 2.5f, 7, 56.0f, 0.85f },
    };

    for (const auto& r : ribbons)
    {
        // The end checks alone would also pass if all strands lay on one line; the midpoint check
        // after this loop rules that out.
        for (int i = 0; i < r.strands; ++i)
        {
            // Compared without tolerance, so a strand's offset must vanish completely at 0 and 1.
            EXPECT_EQ (neon::strandPoint (r, i, 0.0f), r.from);
            EXPECT_EQ (neon::strandPoint (r, i, 1.0f), r.to);
            // The longest ribbon here spans about 378, so a straight step of 0.001 covers about
            // 0.38 and leaves the wave roughly 0.6.
            EXPECT_LT (neon::strandPoint (r, i, 0.001f).getDistanceFrom (r.from), 1.0f) << "the wave fades in";
        }

        // In between the strands fan out across the line.
        EXPECT_GT (neon::strandPoint (r, 0, 0.5f).getDistanceFrom (neon::strandPoint (r, r.strands - 1, 0.5f)), r.spread * 0.3f);
    }
}
} // namespace qx::test
