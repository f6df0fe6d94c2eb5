/*
 * Synthesises a stereo music programme of drums, bass and chords for a given rate and length. One
 * loop of four bars, 8 s long, is mixed event by event into a buffer, with tails that pass its end
 * wrapping to its start. That loop is then copied until the requested length is filled, the edges
 * are faded and the whole is scaled to its peak level. The noisy instruments share one seeded
 * generator, so the order in which events are rendered is part of the result.
 */
#include "DemoProgramme.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace qx::cli
{

namespace
{
constexpr double kTwoPi = 6.283185307179586;
constexpr double kBeatSeconds = 0.5; // 120 BPM
constexpr double kBarSeconds = 4 * kBeatSeconds;
constexpr int kLoopBars = 4;
constexpr double kPeakDb = -1.0;

/** Our own noise source, so the programme is the same on every platform. */
class Noise
{
public:
    // The seed must not be zero: shifts and exclusive-ors keep a zero state at zero, and next()
    // would then return a constant -1.
    explicit Noise (std::uint32_t seed) : state (seed) {}

    float next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float> (state) * (2.0f / 4294967296.0f) - 1.0f;
    }

private:
    std::uint32_t state;
};

/** Renders the programme event by event into a stereo buffer. */
class Synth
{
public:
    // frameAt reads sampleRate while out is being sized, so sampleRate must stay declared before
    // out. The clear is needed because the buffer's constructor leaves its samples unset and
    // events only add to them.
    explicit Synth (double rate) : sampleRate (rate), out (2, frameAt (kLoopBars * kBarSeconds)) { out.clear(); }

    /** The loop repeated to `frames`, with short fades at both ends, peaking at kPeakDb. */
    juce::AudioBuffer<float> render (int frames)
    {
        renderLoop();

        juce::AudioBuffer<float> programme (2, frames);
        // The last copy is cut to what remains: 20 s at 48 kHz takes two full loops of 384000
        // frames and then 192000 frames of a third.
        for (int start = 0; start < frames; start += out.getNumSamples())
            for (int c = 0; c < 2; ++c)
                programme.copyFrom (c, start, out, c, 0, std::min (out.getNumSamples(), frames - start));

        // Fading comes first, so the peak that normalise measures is that of the finished audio,
        // even if the loudest sample lay inside a fade.
        fadeEdges (programme);
        normalise (programme);
        return programme;
    }

private:
    static constexpr std::array<double, 4> kBassRoots { 55.0, 43.654, 65.406, 48.999 }; // A1 F1 C2 G1
    static constexpr std::array<std::array<double, 3>, 4> kChords { { { 220.0, 261.63, 329.63 },    // A minor
                                                                      { 174.61, 220.0, 261.63 },    // F major
                                                                      { 261.63, 329.63, 392.0 },    // C major
                                                                      { 196.0, 246.94, 293.66 } } }; // G major

    double sampleRate;
    juce::AudioBuffer<float> out; // one seamless loop of kLoopBars bars
    // Kicks, snares and hats draw from this in turn, so adding, dropping or reordering one changes
    // the noise of those after it.
    Noise noise { 0x51ED2701u };

    /** Four bars; events that ring past the end wrap round to the start, so the loop
        repeats without a seam and every 8 s of the programme measures the same. */
    void renderLoop()
    {
        for (int bar = 0; bar < kLoopBars; ++bar)
        {
            const double t0 = bar * kBarSeconds;
            const int chord = bar % 4;
            const bool fillBar = bar % 4 == 3;

            pad (t0, chord);

            for (int beat = 0; beat < 4; ++beat)
            {
                const double tb = t0 + beat * kBeatSeconds;
                if (beat == 0 || beat == 2)
                    kick (tb, 1.0f);
                if (beat == 1 || (beat == 3 && ! fillBar))
                    snare (tb, 1.0f);

                for (int eighth = 0; eighth < 2; ++eighth)
                {
                    const double te = tb + eighth * kBeatSeconds * 0.5;
                    const bool open = beat == 3 && eighth == 1;
                    // On-beat hats lean left and off-beat ones right; a pan of -0.3 gives gains of
                    // 1.3 and 0.7.
                    hat (te, eighth == 1 ? 0.22f : 0.15f, open ? 0.12 : 0.025, (beat * 2 + eighth) % 2 == 0 ? -0.3f : 0.3f);
                    // The bass leaps an octave on the second eighth of beats 1 and 3, counted from
                    // zero: 55 Hz becomes 110 Hz in the first bar.
                    bassNote (te, kBassRoots[static_cast<size_t> (chord)] * (eighth == 1 && beat % 2 == 1 ? 2.0 : 1.0));
                }
            }

            if (fillBar)
            {
                // The fill takes the place of the last beat's single snare: four hits an eighth of
                // a second apart, rising from 0.55 to 1.0, with this kick under the third.
                kick (t0 + 3.5 * kBeatSeconds, 0.8f);
                for (int i = 0; i < 4; ++i)
                    snare (t0 + (3.0 + 0.25 * i) * kBeatSeconds, 0.55f + 0.15f * static_cast<float> (i));
            }
        }
    }

    int frameAt (double seconds) const { return static_cast<int> (std::lround (seconds * sampleRate)); }

    /** Calls fn (i, tau) for the frames of an event at `start` lasting `seconds`, i
        wrapping round the loop. */
    template <typename Fn>
    void event (double start, double seconds, Fn&& fn)
    {
        // The start must not be negative, or the remainder below would give a negative index. At
        // 48 kHz the last bar's pad begins at frame 288000 and runs for 115200, so its final 19200
        // frames land at the start of the loop.
        const int first = frameAt (start);
        const int length = frameAt (seconds);
        for (int k = 0; k < length; ++k)
            fn ((first + k) % out.getNumSamples(), k / sampleRate);
    }

    void add (int i, float left, float right)
    {
        out.addSample (0, i, left);
        out.addSample (1, i, right);
    }

    void kick (double start, float level)
    {
        double phase = 0.0;
        event (start, 0.45, [&] (int i, double tau)
        {
            const double freq = 45.0 + 110.0 * std::exp (-tau / 0.03);
            // The pitch falls from 155 Hz towards 45 Hz, so the phase is summed frame by frame;
            // multiplying the current frequency by tau would not follow the sweep.
            phase += kTwoPi * freq / sampleRate;
            const double body = std::sin (phase) * std::exp (-tau / 0.16);
            const double click = noise.next() * std::exp (-tau / 0.0015) * 0.35;
            const auto x = static_cast<float> (level * 0.95 * (body + click));
            add (i, x, x);
        });
    }

    void snare (double start, float level)
    {
        float prevL = 0.0f, prevR = 0.0f;
        event (start, 0.3, [&] (int i, double tau)
        {
            const double tone = 0.35 * std::sin (kTwoPi * 185.0 * tau) * std::exp (-tau / 0.05);
            const double env = 0.55 * std::exp (-tau / 0.08);
            const float nl = noise.next(), nr = noise.next();
            // Subtracting 0.6 of the previous draw thins the low end of the noise: gain is 0.4 at
            // zero frequency and 1.6 at the highest. Each side has its own noise, while the tone
            // is common to both.
            const auto l = static_cast<float> (level * (tone + env * (nl - 0.6f * prevL)));
            const auto r = static_cast<float> (level * (tone + env * (nr - 0.6f * prevR)));
            prevL = nl;
            prevR = nr;
            add (i, l, r);
        });
    }

    void hat (double start, float level, double decaySeconds, float pan)
    {
        float a = 0.0f, b = 0.0f;
        // Six decay times bring the envelope down to about 0.25%, so the cut at the end makes no
        // click. A closed hat lasts 0.15 s, the open one 0.72 s.
        event (start, decaySeconds * 6.0, [&] (int i, double tau)
        {
            // Second difference of white noise: a bright, hiss-like band.
            const float n = noise.next();
            const float x = n - 2.0f * a + b;
            b = a;
            a = n;
            const auto y = static_cast<float> (0.25 * level * x * std::exp (-tau / decaySeconds));
            add (i, y * (1.0f - pan), y * (1.0f + pan));
        });
    }

    void bassNote (double start, double freq)
    {
        // A note lasts just one eighth, 0.25 s, and its release reaches zero as the next note
        // starts.
        const double length = kBeatSeconds * 0.5;
        event (start, length, [&] (int i, double tau)
        {
            const double attack = std::min (1.0, tau / 0.004);
            const double release = std::min (1.0, (length - tau) / 0.015);
            const double env = attack * release * (0.6 + 0.4 * std::exp (-tau / 0.08));
            const double ph = kTwoPi * freq * tau;
            const auto x = static_cast<float> (0.3 * env * (std::sin (ph) + 0.35 * std::sin (2.0 * ph) + 0.12 * std::sin (3.0 * ph)));
            add (i, x, x);
        });
    }

    void pad (double start, int chord)
    {
        // Each bar's chord swells in and overlaps the next one's by 0.4 s.
        const double length = kBarSeconds + 0.4;
        event (start, length, [&] (int i, double tau)
        {
            // The linear ramps of neighbouring bars sum to one across their 0.4 s overlap,
            // including where the last bar wraps onto the first.
            const double env = std::min (1.0, tau / 0.4) * std::min (1.0, (length - tau) / 0.4);
            // The partials and tremolo run on loop time rather than on time since the chord began.
            // The tremolo completes whole cycles in 8 s, so a wrapped tail meets the first bar in
            // step.
            const double t = start + tau;
            const double tremolo = 1.0 + 0.1 * std::sin (kTwoPi * 0.25 * t); // two cycles per four bars
            double l = 0.0, r = 0.0;
            for (const double f : kChords[static_cast<size_t> (chord)])
            {
                // A soft saw of three partials, detuned by 4 cents between the sides.
                for (int k = 1; k <= 3; ++k)
                {
                    l += std::sin (kTwoPi * f * 1.0023 * k * t) / k;
                    r += std::sin (kTwoPi * f * 0.9977 * k * t + 0.7) / k;
                }
            }
            const double g = 0.04 * env * tremolo;
            add (i, static_cast<float> (g * l), static_cast<float> (g * r));
        });
    }

    void fadeEdges (juce::AudioBuffer<float>& b) const
    {
        const int n = b.getNumSamples();
        // The limits keep both ramps inside a very short programme; under 60 ms they overlap and
        // their gains multiply.
        const int in = std::min (n, frameAt (0.01));
        const int outLength = std::min (n, frameAt (0.05));
        for (int c = 0; c < 2; ++c)
        {
            b.applyGainRamp (c, 0, in, 0.0f, 1.0f);
            b.applyGainRamp (c, n - outLength, outLength, 1.0f, 0.0f);
        }
    }

    static void normalise (juce::AudioBuffer<float>& b)
    {
        const float peak = b.getMagnitude (0, b.getNumSamples());
        // One gain, about 0.891 divided by the peak, serves both channels and so keeps their
        // balance. The test avoids dividing by zero when the buffer is silent or empty.
        if (peak > 0.0f)
            b.applyGain (std::pow (10.0f, static_cast<float> (kPeakDb) / 20.0f) / peak);
    }
};
} // namespace

juce::AudioBuffer<float> makeDemoProgramme (double sampleRate, double seconds)
{
    const int frames = static_cast<int> (std::lround (seconds * sampleRate));
    // A new Synth for each call starts with an empty loop and the same seed, so equal arguments
    // give the same programme.
    return Synth (sampleRate).render (frames);
}

} // namespace qx::cli
