// A block-based LV2 host for comparing the CPU cost of limiters, driven by bench/peers.sh.
//
//   peer_bench gen OUT.wav [SECONDS [PEAK_DB]]
//       writes the deterministic test programme: 48 kHz stereo 32-bit float, bass,
//       chords, drums and noise, its sample peak at PEAK_DB dBFS (default +5)
//   peer_bench scale IN.wav OUT.wav PEAK_DB
//       writes IN as 32-bit float with its sample peak moved to PEAK_DB dBFS
//   peer_bench run --uri URI [--bundle DIR] [--block N] [--port SYMBOL=VALUE]...
//                  [--param ID=VALUE]... [--true-peak] [--out OUT.wav] IN.wav
//       renders IN through one plug-in in blocks of N frames (default 512) and prints
//       one line of key=value figures; only the run loop is timed
//   peer_bench measure [--true-peak] [--ref IN.wav] FILE.wav
//       prints the same figures for a file rendered elsewhere (no timing)
//
// The host offers urid:map/unmap, options (block lengths, sample rate) and
// boundedBlockLength, which is what JUCE's LV2 wrapper needs. Control ports are set by
// symbol; patch parameters (JUCE's) are set with patch:Set messages on the control atom
// input before a warm-up block, so a reconfiguration they cause is not timed. The run
// thread flushes denormals, as a DAW's process thread does.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/urid/urid.h>

#if defined(__SSE__)
    #include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

// Smallest buffer, in bytes, given to an atom port; instantiate() raises it when the port declares
// a larger minimumSize. It also bounds how many --param messages fit into the first block, because
// writeInputSequences() throws once the buffer is full.
constexpr std::size_t kMinimumAtomCapacity = 16384;

//==============================================================================
// Audio files: just enough WAV for the programme and what the renderers write back.

struct Audio
{
    double sampleRate = 48000.0;
    // One vector per channel, not interleaved. The channels must have equal lengths: frames()
    // looks at the first one alone, and writeWav() indexes the others up to that count.
    std::vector<std::vector<float>> channels;

    std::size_t frames() const noexcept { return channels.empty() ? 0 : channels[0].size(); }
};

