/*
 * Sends reports to stdout, and errors, notes and a redrawn progress bar to stderr, with one lock
 * keeping output from different threads apart. Each report, error or printed note first erases a
 * bar that is showing, and the next progress call draws it afresh. Whether a bar may appear at all
 * is settled once, at construction.
 */
#include "Console.h"

#include <cstdio>
#include <unistd.h>

namespace qx::cli
{

namespace
{
constexpr int kBarWidth = 30;

void put (std::FILE* stream, const juce::String& text)
{
    std::fputs (text.toRawUTF8(), stream);
    std::fflush (stream);
}
} // namespace

Console::Console (bool q, bool v)
    : quiet (q), verbose (v), barEnabled (! q && ::isatty (STDERR_FILENO) != 0)
{
}

void Console::eraseBarLocked()
{
    if (barShown)
    {
        put (stderr, "\r\x1b[K");
        barShown = false;
    }
}

void Console::report (const juce::String& text)
{
    const std::scoped_lock guard (lock);
    eraseBarLocked();
    put (stdout, text);
}

void Console::error (const juce::String& text)
{
    const std::scoped_lock guard (lock);
    eraseBarLocked();
    put (stderr, "qx-limiter: " + text + "\n");
}

void Console::note (const juce::String& text)
{
    if (! verbose || quiet)
        return;

    const std::scoped_lock guard (lock);
    eraseBarLocked();
    put (stderr, text + "\n");
}

void Console::progress (float fraction, const juce::String& status)
{
    if (! barEnabled)
        return;

    const std::scoped_lock guard (lock);
    // The clamp keeps both repeat counts from going negative when the fraction strays outside 0 to
    // 1; 0.5 fills 15 of the 30 cells.
    const int filled = juce::jlimit (0, kBarWidth, juce::roundToInt (fraction * kBarWidth));
    juce::String bar ("\r[");
    bar << juce::String::repeatedString ("#", filled) << juce::String::repeatedString (".", kBarWidth - filled) << "] "
        << juce::String (juce::roundToInt (fraction * 100.0f)).paddedLeft (' ', 3) << "%  " << status << "\x1b[K";
    put (stderr, bar);
    barShown = true;
}

void Console::clearProgress()
{
    const std::scoped_lock guard (lock);
    eraseBarLocked();
}

} // namespace qx::cli
