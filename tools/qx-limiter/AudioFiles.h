#pragma once

#include "Options.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace qx::cli
{

/** A failure of one file's job; its message is shown as "FILE: message". */
struct FileError : std::runtime_error
{
    using std::runtime_error::runtime_error;
    explicit FileError (const juce::String& message) : std::runtime_error (message.toStdString()) {}
};

/** Opens a WAV, AIFF or FLAC file for reading, or throws FileError saying why not:
    missing, unreadable, not a supported format, empty, not mono or stereo, or damaged
    (its data ends before its header says). */
std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file);

/** The frames of audio the file really holds, judged from its structure (the data chunk
    of a WAV or AIFF file, the last whole frame of a FLAC stream; 0 when an AIFF file has
    no sound data chunk): less than the reader's
    lengthInSamples when the file was cut short, in which case JUCE's readers would pad
    the rest with silence. */
juce::int64 framesPresent (const juce::File& file, const juce::AudioFormatReader& reader);

/** How the input stores its samples, as an output default: 16 and 24 bit stay, float
    and 32-bit integer become 32-bit float, 8 bit becomes 16. */
SampleFormat sampleFormatOf (const juce::AudioFormatReader& reader);

/** The input's format as text: "WAV 24-bit". */
juce::String describeInput (const juce::AudioFormatReader& reader);

/** True when both name the same file on disk (through links as well). */
bool isSameFile (const juce::File& a, const juce::File& b);

/** Writes an output file atomically: the audio goes to a temporary file in the
    destination's folder, and commit() moves it into place, replacing an existing file
    only when asked to. Destroyed before commit(), it removes the temporary file, so a
    failed job leaves nothing behind and never touches an existing file.

    Integer formats are quantised here, by rounding to the nearest step of the format
    (JUCE's float path truncates, which would move values already on the grid, such as
    dithered output, by one step). write() leaves the stored values in the buffer so that
    a caller can measure exactly what went to disk. */
class OutputFile
{
public:
    OutputFile (const juce::File& destination, FileFormat format, SampleFormat samples, double sampleRate, int channels);
    ~OutputFile();

    void write (juce::AudioBuffer<float>& buffer, int numFrames);

    /** Closes the file and moves it to its destination; throws FileError on failure,
        including an existing destination when replaceExisting is false. `finish`, if
        given, is called with the closed temporary file first (to add tags to it). */
    void commit (bool replaceExisting, const std::function<void (const juce::File&)>& finish = {});

    /** Samples that lay outside the integer format's range and were clipped. */
    juce::int64 getClippedSamples() const noexcept { return clipped; }

private:
    juce::File destination, temporary;
    SampleFormat sampleFormat;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::HeapBlock<int> scratch;
    int scratchFrames = 0;
    juce::int64 clipped = 0;
    bool committed = false;

    JUCE_DECLARE_NON_COPYABLE (OutputFile)
};

} // namespace qx::cli
