// What the renderer delivers, judged by libebur128 and by an interpolator of the test's
// own: whole-file and album loudness, the true-peak ceiling, NaN input and --measure.

#include "CliTestSupport.h"
#include "Ebur128Oracle.h"
#include "FineTruePeak.h"

#include <numbers>

using namespace qx::clitest;

namespace
{
constexpr double kRate = 48000.0;

/** libebur128's integrated loudness of several files taken as one programme. */
double pooledLufs (const std::vector<const AudioFile*>& files)
{
    std::vector<ebur128_state*> states;
    for (const auto* f : files)
        states.push_back (ebur128Measured (*f, EBUR128_MODE_I));
    double lufs = 0.0;
    EXPECT_EQ (ebur128_loudness_global_multiple (states.data(), states.size(), &lufs), EBUR128_SUCCESS);
    for (auto* st : states)
        ebur128_destroy (&st);
    return lufs;
}

double lufsOf (const AudioFile& f)
{
    return pooledLufs ({ &f });
}

/** The true peak (dB) by plain band-limited interpolation in double: a 512-tap
    Blackman-windowed sinc evaluated at 16 points between every two samples, near the
    signal's larger samples only. Slow and simple; the tool's meter is not involved.
    (Content right at the Nyquist frequency has no one true peak: the fixtures it judges
    keep to the audio band.) */
double oracleTruePeakDb (const AudioFile& f)
{
    constexpr int kHalf = 256, kPoints = 16;
    // weights[p][m]: the sample m - kHalf + 1 places before point p/kPoints past sample i
    std::vector<double> weights (static_cast<size_t> (kPoints * 2 * kHalf));
    for (int p = 1; p < kPoints; ++p)
        for (int m = 0; m < 2 * kHalf; ++m)
        {
            const double d = static_cast<double> (p) / kPoints + (kHalf - 1 - m);
            const double w = 0.42 + 0.5 * std::cos (std::numbers::pi * d / kHalf) + 0.08 * std::cos (2.0 * std::numbers::pi * d / kHalf);
            weights[static_cast<size_t> (p * 2 * kHalf + m)] = std::sin (std::numbers::pi * d) / (std::numbers::pi * d) * w;
        }

    double peak = 0.0;
    for (int c = 0; c < f.audio.getNumChannels(); ++c)
    {
        const float* x = f.audio.getReadPointer (c);
        const int n = f.audio.getNumSamples();
        const float largest = f.audio.getMagnitude (c, 0, n);
        peak = std::max (peak, static_cast<double> (largest));
        for (int i = kHalf; i + kHalf < n; ++i)
        {
            if (std::max (std::abs (x[i]), std::abs (x[i + 1])) < 0.5f * largest)
                continue;
            for (int p = 1; p < kPoints; ++p)
            {
                const double* w = weights.data() + p * 2 * kHalf;
                const float* from = x + i - kHalf + 1;
                double sum = 0.0;
                for (int m = 0; m < 2 * kHalf; ++m)
                    sum += from[m] * w[m];
                peak = std::max (peak, std::abs (sum));
            }
        }
    }
    return toDb (peak);
}

/** `audio` low-passed at 16 kHz (8th order), as programme material is, so that its
    true peak does not hang on content near the Nyquist frequency. */
void keepToTheAudioBand (juce::AudioBuffer<float>& audio)
{
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int stage = 0; stage < 4; ++stage)
        {
            juce::IIRFilter filter;
            filter.setCoefficients (juce::IIRCoefficients::makeLowPass (kRate, 16000.0));
            filter.processSamples (audio.getWritePointer (c), audio.getNumSamples());
        }
}

/** A programme with a long quiet verse, a short loud chorus and a middle section: its
    loudest 8 s are several LU louder than the whole. */
juce::AudioBuffer<float> dynamicProgramme (double seconds, std::uint32_t seed)
{
    auto audio = programme (2, kRate, seconds, 0.5f, seed);
    const int n = audio.getNumSamples();
    const int verseEnd = n * 5 / 10, chorusEnd = n * 8 / 10;
    audio.applyGain (0, verseEnd, juce::Decibels::decibelsToGain (-16.0f));
    audio.applyGain (chorusEnd, n - chorusEnd, juce::Decibels::decibelsToGain (-7.0f));
    return audio;
}
} // namespace