// Builds the value from the highest byte down, so the result does not depend on the machine's byte
// order. The bytes 44 AC (hex) read with bytes = 2 give 0xAC44, which is 44100. The caller must
// make sure that many bytes can be read at p, and 4 is the most that fits the result.
std::uint32_t readLe (const unsigned char* p, int bytes) noexcept
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Reads the whole file into memory, walks its chunks to find the format and the samples, and
// converts to float after the walk, so a data chunk may come before its fmt chunk. If a chunk type
// occurs twice, the later one wins. Throws runtime_error on a file it cannot open or decode.
Audio readWav (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        throw std::runtime_error ("cannot open " + path);
    const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

    // The size test has to come first: it guarantees the 12 bytes that the two comparisons read.
    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error (path + " is not a WAV file");

    int format = 0, numChannels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;

    // The condition guarantees a complete 8-byte chunk header. A chunk whose declared size runs
    // past the end of the file moves pos beyond it and so ends the walk.
    for (std::size_t pos = 12; pos + 8 <= bytes.size();)
    {
        const auto* chunk = bytes.data() + pos;
        const std::size_t size = readLe (chunk + 4, 4);
        // The part of the chunk body that is really in the file. A data chunk that declares more
        // than that is read as far as the bytes go, while pos still advances by the declared size.
        const std::size_t available = std::min (size, bytes.size() - pos - 8);

        if (std::memcmp (chunk, "fmt ", 4) == 0 && available >= 16)
        {
            format = static_cast<int> (readLe (chunk + 8, 2));
            numChannels = static_cast<int> (readLe (chunk + 10, 2));
            rate = readLe (chunk + 12, 4);
            bits = static_cast<int> (readLe (chunk + 22, 2));
            // In the extensible format the real sample type sits at offset 24 of the chunk body,
            // hence at least 26 bytes for its two, and chunk + 32 once the 8 header bytes are
            // added. After this the format is 1 or 3, as in a plain header, for the types accepted
            // below.
            if (format == 0xfffe && available >= 26)
                format = static_cast<int> (readLe (chunk + 32, 2)); // the sub-format's first word
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            data = chunk + 8;
            dataSize = available;
        }
        // Chunks are padded to an even length and the padding is not part of the declared size: a
        // 5-byte body advances pos by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }

    const bool isFloat = format == 3 && bits == 32;
    const bool isPcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    // A file without a fmt chunk leaves format, channels and rate at 0 and is turned away here,
    // which also keeps the division for the frame count from dividing by zero.
    if (data == nullptr || numChannels < 1 || rate == 0 || ! (isFloat || isPcm))
        throw std::runtime_error (path + ": only 16/24/32-bit PCM and 32-bit float WAV are read here");

    const auto bytesPerSample = static_cast<std::size_t> (bits / 8);
    const auto numCh = static_cast<std::size_t> (numChannels);
    // Whole frames only: 10 bytes of 16-bit stereo make 2 frames, and the 2 bytes left over are
    // ignored.
    const std::size_t frames = dataSize / (bytesPerSample * numCh);

    Audio audio;
    audio.sampleRate = rate;
    audio.channels.assign (numCh, std::vector<float> (frames));
    for (std::size_t i = 0; i < frames; ++i)
    {
        for (std::size_t c = 0; c < numCh; ++c)
        {
            const auto* p = data + (i * numCh + c) * bytesPerSample;
            float v = 0.0f;
            if (isFloat)
            {
                const auto word = readLe (p, 4);
                // Copies the bit pattern, not the numeric value, of the assembled word into the
                // float.
                std::memcpy (&v, &word, sizeof (v));
            }
            else
            {
                // Shifting the sample to the top of the word puts its sign bit in bit 31, so one
                // divisor serves the three depths. The 16-bit value 0x4000 is shifted by 16 to
                // 0x40000000, and divided by 2^31 that is 0.5.
                const auto shift = 32 - bits;
                const auto word = static_cast<std::int32_t> (readLe (p, bits / 8) << shift);
                v = static_cast<float> (static_cast<double> (word) / 2147483648.0);
            }
            audio.channels[c][i] = v;
        }
    }
    return audio;
}

void writeWav (const std::string& path, const Audio& audio)
{
    const auto numCh = static_cast<std::uint32_t> (audio.channels.size());
    const auto frames = static_cast<std::uint32_t> (audio.frames());
    const auto rate = static_cast<std::uint32_t> (audio.sampleRate);
    const std::uint32_t dataSize = frames * numCh * 4;

    std::vector<unsigned char> out;
    const auto put = [&out] (std::uint32_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.push_back (static_cast<unsigned char> ((v >> (8 * i)) & 0xff));
    };
    const auto tag = [&out] (const char* t) { out.insert (out.end(), t, t + 4); };

    tag ("RIFF");
    // The RIFF size counts everything after this field: 4 for the WAVE tag, 26 for the fmt chunk
    // with its header, 12 for fact, 8 for the data header, then the samples. One second of 48 kHz
    // stereo gives 50 + 384000 = 384050. Adding or resizing a chunk below means changing this sum.
    put (4 + 26 + 12 + 8 + dataSize, 4);
    tag ("WAVE");
    tag ("fmt ");
    // 18 bytes instead of the 16 of plain PCM: the last two hold the length of an extension,
    // written as 0 below.
    put (18, 4);
    put (3, 2); // IEEE float
    put (numCh, 2);
    put (rate, 4);
    put (rate * numCh * 4, 4);
    put (numCh * 4, 2);
    put (32, 2);
    put (0, 2);
    tag ("fact");
    put (4, 4);
    // The fact chunk, expected for formats other than PCM, holds the length in frames per channel,
    // not in samples over all channels.
    put (frames, 4);
    tag ("data");
    put (dataSize, 4);

    // Samples are appended byte by byte, so the space is reserved up front to spare repeated
    // reallocation of a large buffer.
    out.reserve (out.size() + dataSize);
    for (std::size_t i = 0; i < frames; ++i)
    {
        for (const auto& ch : audio.channels)
        {
            std::uint32_t word = 0;
            // Going through an integer word lets put() lay the float out low byte first on any
            // machine.
            std::memcpy (&word, &ch[i], sizeof (word));
            put (word, 4);
        }
    }

    std::ofstream file (path, std::ios::binary);
    file.write (reinterpret_cast<const char*> (out.data()), static_cast<std::streamsize> (out.size()));
    // One test covers both failures, since a stream that could not be opened stays in a failed
    // state through the write.
    if (! file)
        throw std::runtime_error ("cannot write " + path);
}

//==============================================================================
// The test programme: 120 bpm, Am F C G, one bar each; bass in eighths, detuned
// saw-like chords, kick, snare, hats, a noise bed; the intro bars have no drums.

Audio makeProgramme (double seconds, double peakDb)
{
    constexpr double rate = 48000.0;
    constexpr double twoPi = 2.0 * std::numbers::pi;
    constexpr double beat = 0.5;
    const auto frames = static_cast<std::size_t> (seconds * rate);

    Audio audio;
    audio.sampleRate = rate;
    audio.channels.assign (2, std::vector<float> (frames));

    // The fixed seed makes each run produce the same noise. It must not be zero, because the
    // shifts and XORs below would then keep the state at zero.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto white = [&state]
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The top 53 bits of the product, scaled by 2^-52, lie in 0 to just under 2; subtracting 1
        // gives noise from -1 to just under 1.
        return static_cast<double> ((state * 0x2545f4914f6cdd1dull) >> 11) * 0x1p-52 - 1.0;
    };
    // Note numbers follow MIDI, where 69 is 440 Hz. The first root, 33, lies 36 semitones lower:
    // 440 / 2^3 = 55 Hz.
    const auto hz = [] (double note) { return 440.0 * std::pow (2.0, (note - 69.0) / 12.0); };

    constexpr double roots[4] = { 33, 29, 36, 31 };
    constexpr double chords[4][3] = { { 57, 60, 64 }, { 53, 57, 60 }, { 55, 60, 64 }, { 55, 59, 62 } };

    // The oscillators add up a phase per sample instead of computing sin (2 pi f t), so a change
    // of pitch carries on from the current phase and does not jump.
    double bassPhase = 0.0;
    double chordPhase[3][2] = {};
    double kickPhase = 0.0;
    double bedL = 0.0, bedR = 0.0, hatPrevL = 0.0, hatPrevR = 0.0, snarePrev = 0.0;
    // Times since the last hit, in seconds. The huge start value makes each drum envelope decay to
    // zero until its first trigger sets the time to 0.
    double kickTime = 1.0e9, snareTime = 1.0e9, hatTime = 1.0e9;
    double hatLevel = 0.0;

    std::vector<double> left (frames), right (frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        // Worked example for t = 5.3 s: beat 10, eighth 21, 0.05 s into that eighth, bar 2, third
        // chord, drums on. Bars last 2 s and drums need bar 2 or later, so a programme of 4 s or
        // less has none.
        const auto beatIndex = static_cast<long> (t / beat);
        const auto eighth = static_cast<long> (t / (beat / 2));
        const double inEighth = t - static_cast<double> (eighth) * beat / 2;
        const auto bar = beatIndex / 4;
        const auto chord = static_cast<std::size_t> (bar % 4);
        const bool drums = bar >= 2;

        // bass: a saturated three-harmonic tone, retriggered every eighth
        bassPhase += twoPi * hz (roots[chord] + (eighth % 8 == 6 ? 12.0 : 0.0)) / rate;
        // Each note rises linearly from zero over 4 ms, which avoids a click at the retrigger, and
        // decays with a time constant of 180 ms. The seventh eighth of a bar plays an octave
        // higher.
        const double bassEnv = std::min (1.0, inEighth / 0.004) * std::exp (-inEighth / 0.18);
        // tanh keeps the sum of the harmonics within -1 to 1 however they line up, and adds
        // further harmonics of its own.
        const double bass = std::tanh (1.5 * (std::sin (bassPhase) + 0.5 * std::sin (2 * bassPhase) + 0.25 * std::sin (3 * bassPhase))) * bassEnv;

        // chords: six harmonics per voice, detuned between the sides, a slow swell per bar
        const double inBar = t - static_cast<double> (bar) * 4 * beat;
        // Three factors: a 30 ms fade-in at each bar, a decay from 1.0 towards 0.7, and a 5 Hz
        // tremolo of 10 percent either way.
        const double chordEnv = std::min (1.0, inBar / 0.03) * (0.7 + 0.3 * std::exp (-inBar / 0.6)) * (1.0 + 0.1 * std::sin (twoPi * 5.0 * t));
        double chordL = 0.0, chordR = 0.0;
        for (std::size_t v = 0; v < 3; ++v)
        {
            const double f = hz (chords[chord][v]);
            // The left side runs 0.1 percent flat and the right 0.1 percent sharp, so a 440 Hz
            // voice sounds at 439.56 and 440.44 Hz. The two sides drift apart in phase, which
            // gives the mix real stereo content.
            chordPhase[v][0] += twoPi * f * 0.999 / rate;
            chordPhase[v][1] += twoPi * f * 1.001 / rate;
            for (int h = 1; h <= 6; ++h)
            {
                chordL += std::sin (h * chordPhase[v][0]) / h;
                chordR += std::sin (h * chordPhase[v][1]) / h;
            }
        }

        // drums: kick on 1 and 3 (and the "and" of 4 every other bar), snare on 2 and 4,
        // hats on every eighth, accented off the beat
        if (drums && i > 0)
        {
            // Comparing the eighth of this frame with that of the frame before triggers the drums
            // once, on the first frame of each eighth. The i > 0 test above matters because i is
            // unsigned and i - 1 would wrap at zero.
            const double prevT = static_cast<double> (i - 1) / rate;
            const auto prevEighth = static_cast<long> (prevT / (beat / 2));
            if (eighth != prevEighth)
            {
                // Position in the bar, 0 to 7 in eighths. Even positions are the beats, so 0 and 4
                // are beats 1 and 3, 2 and 6 are beats 2 and 4, and 7 is the "and" of 4.
                const auto pos = eighth % 8;
                if (pos == 0 || pos == 4 || (pos == 7 && bar % 2 == 1))
                {
                    kickTime = 0.0;
                    kickPhase = 0.0;
                }
                if (pos == 2 || pos == 6)
                    snareTime = 0.0;
                hatTime = 0.0;
                hatLevel = pos % 2 == 1 ? 1.0 : 0.6;
            }
        }
        // The kick's pitch falls from 135 Hz towards 45 Hz with a time constant of 30 ms. The drum
        // times are advanced further down, after use, so the first frame of a hit sees time 0 and
        // full envelopes.
        kickPhase += twoPi * (45.0 + 90.0 * std::exp (-kickTime / 0.03)) / rate;
        const double kick = std::sin (kickPhase) * std::exp (-kickTime / 0.25) + 0.3 * white() * std::exp (-kickTime / 0.002);
        // The noise is drawn on each frame, drums or not, and all parts share one generator.
        // Adding, removing or reordering a white() call therefore changes the noise that follows
        // in every part, and the file stops matching earlier renders.
        const double snareNoise = white();
        const double snareBody = snareNoise - 0.5 * snarePrev;
        snarePrev = snareNoise;
        const double snare = (0.7 * snareBody * std::exp (-snareTime / 0.12) + 0.6 * std::sin (twoPi * 185.0 * snareTime) * std::exp (-snareTime / 0.07));
        const double nl = white(), nr = white();
        const double hatEnv = hatLevel * std::exp (-hatTime / 0.035);
        // The difference between neighbouring noise samples removes the low end and leaves a
        // bright hiss. The snare subtracts only half of the previous sample and so keeps more
        // body.
        const double hatL = (nl - hatPrevL) * hatEnv, hatR = (nr - hatPrevR) * hatEnv;
        hatPrevL = nl;
        hatPrevR = nr;
        kickTime += 1.0 / rate;
        snareTime += 1.0 / rate;
        hatTime += 1.0 / rate;

        // noise bed: low-passed white noise
        bedL += 0.05 * (white() - bedL);
        bedR += 0.05 * (white() - bedR);

        const double kickGain = drums ? 1.0 : 0.0;
        const double snareGain = drums ? 0.55 : 0.0;
        const double hatGain = drums ? 0.12 : 0.0;
        left[i] = 0.45 * bass + 0.06 * chordL * chordEnv + kickGain * kick + snareGain * snare + 0.8 * hatGain * hatL + 0.2 * bedL;
        right[i] = 0.45 * bass + 0.06 * chordR * chordEnv + kickGain * kick + snareGain * snare + hatGain * hatR + 0.2 * bedR;
    }

    double peak = 0.0;
    for (std::size_t i = 0; i < frames; ++i)
        peak = std::max ({ peak, std::abs (left[i]), std::abs (right[i]) });
    // One gain for both channels, taken from the louder peak, keeps the stereo balance. The
    // default of +5 dB puts the peak at 10^(5/20) = 1.778, above full scale, which the float file
    // can hold without clipping.
    const double gain = std::pow (10.0, peakDb / 20.0) / peak;
    for (std::size_t i = 0; i < frames; ++i)
    {
        audio.channels[0][i] = static_cast<float> (left[i] * gain);
        audio.channels[1][i] = static_cast<float> (right[i] * gain);
    }
    return audio;
}

