#pragma once

#include "BandSplitFir.h"
#include "Delay.h"
#include "LookaheadMin.h"
#include "TruePeakDetector.h"

#include <algorithm>
#include <array>

namespace qx
{

/** The limiter's signal path: one frame of one or two channels at a time,
    one gain shared by both channels, every sample (and with true-peak
    detection every inter-sample peak estimate) brought under the ceiling.

    Engine modes:
      0  live: instant-attack wideband gain on sample peaks, no delay
      1  single band: wideband gain through a 1.5 ms lookahead window,
         optional true-peak detection
      2  multiband: linear-phase split at 150 Hz and 4 kHz, per-band gain
         through a 10 ms window, then the mode-1 stage on the sum

    Gain reductions are positive dB (6 means 6 dB less); gains are linear
    factors of at most 1.

    prepare() sizes for a rate, configure() picks the mode and clears the
    signal state (both may allocate); process() allocates nothing, takes no
    lock and never touches channel 1's state for a mono frame. */
class Engine
{
public:
    /** Per-block settings, derived from the host parameters by makeParams(). */
    struct Params
    {
        float ceiling = 1.0f;         // linear amplitude
        float releaseCoef = 0.0f;     // live stage and band followers
        float slowAttackCoef = 0.0f;  // slow follower rising
        float slowReleaseCoef = 0.0f; // slow follower falling; decay of the hold level
        bool bypass = false;          // measure and delay only: no reduction, no clamp
        float fastReleaseCoef = 0.0f; // wideband stage of modes 1 and 2
        float densityCoef = 0.0f;     // averaging of the limiting density
        float quietCoef = 0.0f;       // decay of every follower after a quiet spell
    };

    /** Builds Params from the plug-in's settings: ceiling in dB (-100 or less
        gives a linear 0), release in ms, the bypass switch and the sample rate. */
    static Params makeParams (float ceilingDb, float releaseMs, bool bypass, double sampleRate) noexcept;

    Engine();

    /** Sizes the windows and designs the band-split filters for a sample rate.
        configure() must follow before process(). */
    void prepare (double newSampleRate);

    /** Selects the engine mode (0, 1 or 2; others are clamped to that range)
        and true-peak detection, and clears every follower, window, detector,
        filter history and delay. Calling it with the same arguments again is
        a restart from silence. May allocate. */
    void configure (int newMode, bool truePeak);

    /** Limits one frame in place. `frame` holds `channels` samples (1 or 2;
        other counts are clamped to that range), channel 0 first. Returns the
        frame's total gain reduction in dB (0 or more). Non-finite input
        samples are replaced by silence so they cannot poison the followers. */
    float process (float* frame, int channels, const Params& params) noexcept;

    /** What a frame's reduction is made of: the wideband gain applied to it and
        the band stage's reduction in dB (0 outside multiband). process() returns
        bandReduction + reductionOfGain (gain). */
    struct FrameGain
    {
        float gain = 1.0f;
        float bandReduction = 0.0f;
    };

    /** process() without the conversion of the wideband gain to dB, for callers
        that only need the largest reduction over many frames: outside multiband
        that is reductionOfGain() of the smallest gain, one logarithm instead of
        one per frame. */
    FrameGain processGain (float* frame, int channels, const Params& params) noexcept;

    /** processGain() on numFrames frames in place: channel c's samples are
        data[c][0 ... numFrames - 1] (`channels` clamped to 1 or 2 as for
        process()). The same samples and gains as one call per frame; gains[i]
        and bandReductions[i] (either may be null) receive frame i's FrameGain.
        The stages run over up to kBlockStep frames one after the other, so
        the detector, the dB conversions, the windows and the output work on
        many frames at once. */
    void processBlock (float* const* data, int channels, int numFrames, const Params& params, float* gains,
                       float* bandReductions) noexcept;

    /** Frames processBlock() works through at a time. */
    static constexpr int kBlockStep = 128;

    /** The reduction in dB reported for a wideband gain: 0 for unity, 100 for
        1e-5 (-100 dB) or less, at most 100. It falls as the gain rises (to within
        a float step of the logarithm), so the largest reduction over frames is
        the reduction of their smallest gain. */
    static float reductionOfGain (float gain) noexcept;

    /** The delay in samples of the current configuration. */
    int latency() const noexcept;

    /** The delay in samples an engine prepared for sampleRate and configured with
        mode and truePeak would have, without preparing one. */
    static int latencyFor (int mode, bool truePeak, double sampleRate) noexcept;

    /** True when no follower holds any reduction: nothing is left to release, and
        until something needs reducing processBlock() passes the delayed input
        through without running the followers or the windows. */
    bool isAtRest() const noexcept;

