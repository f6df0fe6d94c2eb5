// Learn through the tool, the report's measurements against libebur128, and the demo's
// acceptance: -14 LUFS within 0.2 LU, true peak under the -1 dB ceiling.

#include "CliTestSupport.h"
#include "Ebur128Oracle.h"

using namespace qx::clitest;

namespace
{
constexpr double kRate = 48000.0;

double integratedLufs (const AudioFile& f)
{
    const auto left = f.channel (0);
    const auto right = f.audio.getNumChannels() > 1 ? f.channel (1) : std::vector<float>();
    return qx::test::ebur128Integrated (left, f.audio.getNumChannels() > 1 ? &right : nullptr, f.rate);
}

double truePeakDb (const AudioFile& f)
{
    const auto left = f.channel (0);
    const auto right = f.audio.getNumChannels() > 1 ? f.channel (1) : std::vector<float>();
    return toDb (qx::test::ebur128TruePeak (left, f.audio.getNumChannels() > 1 ? &right : nullptr, f.rate));
}
} // namespace

TEST (CliLearn, ExcerptLearnsOnTheLoudestEightSecondsOrWhereAsked)
{
    // 10 s at -30 dB under the loud level, then 10 s loud: the loudest 8 s lie in the
    // second half, and learning there needs far less gain than in the first.
    TempDir tmp;
    auto audio = programme (2, kRate, 20.0, 0.5f);
    audio.applyGain (0, 480000, juce::Decibels::decibelsToGain (-30.0f));
    writeAudio (tmp / "in.wav", audio, kRate, 24);

    const auto loudest = runJson ({ "in.wav", "-o", "loud.wav", "--learn-excerpt", "-14" }, tmp.dir)["files"][0];
    const auto early = runJson ({ "in.wav", "-o", "early.wav", "--learn", "-14", "--learn-at", "1" }, tmp.dir)["files"][0];

    EXPECT_TRUE (static_cast<bool> (loudest["learn"]["loudestExcerpt"]));
    EXPECT_GE (static_cast<double> (loudest["learn"]["excerptStartSeconds"]), 10.0);
    EXPECT_LE (static_cast<double> (loudest["learn"]["excerptStartSeconds"]), 12.0);
    EXPECT_FALSE (static_cast<bool> (early["learn"]["loudestExcerpt"]));
    EXPECT_DOUBLE_EQ (static_cast<double> (early["learn"]["excerptStartSeconds"]), 1.0);

    const double loudGain = loudest["learn"]["gainDb"], earlyGain = early["learn"]["gainDb"];
    EXPECT_TRUE (static_cast<bool> (loudest["learn"]["valid"]));
    EXPECT_GT (earlyGain, loudGain + 10.0);
    EXPECT_DOUBLE_EQ (static_cast<double> (loudest["settings"]["gain"]), loudGain);

    // The learned gain is what the render used: the loud half meets the target.
    auto out = readAudio (tmp / "loud.wav");
    ASSERT_TRUE (out.ok);
    AudioFile loudHalf;
    loudHalf.rate = out.rate;
    loudHalf.audio.setSize (2, 480000);
    for (int c = 0; c < 2; ++c)
        loudHalf.audio.copyFrom (c, 0, out.audio, c, 480000, 480000);
    EXPECT_NEAR (integratedLufs (loudHalf), -14.0, 0.5);
}

TEST (CliReport, MeasuresLikeAnIndependentMeter)
{
    TempDir tmp;
    writeAudio (tmp / "in.wav", programme (2, kRate, 10.0, 0.6f), kRate, 24);
    const auto report = runJson ({ "in.wav", "-o", "out.wav", "--gain", "6", "--ceil", "-1" }, tmp.dir)["files"][0];

    const auto in = readAudio (tmp / "in.wav"), out = readAudio (tmp / "out.wav");
    ASSERT_TRUE (in.ok && out.ok);

    struct Check
    {
        const char* side;
        const AudioFile& file;
    };
    for (const auto& [side, file] : { Check { "in", in }, Check { "out", out } })
    {
        SCOPED_TRACE (side);
        const auto& levels = report[side];
        EXPECT_NEAR (static_cast<double> (levels["integratedLufs"]), integratedLufs (file), 0.05);
        // The report's 8x meter sees what libebur128's 4x one misses between its points
        // (this programme's noise reaches the Nyquist frequency), never much less.
        EXPECT_GE (static_cast<double> (levels["truePeakDbtp"]), truePeakDb (file) - 0.02);
        EXPECT_LE (static_cast<double> (levels["truePeakDbtp"]), truePeakDb (file) + 0.5);
        EXPECT_NEAR (static_cast<double> (levels["samplePeakDbfs"]), toDb (file.audio.getMagnitude (0, file.audio.getNumSamples())), 0.01);
    }

    EXPECT_EQ (static_cast<int> (report["latencySamples"]), 77); // Master, True Peak on, 48 kHz
    EXPECT_DOUBLE_EQ (static_cast<double> (report["durationSeconds"]), 10.0);
    EXPECT_EQ (report["inputFormat"].toString(), "WAV 24-bit");
    EXPECT_EQ (report["outputFormat"].toString(), "WAV 24-bit");
    EXPECT_EQ (report["settings"]["mode"].toString(), "Master");
    // The ceiling asked for; the render's own may lie lower, where the true-peak check put it.
    EXPECT_DOUBLE_EQ (static_cast<double> (report["ceilingDb"]), -1.0);
    EXPECT_LE (static_cast<double> (report["settings"]["ceil"]), -1.0);
    EXPECT_GT (static_cast<double> (report["maxGainReductionDb"]), 3.0);
    EXPECT_LE (static_cast<double> (report["out"]["truePeakDbtp"]), -1.0);
    EXPECT_GT (static_cast<double> (report["realtimeFactor"]), 0.0);
}

TEST (CliDemo, LearnsToMinus14WithTheTruePeakUnderTheCeiling)
{
    TempDir tmp;
    const auto run = runTool ({ "--demo" }, tmp.dir);
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("learned gain") && run.out.contains ("Master")) << run.out;

    const auto in = readAudio (tmp / "qx-demo-in.wav"), out = readAudio (tmp / "qx-demo-out.wav");
    ASSERT_TRUE (in.ok && out.ok);
    EXPECT_EQ (in.audio.getNumChannels(), 2);
    EXPECT_EQ (in.audio.getNumSamples(), 30 * 48000);
    EXPECT_EQ (out.audio.getNumSamples(), in.audio.getNumSamples());

    EXPECT_NEAR (integratedLufs (out), -14.0, 0.2);
    // libebur128's own 4x oversampler, not ours; allow its interpolation error.
    EXPECT_LE (truePeakDb (out), -1.0 + 0.1);

    // A second demo run keeps the first one's files unless told to replace them.
    const auto again = runTool ({ "--demo" }, tmp.dir);
    EXPECT_EQ (again.exitCode, 1);
    EXPECT_TRUE (again.err.contains ("exists")) << again.err;
    EXPECT_EQ (runTool ({ "--demo", "--force", "--quiet" }, tmp.dir).exitCode, 0);
}