//==============================================================================
// Figures of an output: sample peak, true peak (4x, windowed sinc), RMS.

double toDb (double gain) noexcept
{
    // Zero is answered with minus infinity directly, so a silent file prints -inf as its level.
    return gain > 0.0 ? 20.0 * std::log10 (gain) : -std::numeric_limits<double>::infinity();
}

double samplePeak (const Audio& a) noexcept
{
    double peak = 0.0;
    for (const auto& ch : a.channels)
        for (const float s : ch)
            peak = std::max (peak, static_cast<double> (std::abs (s)));
    return peak;
}

double rms (const Audio& a) noexcept
{
    double sum = 0.0;
    for (const auto& ch : a.channels)
        for (const float s : ch)
            sum += static_cast<double> (s) * s;
    // The mean runs over the samples of all channels together, not per channel. An empty file
    // returns 0 rather than dividing 0 by 0.
    const auto n = static_cast<double> (a.frames() * a.channels.size());
    return n > 0 ? std::sqrt (sum / n) : 0.0;
}

/** True peak as loudness meters report it: 4x oversampling through a 49-tap
    Hann-windowed sinc (the interpolator of the common BS.1770 meters), so its short
    filter tames content near Nyquist as theirs does. */
double truePeak (const Audio& a)
{
    constexpr int kTaps = 49, kFactor = 4;
    double h[kTaps] {};
    for (int j = 0; j < kTaps; ++j)
    {
        // Distance from the centre tap, 24, counted in upsampled steps. The sinc crosses zero at
        // every fourth step, so phase 0 passes an original sample through almost unchanged and
        // phases 1 to 3 fill in the points between.
        const double m = static_cast<double> (j) - (kTaps - 1) / 2.0;
        const double x = m * std::numbers::pi / kFactor;
        // At the centre x is 0 and sin (x) / x would be 0 / 0, so its limit of 1 is used.
        const double sinc = std::abs (m) > 1.0e-9 ? std::sin (x) / x : 1.0;
        h[j] = sinc * 0.5 * (1.0 - std::cos (2.0 * std::numbers::pi * j / (kTaps - 1)));
    }

    // Starting from the sample peak means the result cannot fall below it, and a channel of 12
    // frames or fewer, too short for the filter loop to run, still gets a value.
    double peak = samplePeak (a);
    for (const auto& ch : a.channels)
    {
        const auto n = static_cast<long> (ch.size());
        // upsampled output k = 4 i + p sums h[j] x[(k - j) / 4] over the j with k - j on a sample
        for (long i = kTaps / kFactor; i < n; ++i)
        {
            for (int p = 0; p < kFactor; ++p)
            {
                double y = 0.0;
                // Every fourth tap meets an original sample; the others would multiply inserted
                // zeros and are skipped. Phase 0 uses taps 0 to 48 and reads x[i] back to x[i -
                // 12], which is why i starts at 12.
                for (int j = p; j < kTaps; j += kFactor)
                    y += h[j] * ch[static_cast<std::size_t> (i - (j - p) / kFactor)];
                peak = std::max (peak, std::abs (y));
            }
        }
    }
    return peak;
}

