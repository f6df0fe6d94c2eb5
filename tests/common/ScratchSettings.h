#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace qx::test
{
// Per-user settings (the window size file) go to a fresh folder while this lives, never
// to the user's own: XDG_CONFIG_HOME points there and the folder is removed at the end.
struct ScratchSettings
{
    explicit ScratchSettings (const char* name)
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, ""))
    {
        folder.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScratchSettings() { folder.deleteRecursively(); }

    juce::File folder;
};
} // namespace qx::test
