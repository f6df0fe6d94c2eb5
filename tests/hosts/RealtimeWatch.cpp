/*
 * Wraps the allocator and mutex entry points so that each call bumps a per-thread counter while
 * that thread's flag is up, then forwards to the real function. watchRealtime zeroes the counters,
 * raises the flag around the callback and returns the tallies.
 */
#include "RealtimeWatch.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

extern "C"
{
// glibc's own entry points, declared here because finding malloc through dlsym could itself
// allocate and re-enter the wrapper.
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
}

namespace
{
// Initial-exec TLS in the executable: reading it never calls into the allocator.
thread_local bool watching = false;
thread_local int allocations = 0;
thread_local int locks = 0;

using MutexFunction = int (*) (pthread_mutex_t*);

MutexFunction nextFunction (const char* name)
{
    // RTLD_NEXT skips this executable's own definition; finding that one would make the wrapper
    // call itself forever.
    return reinterpret_cast<MutexFunction> (dlsym (RTLD_NEXT, name));
}

MutexFunction realLock = nextFunction ("pthread_mutex_lock");
MutexFunction realTryLock = nextFunction ("pthread_mutex_trylock");
} // namespace

extern "C"
{
void* malloc (std::size_t size)
{
    if (watching)
        ++allocations;
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    if (watching)
        ++allocations;
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size)
{
    if (watching)
        ++allocations;
    return __libc_realloc (p, size);
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    if (watching)
        ++locks;
    // Still null if another static initialiser locks a mutex before realLock is set.
    if (realLock == nullptr)
        realLock = nextFunction ("pthread_mutex_lock");
    return realLock (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    // Counts attempts, so a try that fails with EBUSY adds one too.
    if (watching)
        ++locks;
    if (realTryLock == nullptr)
        realTryLock = nextFunction ("pthread_mutex_trylock");
    return realTryLock (m);
}
}

namespace qx::test
{

RealtimeCounts watchRealtime (const std::function<void()>& run)
{
    allocations = 0;
    locks = 0;
    watching = true;
    run();
    watching = false;
    return { allocations, locks };
}

} // namespace qx::test