// Writes key=value pairs with a leading space and no newline, so the caller can put its own fields
// in front and end the line. rms_drop_db is positive when the output is quieter than the input,
// and is left out when there is no input to compare.
void printFigures (const Audio& out, const Audio* in, bool withTruePeak)
{
    std::printf (" sample_peak_db=%.3f", toDb (samplePeak (out)));
    if (withTruePeak)
        std::printf (" true_peak_db=%.3f", toDb (truePeak (out)));
    if (in != nullptr)
        std::printf (" rms_drop_db=%.3f", toDb (rms (*in)) - toDb (rms (out)));
}

//==============================================================================
// The host.

/** urid:map and urid:unmap over one table; JUCE maps from its own threads too. */
class UridTable
{
public:
    LV2_URID map (const char* uri)
    {
        const std::scoped_lock lock (mutex);
        // Ids start at 1 because LV2 reserves 0 for "no URID". The id is the position in uris plus
        // one, so both containers must grow together under the lock. A URI seen before keeps its
        // entry, and the new id computed here is dropped.
        const auto [it, inserted] = ids.try_emplace (uri, static_cast<LV2_URID> (uris.size() + 1));
        if (inserted)
            uris.emplace_back (uri);
        return it->second;
    }

    const char* unmap (LV2_URID id)
    {
        const std::scoped_lock lock (mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }

private:
    std::mutex mutex;
    // A deque leaves existing strings in place when it grows, so pointers handed out by unmap()
    // stay valid. In a vector, reallocation could move the strings and break those pointers.
    std::deque<std::string> uris;
    std::unordered_map<std::string, LV2_URID> ids;
};

struct NodeDeleter
{
    void operator() (LilvNode* n) const noexcept { lilv_node_free (n); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

struct NodesDeleter
{
    // Collections of nodes have their own free function; the deleter for single nodes must not be
    // used on them.
    void operator() (LilvNodes* n) const noexcept { lilv_nodes_free (n); }
};
using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

struct RunOptions
{
    std::string uri, bundle, input, output;
    int blockSize = 512;
    std::vector<std::pair<std::string, float>> ports, params;
    bool truePeak = false;
};

// Use in this order: construct, which finds the plug-in; instantiate() once, since it appends to
// the port and feature lists; then for each block fill input(), call runBlock() and read output().
// Failures are thrown as exceptions with a message for the command line.
class Host
{
public:
    explicit Host (const RunOptions& o) : options (o)
    {
        if (world == nullptr)
            throw std::runtime_error ("lilv could not create a world");

        if (! o.bundle.empty())
        {
            // Only the bundle asked for, so another installed copy cannot stand in for it.
            const auto dir = o.bundle.ends_with ('/') ? o.bundle : o.bundle + '/';
            // lilv expects a bundle URI to end with a slash, hence the one added to the directory
            // above.
            const Node b (lilv_new_file_uri (world, nullptr, dir.c_str()));
            lilv_world_load_bundle (world, b.get());
        }
        else
        {
            lilv_world_load_all (world);
        }

        const auto uriNode = this->uri (o.uri.c_str());
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode.get());
        if (plugin == nullptr)
            throw std::runtime_error ("no LV2 plug-in <" + o.uri + ">" + (o.bundle.empty() ? " on the LV2 path" : " in " + o.bundle));
    }

    // The world goes last because the plug-in description belongs to it. The members are destroyed
    // after this body, so the port buffers, the URID table and the features still exist while the
    // plug-in cleans up. instance is null if instantiate() was not called or threw before creating
    // it.
    ~Host()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate (instance);
            lilv_instance_free (instance);
        }
        lilv_world_free (world);
    }