TEST (CliDelivery, WholeFileLearnMeetsTheTargetOverTheWholeFile)
{
    TempDir tmp;
    writeAudio (tmp / "song.wav", dynamicProgramme (24.0, 21), kRate, 24);

    struct Case
    {
        const char* mode;
        const char* target;
    };
    for (const auto& c : { Case { "Master", "-14" }, Case { "Multiband", "-11" } })
    {
        SCOPED_TRACE (c.mode);
        const auto target = juce::String (c.target).getDoubleValue();
        const auto whole = runJson ({ "song.wav", "-o", "whole.wav", "-f", "--mode", c.mode, "--ceil", "-1", "--learn", c.target }, tmp.dir)["files"][0];
        const auto excerpt = runJson ({ "song.wav", "-o", "excerpt.wav", "-f", "--mode", c.mode, "--ceil", "-1", "--learn-excerpt", c.target }, tmp.dir)["files"][0];

        const auto wholeOut = readAudio (tmp / "whole.wav"), excerptOut = readAudio (tmp / "excerpt.wav");
        ASSERT_TRUE (wholeOut.ok && excerptOut.ok);

        EXPECT_NEAR (lufsOf (wholeOut), target, 0.1);
        EXPECT_EQ (whole["learn"]["method"].toString(), "whole file");
        EXPECT_TRUE (static_cast<bool> (whole["learn"]["reached"]));
        EXPECT_NEAR (static_cast<double> (whole["out"]["integratedLufs"]), lufsOf (wholeOut), 0.02); // the report reads it right
        EXPECT_LE (static_cast<double> (whole["out"]["truePeakDbtp"]), -1.0);

        // The plug-in's own learn meets the target on the chorus only: the file misses it.
        EXPECT_EQ (excerpt["learn"]["method"].toString(), "excerpt");
        EXPECT_GT (std::abs (lufsOf (excerptOut) - target), 1.0);
    }
}

TEST (CliDelivery, AnUnreachableTargetRendersTheNearestAndSaysSo)
{
    TempDir tmp;
    writeAudio (tmp / "quiet.wav", programme (2, kRate, 6.0, 0.001f), kRate, 24);
    writeAudio (tmp / "loud.wav", programme (2, kRate, 6.0, 0.9f), kRate, 24);

    const auto quiet = runJson ({ "quiet.wav", "-o", "q.wav", "--ceil", "-1", "--learn", "-6" }, tmp.dir)["files"][0];
    EXPECT_FALSE (static_cast<bool> (quiet["learn"]["reached"]));
    EXPECT_DOUBLE_EQ (static_cast<double> (quiet["learn"]["gainDb"]), 24.0);
    EXPECT_TRUE (quiet["learn"]["note"].toString().contains ("largest gain")) << quiet["learn"]["note"].toString();
    EXPECT_NEAR (static_cast<double> (quiet["out"]["integratedLufs"]), static_cast<double> (quiet["learn"]["simulatedLufs"]), 0.05);

    const auto loud = runTool ({ "loud.wav", "-o", "l.wav", "--ceil", "-1", "--learn", "-30" }, tmp.dir);
    EXPECT_EQ (loud.exitCode, 0);
    EXPECT_TRUE (loud.out.contains ("smallest gain (-12 dB)")) << loud.out;
}

