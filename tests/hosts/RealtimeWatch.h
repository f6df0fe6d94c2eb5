#pragma once

// Allocations (malloc, calloc, realloc) and mutex locks made on the calling thread while
// a function runs, anywhere in the process, plug-ins loaded with dlopen included: the
// test executable defines those functions itself and passes them on to the C library.

#include <functional>

namespace qx::test
{

struct RealtimeCounts
{
    int allocations = 0, locks = 0;
};

RealtimeCounts watchRealtime (const std::function<void()>& run);

} // namespace qx::test