    // The feature structures and options hold addresses of this object's own members, and the
    // plug-in holds addresses of its buffers. A copy would point into the first host and free the
    // same instance twice.
    Host (const Host&) = delete;
    Host& operator= (const Host&) = delete;

    std::string name() const
    {
        const Node n (lilv_plugin_get_name (plugin));
        return n != nullptr ? lilv_node_as_string (n.get()) : options.uri;
    }

    void instantiate (double sampleRate)
    {
        // C callbacks cannot capture, so the table travels as the handle and the lambda casts it
        // back.
        mapFeature = { &urids, [] (LV2_URID_Map_Handle h, const char* u) { return static_cast<UridTable*> (h)->map (u); } };
        unmapFeature = { &urids, [] (LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridTable*> (h)->unmap (id); } };
        // The options pass pointers to these members rather than values, so they must be set
        // before the plug-in is created and live as long as it does. minBlock stays 1 because the
        // last block of a file can be shorter than the rest.
        maxBlock = nominalBlock = options.blockSize;
        rateOption = static_cast<float> (sampleRate);

        const auto atomInt = urids.map (LV2_ATOM__Int);
        const auto option = [&] (const char* key, LV2_URID type, const void* value, std::uint32_t size)
        { return LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map (key), size, type, value }; };
        lv2Options = {
            option (LV2_BUF_SIZE__maxBlockLength, atomInt, &maxBlock, sizeof (maxBlock)),
            option (LV2_BUF_SIZE__minBlockLength, atomInt, &minBlock, sizeof (minBlock)),
            option (LV2_BUF_SIZE__nominalBlockLength, atomInt, &nominalBlock, sizeof (nominalBlock)),
            option (LV2_PARAMETERS__sampleRate, urids.map (LV2_ATOM__Float), &rateOption, sizeof (rateOption)),
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        featureStorage = {
            { LV2_URID__map, &mapFeature },
            { LV2_URID__unmap, &unmapFeature },
            { LV2_OPTIONS__options, lv2Options.data() },
            { LV2_BUF_SIZE__boundedBlockLength, nullptr },
        };
        // Pointers are taken after featureStorage is complete; adding an element later could move
        // the array and leave them dangling. The null pointer below ends the list, as LV2
        // requires.
        for (const auto& f : featureStorage)
            features.push_back (&f);
        features.push_back (nullptr);

        atomChunk = urids.map (LV2_ATOM__Chunk);
        const auto numPorts = lilv_plugin_get_num_ports (plugin);
        ports.resize (numPorts);

        // NaN marks a port without a default, and such a control starts at 0 below.
        std::vector<float> defaults (numPorts, std::numeric_limits<float>::quiet_NaN());
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());

        const auto inputClass = uri (LV2_CORE__InputPort), outputClass = uri (LV2_CORE__OutputPort);
        const auto audioClass = uri (LV2_CORE__AudioPort), controlClass = uri (LV2_CORE__ControlPort);
        const auto atomClass = uri (LV2_ATOM__AtomPort), optional = uri (LV2_CORE__connectionOptional);
        const auto minimumSize = uri (LV2_RESIZE_PORT__minimumSize), patchMessage = uri (LV2_PATCH__Message);

        for (std::uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            auto& p = ports[i];
            const bool isInput = lilv_port_is_a (plugin, port, inputClass.get());
            const bool isOutput = lilv_port_is_a (plugin, port, outputClass.get());

            if (lilv_port_is_a (plugin, port, audioClass.get()) && (isInput || isOutput))
            {
                p.kind = isInput ? Kind::audioIn : Kind::audioOut;
                // The buffer holds exactly one block, so runBlock() must not be called with more
                // frames than options.blockSize.
                p.audio.assign (static_cast<std::size_t> (options.blockSize), 0.0f);
                (isInput ? audioIns : audioOuts).push_back (i);
            }
            else if (lilv_port_is_a (plugin, port, controlClass.get()) && (isInput || isOutput))
            {
                p.kind = Kind::control;
                p.control = std::isnan (defaults[i]) ? 0.0f : defaults[i];
            }
            else if (lilv_port_is_a (plugin, port, atomClass.get()) && (isInput || isOutput))
            {
                p.kind = isInput ? Kind::atomIn : Kind::atomOut;
                std::size_t capacity = kMinimumAtomCapacity;
                // The inner max turns a negative size into 0 before the cast, which would
                // otherwise make it enormous.
                if (const Node size (lilv_port_get (plugin, port, minimumSize.get())); size != nullptr && lilv_node_is_int (size.get()))
                    capacity = std::max (capacity, static_cast<std::size_t> (std::max (0, lilv_node_as_int (size.get()))));
                // Rounds the byte count up to whole 8-byte words: 16384 bytes make 2048 words, and
                // a minimumSize of 20001 makes 2501 words, or 20008 bytes.
                p.atom.assign ((capacity + sizeof (std::uint64_t) - 1) / sizeof (std::uint64_t), 0);
                if (isInput && lilv_port_supports_event (plugin, port, patchMessage.get()))
                    patchPort = static_cast<int> (i);
            }
            else if (! lilv_port_has_property (plugin, port, optional.get()))
            {
                throw std::runtime_error ("port " + std::to_string (i) + " of <" + options.uri + "> is of a kind this host does not support");
            }
        }