TEST (CliDelivery, AlbumMeetsTheTargetAndKeepsTheFilesApart)
{
    // A loud track and one 12 dB quieter: one gain for both, the album on target.
    TempDir tmp;
    writeAudio (tmp / "a.wav", programme (2, kRate, 12.0, 0.5f, 3), kRate, 24);
    writeAudio (tmp / "b.wav", programme (2, kRate, 12.0, 0.125f, 4), kRate, 24);
    ASSERT_TRUE ((tmp / "out").createDirectory());

    const auto json = runJson ({ "a.wav", "b.wav", "--out-dir", "out", "--album", "--learn", "-14", "--ceil", "-1" }, tmp.dir);
    const auto inA = readAudio (tmp / "a.wav"), inB = readAudio (tmp / "b.wav");
    const auto outA = readAudio (tmp / "out/a.wav"), outB = readAudio (tmp / "out/b.wav");
    ASSERT_TRUE (outA.ok && outB.ok);

    EXPECT_NEAR (pooledLufs ({ &outA, &outB }), -14.0, 0.1);
    EXPECT_NEAR (static_cast<double> (json["album"]["outLufs"]), pooledLufs ({ &outA, &outB }), 0.02);
    EXPECT_NEAR (static_cast<double> (json["album"]["inLufs"]), pooledLufs ({ &inA, &inB }), 0.02);

    // One gain: both files report it, and the quiet file, which the limiter hardly
    // touches, moves by exactly that gain.
    const double gain = json["files"][0]["learn"]["gainDb"];
    EXPECT_DOUBLE_EQ (static_cast<double> (json["files"][1]["learn"]["gainDb"]), gain);
    EXPECT_EQ (json["files"][1]["learn"]["method"].toString(), "album");
    EXPECT_NEAR (lufsOf (outB) - lufsOf (inB), gain, 0.05);
    // The loud file stays the louder by most of its lead (the limiter takes some).
    const double leadIn = lufsOf (inA) - lufsOf (inB), leadOut = lufsOf (outA) - lufsOf (outB);
    EXPECT_GT (leadOut, leadIn - 4.0);
    EXPECT_LT (leadOut, leadIn + 0.05);
    // Alone, each would have been set to -14: the album mode is not that.
    EXPECT_LT (lufsOf (outB), -18.0);
}

TEST (CliDelivery, TruePeakCheckRendersAgainUntilTheCeilingHolds)
{
    // Dense high treble limited hard: peaks between samples the limiter's 4x detector
    // underestimates.
    TempDir tmp;
    const int n = static_cast<int> (kRate * 1.5);
    juce::AudioBuffer<float> audio (2, n);
    std::uint32_t state = 5;
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c)
        {
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double> (state >> 8) / 16777216.0 - 0.5);
            const double t = i / kRate;
            const double v = 0.5 * std::sin (2.0 * std::numbers::pi * 14300.0 * t + c) + 0.45 * std::sin (2.0 * std::numbers::pi * 15700.0 * t)
                           + 0.3 * noise;
            audio.setSample (c, i, static_cast<float> (0.8 * v));
        }
    keepToTheAudioBand (audio);
    writeAudio (tmp / "hot.wav", audio, kRate, 24);

    const auto once = runJson ({ "hot.wav", "-o", "once.wav", "--gain", "8", "--ceil", "-1", "--no-tp-guarantee" }, tmp.dir)["files"][0];
    const auto checked = runJson ({ "hot.wav", "-o", "checked.wav", "--gain", "8", "--ceil", "-1" }, tmp.dir)["files"][0];
    const auto onceOut = readAudio (tmp / "once.wav"), checkedOut = readAudio (tmp / "checked.wav");
    ASSERT_TRUE (onceOut.ok && checkedOut.ok);

    // Without the check the file is over the ceiling, and the report says so.
    EXPECT_GT (oracleTruePeakDb (onceOut), -1.0 + 0.01);
    EXPECT_GT (static_cast<int> (once["out"]["overs"]), 0);
    EXPECT_FALSE (static_cast<bool> (once["truePeakGuarantee"]["on"]));

    // With it, the file was rendered again at a lower ceiling and meets the one asked for.
    const auto& g = checked["truePeakGuarantee"];
    EXPECT_TRUE (static_cast<bool> (g["on"]) && static_cast<bool> (g["met"]));
    EXPECT_GE (static_cast<int> (g["renders"]), 2);
    EXPECT_LT (static_cast<double> (g["finalCeilingDb"]), -1.0);
    EXPECT_DOUBLE_EQ (static_cast<double> (checked["ceilingDb"]), -1.0);
    EXPECT_EQ (static_cast<int> (checked["out"]["overs"]), 0);
    EXPECT_LE (oracleTruePeakDb (checkedOut), -1.0 + 0.005);
    EXPECT_NEAR (static_cast<double> (checked["out"]["truePeakDbtp"]), oracleTruePeakDb (checkedOut), 0.02);
}

