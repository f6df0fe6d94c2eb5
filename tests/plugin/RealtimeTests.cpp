// The audio thread allocates nothing and takes no lock once prepared, as long as the mode
// and True Peak stay put. Every allocation (operator new, malloc, calloc, realloc) and
// every mutex lock made on the test thread while processBlock runs is counted.
#include "RealtimeCounters.h"
#include "ScratchSettings.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <new>
#include <thread>

namespace
{
thread_local bool inAudioCallback = false;
thread_local int allocations = 0;
thread_local int locks = 0;

void noteAllocation() noexcept
{
    if (inAudioCallback)
        ++allocations;
}
} // namespace

extern "C"
{
void* __real_malloc (size_t);
void* __real_calloc (size_t, size_t);
void* __real_realloc (void*, size_t);
int __real_pthread_mutex_lock (pthread_mutex_t*);
int __real_pthread_mutex_trylock (pthread_mutex_t*);

void* __wrap_malloc (size_t n)
{
    noteAllocation();
    return __real_malloc (n);
}
void* __wrap_calloc (size_t n, size_t size)
{
    noteAllocation();
    return __real_calloc (n, size);
}
void* __wrap_realloc (void* p, size_t n)
{
    noteAllocation();
    return __real_realloc (p, n);
}
int __wrap_pthread_mutex_lock (pthread_mutex_t* m)
{
    if (inAudioCallback)
        ++locks;
    return __real_pthread_mutex_lock (m);
}
int __wrap_pthread_mutex_trylock (pthread_mutex_t* m)
{
    if (inAudioCallback)
        ++locks;
    return __real_pthread_mutex_trylock (m);
}
}

void* operator new (std::size_t n)
{
    noteAllocation();
    if (void* p = std::malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t n) { return operator new (n); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return std::malloc (n == 0 ? 1 : n);
}
void* operator new[] (std::size_t n, const std::nothrow_t& t) noexcept { return operator new (n, t); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

using namespace qxtest;

namespace qxtest
{
Counts countWhileProcessing (LimiterProcessor& p, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    allocations = locks = 0;
    inAudioCallback = true;
    p.processBlock (buffer, midi);
    inAudioCallback = false;
    return { allocations, locks };
}
} // namespace qxtest

TEST (Realtime, CountersSeeAllocationsAndLocks)
{
    // The counters themselves must work, or the tests below prove nothing.
    allocations = locks = 0;
    inAudioCallback = true;
    auto* v = new std::vector<int> (100);
    std::mutex m;
    m.lock();
    m.unlock();
    inAudioCallback = false;
    delete v;
    EXPECT_GE (allocations, 2);
    EXPECT_EQ (locks, 1);
}

TEST (Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    struct Row
    {
        double rate;
        float mode, tp;
    };
    const Row rows[] = {
        { 44100.0, 0, 1 }, { 48000.0, 0, 0 }, { 48000.0, 1, 1 }, { 96000.0, 1, 0 }, { 48000.0, 2, 0 }, { 192000.0, 0, 1 },
    };

    const int maxBlock = 1024;
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("rate " + std::to_string (row.rate) + " mode " + std::to_string (row.mode) + " tp " + std::to_string (row.tp));
        LimiterProcessor p;
        setPlain (p, "mode", row.mode);
        setPlain (p, "tp", row.tp);
        p.setRateAndBufferSizeDetails (row.rate, maxBlock);
        p.prepareToPlay (row.rate, maxBlock);
        p.handleUpdateNowIfNeeded();

        auto music = programme (row.rate, 4 * maxBlock + 8, 2.0f);
        std::mt19937 rng (7);
        int pos = 0;
        // Block sizes 0, 1, odd, max and max + 1; every parameter but mode and True Peak automated.
        for (const int size : { 0, 1, 7, 64, maxBlock, maxBlock + 1, 333, 512 })
        {
            setPlain (p, "gain", std::uniform_real_distribution<float> (-12.0f, 24.0f) (rng));
            setPlain (p, "ceil", std::uniform_real_distribution<float> (-12.0f, 0.0f) (rng));
            setPlain (p, "rel", std::uniform_real_distribution<float> (10.0f, 300.0f) (rng));
            setPlain (p, "bypass", static_cast<float> (size % 2));
            setPlain (p, "dither", static_cast<float> (size % 3));
            setPlain (p, "target", -14.0f);
            setPlain (p, "learn", size > 100 ? 1.0f : 0.0f); // capture starts and stops

            juce::AudioBuffer<float> block (music.getArrayOfWritePointers(), 2, pos, size);
            pos += size;
            const auto counts = countWhileProcessing (p, block);
            EXPECT_EQ (counts.allocations, 0) << "block of " << size;
            EXPECT_EQ (counts.locks, 0) << "block of " << size;
        }
        EXPECT_FALSE (p.learnCaptured.load());
    }
}

TEST (Realtime, AModeChangeIsTheNamedExceptionAndOnlyOnce)
{
    LimiterProcessor p;
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
    p.handleUpdateNowIfNeeded();
    juce::AudioBuffer<float> b (2, 512);
    b.clear();

    setPlain (p, "mode", 1.0f);
    const auto atChange = countWhileProcessing (p, b);
    EXPECT_GT (atChange.allocations, 0); // the delay lines are resized for the new mode
    const auto after = countWhileProcessing (p, b);
    EXPECT_EQ (after.allocations, 0);
    EXPECT_EQ (after.locks, 0);
}

TEST (Realtime, EditorOpenedAndClosedWhileAudioRunsLeaksNothingAndNeverBlocksAudio)
{
    const qx::test::ScratchSettings settings ("qx-rt-editor");

    LimiterProcessor p;
    p.setRateAndBufferSizeDetails (48000.0, 512);
    p.prepareToPlay (48000.0, 512);
    p.handleUpdateNowIfNeeded();

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    Counts audio;
    std::thread audioThread ([&]
    {
        auto music = programme (48000.0, 48000, 2.0f);
        int pos = 0;
        while (running.load())
        {
            juce::AudioBuffer<float> block (music.getArrayOfWritePointers(), 2, pos, 512);
            pos = (pos + 512) % (48000 - 512);
            const auto counts = countWhileProcessing (p, block);
            audio.allocations += counts.allocations;
            audio.locks += counts.locks;
            blocks.fetch_add (1);
        }
    });

    // What the host does with an editor: open it, let it tick and paint, close it.
    const auto openPaintClose = [&p]
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());
        for (auto* timer : editor->getChildren()[0]->getChildren())
            if (auto* t = dynamic_cast<juce::Timer*> (timer))
                t->timerCallback();
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g (image);
        editor->paintEntireComponent (g, true);
    };

    // JUCE fills its font, glyph and image caches while the first few hundred editors
    // paint: the heap grows by about 0.5 MB, less each time, then stays put. One open
    // editor holds about 32 KB, so 100 leaked ones would add over 3 MB.
    for (int i = 0; i < 20; ++i)
    {
        openPaintClose();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    const auto heapBefore = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i)
    {
        openPaintClose();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    const auto heapAfter = mallinfo2().uordblks;

    running = false;
    audioThread.join();

    EXPECT_GT (blocks.load(), 100);
    EXPECT_EQ (audio.allocations, 0);
    EXPECT_EQ (audio.locks, 0);
    EXPECT_LT ((long long) heapAfter - (long long) heapBefore, 1024 * 1024) << heapBefore << " -> " << heapAfter;
}