        // Sidechain inputs count too, so a plug-in with a third audio input is refused.
        if (audioIns.size() != 2 || audioOuts.size() != 2)
            throw std::runtime_error ("<" + options.uri + "> is not a stereo effect (" + std::to_string (audioIns.size()) + " in, "
                                      + std::to_string (audioOuts.size()) + " out)");

        // Designated inputs: enabled, not freewheeling; then the settings asked for.
        for (const auto& [designation, value] : { std::pair { LV2_CORE__enabled, 1.0f }, std::pair { LV2_CORE__freeWheeling, 0.0f } })
        {
            const auto what = uri (designation);
            // A plug-in without such a port is simply left alone. These values come after the
            // defaults and before the --port settings, so a setting given by the user has the last
            // word.
            if (const auto* port = lilv_plugin_get_port_by_designation (plugin, inputClass.get(), what.get()))
                ports[lilv_port_get_index (plugin, port)].control = value;
        }

        for (const auto& [symbol, value] : options.ports)
        {
            const auto sym = Node (lilv_new_string (world, symbol.c_str()));
            const auto* port = lilv_plugin_get_port_by_symbol (plugin, sym.get());
            // Outputs are refused as well as unknown symbols, because a value stored in an output
            // port would be no setting at all.
            if (port == nullptr || ! lilv_port_is_a (plugin, port, controlClass.get()) || ! lilv_port_is_a (plugin, port, inputClass.get()))
                throw std::runtime_error ("<" + options.uri + "> has no control input '" + symbol + "'");
            ports[lilv_port_get_index (plugin, port)].control = value;
        }

        if (! options.params.empty())
        {
            if (patchPort < 0)
                throw std::runtime_error ("<" + options.uri + "> takes no patch messages");
            const auto writable = uri (LV2_PATCH__writable);
            const Nodes declared (lilv_plugin_get_value (plugin, writable.get()));
            for (const auto& [id, value] : options.params)
            {
                // The full parameter URI is taken to be the plug-in's URI, a colon and the ID, the
                // form JUCE uses. Checking it against the declared writable parameters turns a
                // mistyped ID into an error instead of a run with the wrong settings.
                const auto full = options.uri + ":" + id;
                const auto node = uri (full.c_str());
                if (declared == nullptr || ! lilv_nodes_contains (declared.get(), node.get()))
                    throw std::runtime_error ("<" + options.uri + "> declares no writable parameter '" + id + "'");
                pending.emplace_back (urids.map (full.c_str()), value);
            }
        }

        instance = lilv_plugin_instantiate (plugin, sampleRate, features.data());
        if (instance == nullptr)
            throw std::runtime_error ("<" + options.uri + "> refused to instantiate");

        for (std::uint32_t i = 0; i < numPorts; ++i)
        {
            auto& p = ports[i];
            void* data = nullptr;
            switch (p.kind)
            {
                case Kind::audioIn:
                case Kind::audioOut: data = p.audio.data(); break;
                case Kind::control: data = &p.control; break;
                case Kind::atomIn:
                case Kind::atomOut: data = p.atom.data(); break;
                case Kind::none: break;
            }
            // The plug-in keeps these raw addresses, so neither ports nor its buffers may be
            // resized from here on. An optional port of an unsupported kind is connected to null.
            lilv_instance_connect_port (instance, i, data);
        }

        // Gives the atom inputs valid contents before activation. pending is not cleared here; the
        // first runBlock() rewrites the same buffers from the start, so each message is still
        // delivered once.
        writeInputSequences();
        lilv_instance_activate (instance);
    }

    /** Runs one block from what the audio inputs hold. Patch messages go with the first. */
    void runBlock (std::uint32_t frames)
    {
        writeInputSequences();
        // Cleared after the messages are written, so later blocks carry empty sequences.
        pending.clear();
        for (auto& p : ports)
        {
            if (p.kind != Kind::atomOut)
                continue;
            auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (p.atom.data());
            // An atom output has to announce its capacity before each run, because the plug-in
            // replaces this header with what it wrote. The size leaves out the 8-byte header
            // itself: 2048 words give 16384 - 8 = 16376.
            seq->atom.type = atomChunk;
            seq->atom.size = static_cast<std::uint32_t> (p.atom.size() * sizeof (std::uint64_t) - sizeof (LV2_Atom));
        }
        lilv_instance_run (instance, frames);
    }

    float* input (std::size_t c) noexcept { return ports[audioIns[c]].audio.data(); }
    const float* output (std::size_t c) const noexcept { return ports[audioOuts[c]].audio.data(); }

    // Returns what the plug-in last wrote to its latency port, so it is meaningful after a block
    // has run. NaN means that it reports no latency.
    float latency() const noexcept
    {
        if (! lilv_plugin_has_latency (plugin))
            return std::numeric_limits<float>::quiet_NaN();
        return ports[lilv_plugin_get_latency_port_index (plugin)].control;
    }