TEST (CliDelivery, NonFiniteInputIsCountedAndMeteredAsSilence)
{
    TempDir tmp;
    auto audio = programme (2, kRate, 10.0, 0.3f);
    const int spots[] = { 100, 48000, 240000, 479999 };
    audio.setSample (0, spots[0], std::numeric_limits<float>::quiet_NaN());
    audio.setSample (1, spots[1], std::numeric_limits<float>::infinity());
    audio.setSample (0, spots[2], -std::numeric_limits<float>::infinity());
    audio.setSample (1, spots[3], std::numeric_limits<float>::quiet_NaN());
    writeAudio (tmp / "nan.wav", audio, kRate, 32);

    auto clean = audio;
    for (int c = 0; c < 2; ++c)
        for (const int i : spots)
            if (! std::isfinite (clean.getSample (c, i)))
                clean.setSample (c, i, 0.0f);
    AudioFile cleanFile;
    cleanFile.audio = clean;
    cleanFile.rate = kRate;

    const auto rendered = runJson ({ "nan.wav", "-o", "out.wav", "--learn", "-16" }, tmp.dir)["files"][0];
    const auto measured = runJson ({ "--measure", "nan.wav" }, tmp.dir)["files"][0];

    struct Check
    {
        const char* what;
        juce::var levels;
    };
    for (const auto& [what, levels] : { Check { "render", rendered["in"] }, Check { "measure", measured["levels"] } })
    {
        SCOPED_TRACE (what);
        EXPECT_EQ (static_cast<int> (levels["nonFinite"]), 4);
        // The meters ran to the end: the whole file's loudness, not the first second's.
        EXPECT_NEAR (static_cast<double> (levels["integratedLufs"]), lufsOf (cleanFile), 0.02);
        EXPECT_NEAR (static_cast<double> (levels["samplePeakDbfs"]), toDb (clean.getMagnitude (0, clean.getNumSamples())), 0.01);
    }

    const auto out = readAudio (tmp / "out.wav");
    ASSERT_TRUE (out.ok);
    EXPECT_NEAR (lufsOf (out), -16.0, 0.1);
    const auto run = runTool ({ "--measure", "nan.wav" }, tmp.dir);
    EXPECT_TRUE (run.out.contains ("4 NaN or infinite input samples replaced by 0")) << run.out;
}

TEST (CliMeasure, ReportsEveryLevelWithoutRendering)
{
    TempDir tmp;
    auto audio = programme (2, kRate, 12.0, 0.4f);
    audio.applyGain (0, 240000, 0.25f);
    keepToTheAudioBand (audio);
    writeAudio (tmp / "in.wav", audio, kRate, 24);

    const auto run = runTool ({ "--measure", "--ceil", "-8", "in.wav", "missing.wav", "--json" }, tmp.dir);
    EXPECT_EQ (run.exitCode, 1); // for the missing file
    const auto json = juce::JSON::parse (run.out);
    EXPECT_EQ (static_cast<int> (json["failed"]), 1);
    const auto& file = json["files"][0];
    EXPECT_TRUE (static_cast<bool> (file["ok"]));
    EXPECT_FALSE (static_cast<bool> (json["files"][1]["ok"]));

    const auto in = readAudio (tmp / "in.wav");
    const auto& l = file["levels"];
    EXPECT_NEAR (static_cast<double> (l["integratedLufs"]), lufsOf (in), 0.02);
    EXPECT_NEAR (static_cast<double> (l["truePeakDbtp"]), oracleTruePeakDb (in), 0.02);
    EXPECT_NEAR (static_cast<double> (l["samplePeakDbfs"]), toDb (in.audio.getMagnitude (0, in.audio.getNumSamples())), 0.01);
    EXPECT_GT (static_cast<double> (l["loudnessRangeLu"]), 5.0); // a 12 dB step half way
    EXPECT_GT (static_cast<double> (l["maxShortTermLufs"]), static_cast<double> (l["integratedLufs"]));
    EXPECT_GE (static_cast<double> (l["maxMomentaryLufs"]), static_cast<double> (l["maxShortTermLufs"]));
    EXPECT_GT (static_cast<int> (l["overs"]), 0);
    EXPECT_EQ (static_cast<int> (l["nonFinite"]), 0);
    EXPECT_EQ (tmp.dir.getNumberOfChildFiles (juce::File::findFiles), 1); // nothing written
}