    int getMode() const noexcept { return mode; }
    bool isTruePeakOn() const noexcept { return truePeakOn; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getLookLong() const noexcept { return lookLong; }
    int getLookShort() const noexcept { return lookShort; }
    int getLowFirTaps() const noexcept { return lowFir[0].getNumTaps(); }
    int getMidFirTaps() const noexcept { return midFir[0].getNumTaps(); }
    int getQuietLimit() const noexcept { return quietLimit; }

    /** True in multiband when the band split's filters and delays hold nothing
        but zeros: then processBlock() passes a step of digital silence through
        the split by moving its positions alone. */
    bool isSplitSilent() const noexcept { return mode == 2 && splitSilence >= splitMemory; }

private:
    struct BandFollower
    {
        float fast = 0.0f;
        float slow = 0.0f;
    };

    template <int Mode, bool TruePeakDetection>
    FrameGain processFrame (float* frame, int channels, const Params& params) noexcept;

    float bandStage (float* frame, int channels, const Params& params) noexcept;

    /** The band stage over n frames: the samples in place, each frame's band
        reduction (what bandStage() returns) in bandMax. */
    void bandStep (float* const* data, int channels, int n, const Params& params, float* bandMax) noexcept;

    /** bandStep() on n frames of zeros where isSplitSilent() holds and every band
        follower is at 0: the same results, without running the split. */
    void silentBandStep (float* const* data, int channels, int n, const Params& params, float* bandMax) noexcept;

    /** The band windows over n frames of band gains in place (`unity`: a band's
        gains are all exactly 1), and each frame's band reduction into bandMax. */
    void bandWindows (float (&bandGains)[3][kBlockStep], const std::array<bool, 3>& unity, int n, float* bandMax) noexcept;

    void splitFrame (const float* frame, int channels, std::array<float, 2>& low, std::array<float, 2>& mid,
                     std::array<float, 2>& high, std::array<float, 2>& full) noexcept;

    static std::array<float, 3> bandGainsFor (float peak, float low, float mid, float high, const Params& params) noexcept;

    template <int Mode, bool TruePeakDetection>
    void processStep (float* const* data, int channels, int n, const Params& params, float* gains) noexcept;

    double sampleRate = 0.0;
    int lookLong = 8;
    int lookShort = 4;
    int mode = 0;
    bool truePeakOn = false;
    int bandQuietCount = 0;
    int quietLimit = 0;
    /** Frames of exact zeros (with splitChannels channels) that have gone through
        the band split since anything else, counted up to splitMemory, the frames
        after which its filters and delays hold nothing older. */
    int splitSilence = 0;
    int splitMemory = 0;
    int splitChannels = 0;
    /** The wideband gain computer's state: the fast and slow reduction
        followers, the limiting density, the held reduction (dB), and the
        count of quiet frames. */
    struct Wideband
    {
        float fast = 0.0f;
        float slow = 0.0f;
        float density = 0.0f;
        float hold = 0.0f;
        int quietCount = 0;
        int sinceSettled = 0; // frames since the states last settled (see followSteps())
    };

    /** Frames between two settlings of the wideband states. */
    static constexpr int kSettlePeriod = 32;

    /** The reduction in dB a frame's peak asks for (0 at or under the ceiling). */
    static float overshootOf (float peak, const Params& params) noexcept;

    /** The same for n peaks, with log2Float(): within a few float steps of it. */
    static void overshootsOf (const float* peaks, float* overshoots, int n, const Params& params) noexcept;

    /** The quiet count of one frame's peak, and the decay of every follower once
        the peak has stayed under 3 % of the ceiling for `quietLimit` frames. */
    static void quietStep (Wideband& state, float peak, const Params& params, int quietLimit) noexcept;

    /** The wideband gain computer over n frames after their quiet steps: takes
        each frame's overshoot and leaves its new fast reduction in reductions[i].
        followRun() picks the build for the CPU (see LimiterEngine.cpp). */
    template <int Mode>
    static void followRun (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept;

    template <int Mode, bool Fused>
    static void followSteps (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept;

    template <int Mode>
    static void followRunFused (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept;

    template <int Mode>
    static void followRunBaseline (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept;

    template <int Mode>
    static void followRunWide (Wideband& state, const float* overshoots, float* reductions, int n, const Params& params) noexcept;

    /** Whether every follower of the wideband stage is at 0. A frame with nothing
        to reduce (peak at most the ceiling, or bypass) then leaves them exactly at
        0: the density gains nothing, the hold and the floor are 0, the fast state
        releases from 0 to 0 and the slow one follows it; the quiet decay scales 0. */
    static bool atRest (const Wideband& state) noexcept
    {
        return state.fast == 0.0f && state.slow == 0.0f && state.density == 0.0f && state.hold == 0.0f;
    }

    /** Whether every band follower is at 0. */
    static bool atRest (const std::array<BandFollower, 3>& followers) noexcept
    {
        return std::all_of (followers.begin(), followers.end(), [] (const BandFollower& f) { return f.fast == 0.0f && f.slow == 0.0f; });
    }

    Wideband wide;
    std::array<BandFollower, 3> bands {};
    LookaheadMin mainLook;
    std::array<LookaheadMin, 3> bandLook;
    std::array<Delay, 2> mainDelay;
    std::array<std::array<Delay, 2>, 3> bandDelay;
    std::array<Delay, 2> tpDelay;
    std::array<Delay, 2> splitDelay;
    std::array<Delay, 2> lowAlignDelay;
    std::array<Delay, 2> residualDelay;
    std::array<TruePeak, 2> detector {};
    std::array<Fir, 2> lowFir;
    std::array<Fir, 2> midFir;
};

} // namespace qx