private:
    enum class Kind
    {
        none,
        audioIn,
        audioOut,
        control,
        atomIn,
        atomOut
    };

    struct Port
    {
        Kind kind = Kind::none;
        float control = 0.0f;
        std::vector<float> audio;
        std::vector<std::uint64_t> atom; // 64-bit words keep a sequence 8-byte aligned
    };

    // Held by reference: the options must outlive the host, as they do in run().
    const RunOptions& options;
    LilvWorld* world = lilv_world_new();
    UridTable urids;
    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};
    std::int32_t maxBlock = 0, minBlock = 1, nominalBlock = 0;
    float rateOption = 0.0f;
    std::vector<LV2_Options_Option> lv2Options;
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> features;

    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<Port> ports;
    std::vector<std::uint32_t> audioIns, audioOuts;
    int patchPort = -1;
    LV2_URID atomChunk = 0;
    // Parameter changes as mapped property and value, waiting for the first runBlock().
    std::vector<std::pair<LV2_URID, float>> pending;

    Node uri (const char* u) const { return Node (lilv_new_uri (world, u)); }

    // Rewrites each atom input from its start, since the plug-in expects a valid sequence on every
    // run, even an empty one. The port that takes patch messages also gets one patch:Set object
    // per pending change.
    void writeInputSequences()
    {
        for (std::size_t i = 0; i < ports.size(); ++i)
        {
            auto& p = ports[i];
            if (p.kind != Kind::atomIn)
                continue;

            LV2_Atom_Forge forge;
            lv2_atom_forge_init (&forge, &mapFeature);
            lv2_atom_forge_set_buffer (&forge, reinterpret_cast<std::uint8_t*> (p.atom.data()), p.atom.size() * sizeof (std::uint64_t));
            LV2_Atom_Forge_Frame sequence;
            bool ok = lv2_atom_forge_sequence_head (&forge, &sequence, 0) != 0;

            if (static_cast<int> (i) == patchPort)
            {
                for (const auto& [property, value] : pending)
                {
                    LV2_Atom_Forge_Frame object;
                    // Time 0 places the changes at the start of the block. Forge calls return 0
                    // when the buffer is full, and the chain of && then skips the remaining writes
                    // and leads to the exception below.
                    ok = ok && lv2_atom_forge_frame_time (&forge, 0) != 0;
                    ok = ok && lv2_atom_forge_object (&forge, &object, 0, urids.map (LV2_PATCH__Set)) != 0;
                    ok = ok && lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__property)) != 0;
                    ok = ok && lv2_atom_forge_urid (&forge, property) != 0;
                    ok = ok && lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__value)) != 0;
                    ok = ok && lv2_atom_forge_float (&forge, value) != 0;
                    if (ok)
                        lv2_atom_forge_pop (&forge, &object);
                }
            }
            if (! ok)
                throw std::length_error ("too many parameter changes for one block");
            // Frames close in reverse order of opening: each object inside the loop, the sequence
            // last.
            lv2_atom_forge_pop (&forge, &sequence);
        }
    }
};

// CPU time of the calling thread alone; work the plug-in hands to its own threads shows up in
// processSeconds() instead.
double threadSeconds() noexcept
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + 1.0e-9 * static_cast<double> (ts.tv_nsec);
}

double processSeconds() noexcept
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + 1.0e-9 * static_cast<double> (ts.tv_nsec);
}

// The monotonic clock does not jump when the system time is set, so differences stay meaningful.
double wallSeconds() noexcept
{
    timespec ts {};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return static_cast<double> (ts.tv_sec) + 1.0e-9 * static_cast<double> (ts.tv_nsec);
}

