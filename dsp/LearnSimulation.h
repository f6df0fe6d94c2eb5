#pragma once

#include <functional>
#include <vector>

namespace qx
{

/** Captured programme to replay: `length` frames of `channels` (1 or 2)
    channels; `right` is read only for two channels. */
struct LearnCapture
{
    const float* left = nullptr;
    const float* right = nullptr;
    int length = 0;
    int channels = 1;
};

/** The limiter settings a simulation runs with. */
struct LearnSettings
{
    double sampleRate = 48000.0;
    int engineMode = 1;
    bool truePeak = true;
    float ceilingDb = -0.3f;
    float releaseMs = 40.0f;
};

/** What a simulation measured, for diagnostics and tests. */
struct LoudnessStats
{
    long measuredFrames = 0;
    int subBlocks = 0;
    int gatingBlocks = 0;
};

struct LearnResult
{
    float gainDb = 0.0f; // meaningless when not valid
    bool valid = false;  // false for a capture that is silent at 0 dB gain
};

constexpr float kSilentLufs = -100.0f;      // result when nothing can be measured
constexpr float kAbsoluteGateLufs = -70.0f; // a gating block passes above this
constexpr float kRelativeGateLu = 10.0f;    // below the loudness of the absolutely gated blocks
constexpr float kSilentCaptureLufs = -99.0f; // at 0 dB gain a capture must measure above this

/** BS.1770 loudness of a mean square: -0.691 + 10 log10(p + 1e-12). The
    logarithm is taken in double; the scaling happens in float. */
float loudnessOf (double meanSquare) noexcept;

/** Gated integrated loudness (ITU-R BS.1770) from the mean squares of
    consecutive 100 ms sub-blocks: 400 ms gating blocks advancing by one
    sub-block, an absolute gate at -70 LUFS and a relative gate 10 LU under
    the loudness of the blocks that passed it. kSilentLufs when fewer than 4
    sub-blocks exist or no block passes. */
float gatedLoudness (const std::vector<double>& subBlockMeanSquares, LoudnessStats* stats = nullptr);

/** The two gates of BS.1770 over the mean squares of 400 ms gating blocks (the
    blocks of several programmes pooled give their loudness as one, as album
    loudness is defined). kSilentLufs when no block passes. */
float gatedLoudnessOfBlocks (const std::vector<double>& blockMeanSquares);

/** Replays the capture at an input gain of `gainDb` through an engine of its
    own and returns the integrated loudness of the limited output in LUFS.
    The engine's latency is flushed with silence and skipped, so exactly the
    captured span is measured; a last incomplete 100 ms sub-block is dropped.
    Allocates; meant for a worker thread. */
float simulateLufs (const LearnCapture& capture, const LearnSettings& settings, float gainDb,
                    LoudnessStats* stats = nullptr);

/** The learn's search for the input gain in [-12, 24] dB at which the
    simulated loudness meets a target: probes at 0 and +6 dB, then -3 or
    +15 dB, choose a 9 dB bracket, then eight bisection steps (11 simulations
    in all). The loudness is taken to grow with the gain; a simulated loudness
    equal to the target moves the upper bound. A target out of reach ends
    9/512 dB inside the outer limit (-11.982421875 or 23.982421875 dB).

    The search only asks for one loudness at a time (nextGainDb(), then
    supply()), so callers decide how and where simulations run. A copy can be
    advanced on a guessed loudness to see which probe would come next. */
class LearnSearch
{
public:
    explicit LearnSearch (float targetLufs) noexcept : target (targetLufs) {}

    bool isDone() const noexcept { return stage == Stage::done; }

    /** The gain whose loudness the search needs next (while not done). */
    float nextGainDb() const noexcept { return next; }

    /** The simulated loudness at nextGainDb(). */
    void supply (float lufs) noexcept
    {
        switch (stage)
        {
            case Stage::atZero:
                valid = lufs > kSilentCaptureLufs;
                stage = valid ? Stage::atSix : Stage::done;
                next = 6.0f;
                break;

            case Stage::atSix:
                up = target > lufs;
                next = up ? 15.0f : -3.0f;
                stage = Stage::atProbe;
                break;

            case Stage::atProbe:
                if (target > lufs)
                {
                    lo = next;
                    hi = up ? 24.0f : 6.0f;
                }
                else
                {
                    lo = up ? 6.0f : -12.0f;
                    hi = next;
                }

                stage = Stage::bisecting;
                steps = 0;
                next = (lo + hi) * 0.5f;
                break;

            case Stage::bisecting:
                if (target > lufs)
                    lo = next;
                else
                    hi = next;

                if (++steps == kBisections)
                    stage = Stage::done;
                else
                    next = (lo + hi) * 0.5f;
                break;

            case Stage::done:
                break;
        }
    }

    /** The gain found (once done); not valid for a capture silent at 0 dB. */
    LearnResult result() const noexcept { return valid ? LearnResult { (lo + hi) * 0.5f, true } : LearnResult { 0.0f, false }; }

private:
    enum class Stage
    {
        atZero,
        atSix,
        atProbe,
        bisecting,
        done
    };

    static constexpr int kBisections = 8;

    float target;
    Stage stage = Stage::atZero;
    float next = 0.0f;
    float lo = 0.0f;
    float hi = 0.0f;
    bool up = false;
    bool valid = false;
    int steps = 0;
};

/** Runs a LearnSearch with one simulation at a time. `simulateLufsAt` is any
    callable float(float gainDb); the plug-in's reads the limiter settings
    afresh for each call. */
template <typename Simulate>
LearnResult findLearnGain (float targetLufs, Simulate&& simulateLufsAt)
{
    LearnSearch search (targetLufs);

    while (! search.isDone())
        search.supply (simulateLufsAt (search.nextGainDb()));

    return search.result();
}

/** The same search with two simulations at a time: next to each probe the
    search needs, a second thread simulates the probe it will most likely need
    after that (guessed from the loudness measured so far). A wrong guess only
    costs that thread's time, so the probes the search uses, and its result,
    are exactly those of findLearnGain(). With fewer than two hardware threads,
    or when no thread can be started, it runs findLearnGain().

    `simulateLufsAt` must be safe to call from two threads at once, and for an
    identical result must give the same loudness for the same gain whenever it
    is called. Meant for a worker thread; never for the audio thread. */
LearnResult findLearnGainParallel (float targetLufs, const std::function<float (float)>& simulateLufsAt);

} // namespace qx
