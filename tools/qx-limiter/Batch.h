#pragma once

#include "Console.h"
#include "Options.h"

namespace qx::cli
{

enum ExitCode
{
    exitOk = 0,
    exitSomeFailed = 1,
    exitUsage = 2
};

/** Renders every input of `options` (or the demo) and prints the reports. Must run on
    the message thread, which it keeps pumping while worker threads render.
    Returns the process exit code. */
int runBatch (const Options& options, Console& console);

} // namespace qx::cli