/** Flush-to-zero and denormals-are-zero for the calling thread, restored on exit. */
class FlushDenormals
{
public:
#if defined(__SSE__)
    // Adds the two mode bits to the current register value, so rounding mode and exception masks
    // stay as they were. The register belongs to the thread: threads the plug-in already runs are
    // not affected.
    FlushDenormals() noexcept : saved (_mm_getcsr()) { _mm_setcsr (saved | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr (saved); }

private:
    unsigned int saved;
#else
    // Without SSE the class does nothing and the render uses the thread's floating-point mode as
    // it is.
    FlushDenormals() noexcept {}
#endif
};

// Loads the whole input and allocates the output first, so no file access or allocation by the
// host's copy loop falls into the timed part. The output is stored without a latency shift: it
// lags the input by whatever delay the plug-in has.
int run (const RunOptions& o)
{
    const auto in = readWav (o.input);
    if (in.channels.size() != 2)
        throw std::runtime_error (o.input + " is not stereo");

    Host host (o);
    host.instantiate (in.sampleRate);

    const auto frames = in.frames();
    const auto block = static_cast<std::size_t> (o.blockSize);
    Audio out;
    out.sampleRate = in.sampleRate;
    out.channels.assign (2, std::vector<float> (frames));

    double cpu = 0.0, cpuAll = 0.0, wall = 0.0;
    {
        const FlushDenormals ftz;

        // Warm-up: one block of silence carries the patch messages and lets the plug-in
        // reconfigure before the clock starts.
        for (std::size_t c = 0; c < 2; ++c)
            std::fill_n (host.input (c), block, 0.0f);
        host.runBlock (static_cast<std::uint32_t> (block));

        const double t0 = threadSeconds(), p0 = processSeconds(), w0 = wallSeconds();
        for (std::size_t done = 0; done < frames; done += block)
        {
            // The last block takes what is left: 48000 frames in blocks of 512 make 93 full blocks
            // and one of 384.
            const auto n = std::min (block, frames - done);
            for (std::size_t c = 0; c < 2; ++c)
                std::copy_n (in.channels[c].data() + done, n, host.input (c));
            host.runBlock (static_cast<std::uint32_t> (n));
            for (std::size_t c = 0; c < 2; ++c)
                std::copy_n (host.output (c), n, out.channels[c].data() + done);
        }
        cpu = threadSeconds() - t0;
        cpuAll = processSeconds() - p0;
        wall = wallSeconds() - w0;
    }

    // rt is audio time over the run thread's CPU time: 60 s rendered in 0.5 s of CPU gives 120.
    // Work on other threads does not lower it, so read it together with process_cpu_s.
    const double seconds = static_cast<double> (frames) / in.sampleRate;
    std::printf ("plugin=\"%s\" cpu_s=%.6f process_cpu_s=%.6f wall_s=%.6f audio_s=%.3f rt=%.2f latency=%g", host.name().c_str(), cpu, cpuAll,
                 wall, seconds, seconds / cpu, static_cast<double> (host.latency()));
    printFigures (out, &in, o.truePeak);
    std::printf ("\n");

    if (! o.output.empty())
        writeWav (o.output, out);
    return 0;
}

// stof accepts a number followed by other text, so the count of characters used is compared with
// the length: "12dB" uses 2 of 4 and is refused. Empty, non-numeric and out-of-range texts make
// stof throw, and end in the same message.
float parseFloat (const std::string& text, const std::string& what)
{
    std::size_t used = 0;
    float v = 0.0f;
    try
    {
        v = std::stof (text, &used);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    if (used == 0 || used != text.size())
        throw std::invalid_argument ("not a number for " + what + ": '" + text + "'");
    return v;
}

// Splits at the first equals sign: "gain=-3" becomes gain and -3. "=3" is refused for its empty
// name, and "gain=" fails in parseFloat().
std::pair<std::string, float> parseSetting (const std::string& text)
{
    const auto eq = text.find ('=');
    if (eq == std::string::npos || eq == 0)
        throw std::invalid_argument ("expected NAME=VALUE, got '" + text + "'");
    return { text.substr (0, eq), parseFloat (text.substr (eq + 1), text.substr (0, eq)) };
}

// Exit code 2 stands for a wrong command line; main() returns 1 for a failure while doing the
// work.
int usage()
{
    std::fprintf (stderr, "usage: peer_bench gen OUT.wav [SECONDS [PEAK_DB]]\n"
                          "       peer_bench scale IN.wav OUT.wav PEAK_DB\n"
                          "       peer_bench run --uri URI [--bundle DIR] [--block N] [--port SYM=V]... [--param ID=V]...\n"
                          "                      [--true-peak] [--out OUT.wav] IN.wav\n"
                          "       peer_bench measure [--true-peak] [--ref IN.wav] FILE.wav\n");
    return 2;
}

} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);
    if (args.empty())
        return usage();

    try
    {
        if (args[0] == "gen" && args.size() >= 2 && args.size() <= 4)
        {
            const double seconds = args.size() >= 3 ? parseFloat (args[2], "SECONDS") : 60.0;
            const double peakDb = args.size() == 4 ? parseFloat (args[3], "PEAK_DB") : 5.0;
            writeWav (args[1], makeProgramme (seconds, peakDb));
            return 0;
        }

        if (args[0] == "scale" && args.size() == 4)
        {
            auto audio = readWav (args[1]);
            const double peakDb = parseFloat (args[3], "PEAK_DB");
            double peak = 0.0;
            for (const auto& ch : audio.channels)
                for (const float v : ch)
                    peak = std::max (peak, static_cast<double> (std::abs (v)));
            // Refuses silence and empty files, for which the gain below would divide by zero.
            if (! (peak > 0.0))
                throw std::invalid_argument (args[1] + " is silent");
            const double gain = std::pow (10.0, peakDb / 20.0) / peak;
            for (auto& ch : audio.channels)
                for (auto& v : ch)
                    v = static_cast<float> (v * gain);
            writeWav (args[2], audio);
            return 0;
        }

        if (args[0] == "run" || args[0] == "measure")
        {
            // run and measure share this parser, so each accepts the other's options and ignores
            // them. An unknown option or a second file name ends in the usage text.
            RunOptions o;
            std::string ref;
            for (std::size_t i = 1; i < args.size(); ++i)
            {
                const auto& a = args[i];
                // Advances the loop's own index, so the value is consumed and not parsed as an
                // option in the next round. It is taken as it stands, even when it starts with a
                // dash.
                const auto value = [&]() -> const std::string&
                {
                    if (i + 1 >= args.size())
                        throw std::invalid_argument (a + " needs a value");
                    return args[++i];
                };
                if (a == "--uri")
                    o.uri = value();
                else if (a == "--bundle")
                    o.bundle = value();
                else if (a == "--block")
                    o.blockSize = static_cast<int> (parseFloat (value(), "--block"));
                else if (a == "--port")
                    o.ports.push_back (parseSetting (value()));
                else if (a == "--param")
                    o.params.push_back (parseSetting (value()));
                else if (a == "--true-peak")
                    o.truePeak = true;
                else if (a == "--out")
                    o.output = value();
                else if (a == "--ref")
                    ref = value();
                else if (! a.starts_with ("-") && o.input.empty())
                    o.input = a;
                else
                    return usage();
            }
            // The block size was parsed as a float and cut to an integer, so 0.5 becomes 0 and is
            // refused here.
            if (o.input.empty() || o.blockSize < 1)
                return usage();

            if (args[0] == "measure")
            {
                const auto audio = readWav (o.input);
                const auto reference = ref.empty() ? Audio() : readWav (ref);
                std::printf ("file=\"%s\"", o.input.c_str());
                printFigures (audio, ref.empty() ? nullptr : &reference, o.truePeak);
                std::printf ("\n");
                return 0;
            }
            // Tested after the measure branch, which needs no plug-in.
            if (o.uri.empty())
                return usage();
            return run (o);
        }
        return usage();
    }
    catch (const std::exception& e)
    {
        // Errors thrown by the parsers, the file functions and the host all end here as a single
        // line on stderr.
        std::fprintf (stderr, "peer_bench: %s\n", e.what());
        return 1;
    }
}
