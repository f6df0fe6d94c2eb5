#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace qx::cli
{

/** stdout for reports, stderr for errors, notes and the progress bar. The bar is drawn
    only on a terminal and never with --quiet; notes appear with --verbose. Safe to call
    from any thread. */
class Console
{
public:
    Console (bool quiet, bool verbose);

    void report (const juce::String& text);
    void error (const juce::String& text);
    void note (const juce::String& text);

    /** Redraws the bar: `fraction` of the work done, and a short status. */
    void progress (float fraction, const juce::String& status);
    void clearProgress();

    bool isVerbose() const noexcept { return verbose; }

private:
    std::mutex lock;
    bool quiet, verbose, barEnabled;
    bool barShown = false;

    void eraseBarLocked();
};

} // namespace qx::cli
