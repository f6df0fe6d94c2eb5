// The engine runs on the host's audio thread: once prepared and configured,
// processing must not allocate. This binary replaces the global allocation
// functions with counting ones, armed only around the code under test.

#include "LimiterEngine.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace
{

// Per thread, so allocations made by other threads while a test is counting do not disturb its
// result.
thread_local bool armed = false;
std::atomic<long> allocations { 0 };
std::atomic<long> releases { 0 };

// Returns null on failure and leaves throwing to the caller, so the throwing and nothrow operators
// can share it. An alignment of 0 means the default one.
void* allocate (std::size_t size, std::size_t alignment = 0) noexcept
{
    if (armed)
        allocations.fetch_add (1, std::memory_order_relaxed);

    if (alignment > alignof (std::max_align_t))
    {
        // std::aligned_alloc expects a size that is a multiple of the alignment, so 100 bytes at
        // alignment 64 become 128.
        const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
        return std::aligned_alloc (alignment, rounded == 0 ? alignment : rounded);
    }

    // malloc (0) may return null, which allocateOrThrow would take for a failure; one byte avoids
    // that.
    return std::malloc (size == 0 ? 1 : size);
}

// std::free takes memory from both malloc and aligned_alloc, so one function serves every delete
// below. Deleting null is not counted, as it frees nothing.
void release (void* p) noexcept
{
    if (armed && p != nullptr)
        releases.fetch_add (1, std::memory_order_relaxed);

    std::free (p);
}

void* allocateOrThrow (std::size_t size, std::size_t alignment = 0)
{
    if (void* p = allocate (size, alignment))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateOrThrow (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateOrThrow (size, static_cast<std::size_t> (a)); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (size, static_cast<std::size_t> (a)); }
// The size and alignment passed to the other overloads are ignored, since free needs neither.
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }

namespace
{

// Zeroes the counters, then arms counting on this thread until the scope ends. Scopes must not
// nest: an inner one would reset the outer one's counts and disarm it on leaving.
struct ScopedCount
{
    ScopedCount()
    {
        allocations = 0;
        releases = 0;
        armed = true;
    }
    ~ScopedCount() { armed = false; }
};

TEST (RealTimeSafety, TheCounterSeesAllocations)
{
    long seen = 0;
    {
        ScopedCount count;
        // Two allocations: the vector object itself and its buffer of 100 floats.
        auto* p = new std::vector<float> (100);
        delete p;
        seen = allocations.load();
    }
    EXPECT_EQ (seen, 2);
}

TEST (RealTimeSafety, ProcessNeverAllocates)
{
    struct Config
    {
        int mode;
        bool truePeak;
    };
    constexpr Config kConfigs[] = { { 0, false }, { 1, false }, { 1, true }, { 2, false }, { 2, true } };

    auto x = qx::test::musicLike (12000, 48000.0, 4.0f, 1);
    // A NaN and a huge value are mixed in so that any special handling of bad input is also run
    // under the count.
    x[3000] = std::numeric_limits<float>::quiet_NaN();
    x[6000] = 1.0e30f;

    for (const auto& config : kConfigs)
    {
        for (const int channels : { 1, 2 })
        {
            for (const bool bypass : { false, true })
            {
                SCOPED_TRACE (testing::Message() << "mode " << config.mode << (config.truePeak ? " tp" : "") << ", "
                                                 << channels << " channels" << (bypass ? ", bypassed" : ""));
                qx::Engine engine;
                // Setup stays outside the counted scope, because only processing is bound by the
                // rule. A fresh engine for each combination keeps one run's state out of the next.
                engine.prepare (48000.0);
                engine.configure (config.mode, config.truePeak);
                const auto params = qx::Engine::makeParams (-1.0f, 40.0f, bypass, 48000.0);

                long counted = 0;
                {
                    ScopedCount count;
                    for (const float v : x)
                    {
                        // The frame lives on the stack, so the loop itself adds nothing to the
                        // count.
                        float frame[2] = { v, -v };
                        engine.process (frame, channels, params);
                    }
                    // Releases count too, since freeing memory is just as unwelcome on the audio
                    // thread. The sum is copied out before the scope ends, so the check and its
                    // message run disarmed.
                    counted = allocations.load() + releases.load();
                }

                EXPECT_EQ (counted, 0);
            }
        }
    }
}

} // namespace