TEST (FineTruePeak, VectorSumsReadWhatThePlainSumsRead)
{
    // Loud noise under a steep high shelf (peaks between the samples), fed in pieces
    // that end anywhere in a group of eight: every form of the sums must find the same
    // peak and the same overs, to rounding.
    constexpr int n = 20011;
    juce::Random random (7);
    std::vector<float> left (n), right (n);
    float previous = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float v = random.nextFloat() * 2.0f - 1.0f;
        left[static_cast<size_t> (i)] = 0.45f * (v - 0.9f * previous);
        right[static_cast<size_t> (i)] = 0.3f * v;
        previous = v;
    }

    using Arithmetic = qx::cli::FineTruePeak::Arithmetic;
    const auto measure = [&] (Arithmetic arithmetic)
    {
        qx::cli::FineTruePeak meter (kRate, 2, -3.0f, arithmetic);
        for (int done = 0, piece = 1; done < n; done += piece, piece = piece * 3 % 1031 + 1)
        {
            const int m = std::min (piece, n - done);
            const float* data[] = { left.data() + done, right.data() + done };
            meter.add (data, m);
        }
        meter.finish();
        return std::pair { meter.getPeak(), meter.getOvers() };
    };

    const auto [plainPeak, plainOvers] = measure (Arithmetic::plain);
    ASSERT_GT (plainPeak, 0.5f);
    ASSERT_GT (plainOvers, 100);
    for (const auto arithmetic : { Arithmetic::eightWide, Arithmetic::fastest })
    {
        const auto [peak, overs] = measure (arithmetic);
        EXPECT_NEAR (peak, plainPeak, 1.0e-5f * plainPeak);
        EXPECT_NEAR (static_cast<double> (overs), static_cast<double> (plainOvers), 2.0); // a point right at -3 dB may tip
    }
}

TEST (FineTruePeak, FlatToTwentyKilohertzAndFindsTheInterSamplePeak)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        qx::cli::FineTruePeak meter (rate, 1, 0.0f);
        for (double f = 20.0; f <= 20000.0; f *= 1.05)
            ASSERT_LT (std::abs (meter.responseDb (f)), 0.01) << f << " Hz";
        ASSERT_LT (std::abs (meter.responseDb (20000.0)), 0.01);
        // and above, up to where the images begin to fold back
        ASSERT_LT (std::abs (meter.responseDb (std::min (21000.0, 0.458 * rate))), 0.01);
    }

    // A sine at a quarter of the rate, 45 degrees off the samples: every sample is at
    // 0.707 of the crest, the true peak 3 dB above. Points over -0.5 dB: 3 of the 16
    // between two crests, so 1.5 per sample. Short fades keep the ends from ringing.
    constexpr int n = 48000, fade = 200;
    const auto envelope = [] (int i)
    {
        const int edge = std::min (i, n - 1 - i);
        return edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos (std::numbers::pi * edge / fade);
    };
    std::vector<float> x (n);
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t> (i)] = static_cast<float> (envelope (i) * std::sin (std::numbers::pi / 2.0 * i + std::numbers::pi / 4.0));
    qx::cli::FineTruePeak meter (kRate, 1, -0.5f);
    const float* data[] = { x.data() };
    for (int done = 0; done < n; done += 1000)
    {
        const float* piece[] = { x.data() + done };
        meter.add (piece, 1000);
    }
    meter.finish();
    EXPECT_NEAR (meter.getPeakDb(), 0.0, 0.01);
    EXPECT_NEAR (static_cast<double> (meter.getOvers()), 1.5 * (n - 2 * fade), 0.01 * n);

    // And one for the 4x detector's blind spot: a 19 kHz tone peaks between its points.
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t> (i)] = static_cast<float> (0.5 * envelope (i) * std::sin (2.0 * std::numbers::pi * 19000.0 * i / kRate + 0.3));
    qx::cli::FineTruePeak treble (kRate, 1, 0.0f);
    treble.add (data, n);
    treble.finish();
    EXPECT_NEAR (treble.getPeakDb(), toDb (0.5), 0.01);
}
