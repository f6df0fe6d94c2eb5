#pragma once

#include "ProcessorFixture.h"

namespace qxtest
{
// Allocations (operator new, malloc, calloc, realloc) and mutex locks made on the
// calling thread while one processBlock call runs. Only in qx_realtime_tests, whose
// link wraps the allocator and pthread_mutex_lock.
struct Counts
{
    int allocations = 0, locks = 0;
};

Counts countWhileProcessing (LimiterProcessor& p, juce::AudioBuffer<float>& buffer);
} // namespace qxtest
