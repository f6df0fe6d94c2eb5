// qx-limiter: renders audio files through QX Limiter from the command line.

#include "Batch.h"
#include "Console.h"
#include "DeliveryPresets.h"
#include "Options.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main (int argc, char* argv[])
{
    // This thread is JUCE's message thread for the whole run: processors are created,
    // set up and destroyed here, and their async updates run here.
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const auto parsed = qx::cli::parseOptions (args);
    if (parsed.error.isNotEmpty())
    {
        std::fprintf (stderr, "qx-limiter: %s\nTry 'qx-limiter --help'.\n", parsed.error.toRawUTF8());
        return qx::cli::exitUsage;
    }

    const auto& options = parsed.options;
    if (options.help)
    {
        std::fputs (qx::cli::usageText().toRawUTF8(), stdout);
        return qx::cli::exitOk;
    }
    if (options.listPresets)
    {
        std::fputs (qx::cli::deliveryPresetTable().toRawUTF8(), stdout);
        return qx::cli::exitOk;
    }
    if (options.version)
    {
        std::printf ("qx-limiter (QX Limiter by Quillonwick) %s\n", QX_LIMITER_VERSION);
        return qx::cli::exitOk;
    }

    qx::cli::Console console (options.quiet, options.verbose);
    return qx::cli::runBatch (options, console);
}
