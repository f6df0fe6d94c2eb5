#pragma once

// Helpers for driving the built qx-limiter: temporary folders, running it, and writing
// and reading audio files with JUCE's own readers and writers (not the tool's code).

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qx::clitest
{

/** A fresh folder, removed with everything in it. */
struct TempDir
{
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getNonexistentChildFile ("qx-cli-test", "", false);

    TempDir() { dir.createDirectory(); }
    ~TempDir() { dir.deleteRecursively(); }

    juce::File operator/ (const juce::String& name) const { return dir.getChildFile (name); }
    juce::String path (const juce::String& name) const { return dir.getChildFile (name).getFullPathName(); }

    /** Names of hidden leftovers such as temporary outputs. */
    juce::StringArray hiddenFiles() const
    {
        juce::StringArray names;
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, true, ".*"))
            names.add (f.getFileName());
        return names;
    }
};

struct ToolRun
{
    int exitCode = -1;
    juce::String out, err;
};

/** Runs qx-limiter with `args` in `workingDir`, capturing stdout and stderr apart. With
    addressSpaceBytes above 0, the tool runs with its address space limited to that; with
    cpuSeconds above 0, with its processor time limited to that. */
inline ToolRun runTool (const juce::StringArray& args, const juce::File& workingDir, rlim_t addressSpaceBytes = 0,
                        rlim_t cpuSeconds = 0)
{
    const auto outFile = workingDir.getNonexistentChildFile ("stdout", ".txt", false);
    const auto errFile = workingDir.getNonexistentChildFile ("stderr", ".txt", false);

    std::vector<std::string> argStrings { QX_LIMITER_EXE };
    for (const auto& a : args)
        argStrings.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    const auto dirPath = workingDir.getFullPathName().toStdString();
    const auto outPath = outFile.getFullPathName().toStdString();
    const auto errPath = errFile.getFullPathName().toStdString();

    ToolRun run;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int o = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::chdir (dirPath.c_str()) != 0)
            ::_exit (127);
        ::dup2 (o, STDOUT_FILENO);
        ::dup2 (e, STDERR_FILENO);
        if (addressSpaceBytes > 0)
        {
            const rlimit limit { addressSpaceBytes, addressSpaceBytes };
            if (::setrlimit (RLIMIT_AS, &limit) != 0)
                ::_exit (126);
        }
        if (cpuSeconds > 0)
        {
            const rlimit limit { cpuSeconds, cpuSeconds };
            if (::setrlimit (RLIMIT_CPU, &limit) != 0)
                ::_exit (126);
        }
        ::execv (argv[0], argv.data());
        ::_exit (127);
    }

    int status = 0;
    if (pid > 0 && ::waitpid (pid, &status, 0) == pid && WIFEXITED (status))
        run.exitCode = WEXITSTATUS (status);

    run.out = outFile.loadFileAsString();
    run.err = errFile.loadFileAsString();
    outFile.deleteFile();
    errFile.deleteFile();
    return run;
}

/** Runs qx-limiter with `args` and --json, expecting success; the parsed report. */
inline juce::var runJson (const juce::StringArray& args, const juce::File& dir)
{
    auto withJson = args;
    withJson.add ("--json");
    const auto run = runTool (withJson, dir);
    EXPECT_EQ (run.exitCode, 0) << run.err;
    const auto json = juce::JSON::parse (run.out);
    EXPECT_TRUE (json["files"].isArray()) << run.out;
    return json;
}

inline std::unique_ptr<juce::AudioFormat> formatForExtension (const juce::String& ext)
{
    if (ext == "flac")
        return std::make_unique<juce::FlacAudioFormat>();
    if (ext == "aiff")
        return std::make_unique<juce::AiffAudioFormat>();
    return std::make_unique<juce::WavAudioFormat>();
}

/** Writes with JUCE's writer; for 32 bits the WAV is float. */
inline void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    file.deleteFile();
    auto format = formatForExtension (file.getFileExtension().substring (1).toLowerCase());
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk()) << file.getFullPathName();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), rate, static_cast<unsigned> (audio.getNumChannels()), bits, {}, 0));
    ASSERT_NE (writer, nullptr) << file.getFullPathName() << " " << bits;
    stream.release();
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

/** Whether this build runs under AddressSanitizer, which reserves terabytes of address
    space and runs many times slower: resource limits on the tool are then left off. */
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
    #if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
    #else
inline constexpr bool kUnderAddressSanitizer = false;
    #endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

struct AudioFile
{
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    int bits = 0;
    bool isFloat = false;
    juce::String format;
    bool ok = false;

    std::vector<float> channel (int c) const
    {
        const auto* p = audio.getReadPointer (c);
        return { p, p + audio.getNumSamples() };
    }
};

/** A libebur128 state (the modes asked for) that has measured the whole file; the caller
    destroys it. */
inline ebur128_state* ebur128Measured (const AudioFile& f, int modes)
{
    const auto channels = static_cast<unsigned> (f.audio.getNumChannels());
    auto* st = ebur128_init (channels, static_cast<unsigned long> (f.rate), modes);
    std::vector<float> interleaved;
    interleaved.reserve (static_cast<size_t> (f.audio.getNumSamples()) * channels);
    for (int i = 0; i < f.audio.getNumSamples(); ++i)
        for (unsigned c = 0; c < channels; ++c)
            interleaved.push_back (f.audio.getSample (static_cast<int> (c), i));
    ebur128_add_frames_float (st, interleaved.data(), static_cast<size_t> (f.audio.getNumSamples()));
    return st;
}

inline AudioFile readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    AudioFile result;
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return result;

    result.audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&result.audio, 0, result.audio.getNumSamples(), 0, true, true);
    result.rate = reader->sampleRate;
    result.bits = static_cast<int> (reader->bitsPerSample);
    result.isFloat = reader->usesFloatingPointData;
    result.format = reader->getFormatName();
    result.ok = true;
    return result;
}

/** A music-like test programme: a 2 Hz thump, a bass tone, a pad and seeded noise. */
inline juce::AudioBuffer<float> programme (int channels, double rate, double seconds, float level, std::uint32_t seed = 7)
{
    const int frames = static_cast<int> (std::lround (rate * seconds));
    juce::AudioBuffer<float> b (channels, frames);
    const double twoPi = 6.283185307179586;
    std::uint32_t state = seed;
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        const double beatT = std::fmod (t, 0.5);
        const double thump = 0.8 * std::exp (-beatT / 0.07) * std::sin (twoPi * (50.0 + 60.0 * std::exp (-beatT / 0.03)) * beatT);
        const double tone = 0.25 * std::sin (twoPi * 55.0 * t) + 0.15 * std::sin (twoPi * 440.0 * t);
        for (int c = 0; c < channels; ++c)
        {
            state = state * 1664525u + 1013904223u;
            const double n = (static_cast<double> (state >> 8) / 16777216.0 - 0.5) * 0.2;
            b.setSample (c, i, static_cast<float> (level * (thump + tone + n)));
        }
    }
    return b;
}

inline double toDb (double gain)
{
    return 20.0 * std::log10 (gain);
}

} // namespace qx::clitest
