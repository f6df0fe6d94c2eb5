#include "Processor.h"

#include "Decibels.h"
#include "LearnSimulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace
{
constexpr auto kStateModeOrderAttribute = "modeOrder";
constexpr int kCurrentModeOrder = 2;

// Learn capture length in seconds.
constexpr double kLearnSeconds = 8.0;

// History entries per second.
constexpr double kHistoryRate = 120.0;

// True-peak hold decay per sample once the signal is lower.
constexpr float kTruePeakHoldDecay = 0.9997f;

/** pick (init, map (x[0]), map (x[1]), ...) for a pick that is associative and
    commutative on the values at hand (the largest or the smallest of non-NaN
    floats): in eight independent lanes, which the compiler vectorises (a single
    running std::max it must keep in order, as std::max is not associative for
    NaNs). */
template <typename Pick, typename Map>
float rangeReduce (const float* x, int n, float init, Pick pick, Map map) noexcept
{
    std::array<float, 8> lanes;
    lanes.fill (init);
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (size_t j = 0; j < 8; ++j)
            lanes[j] = pick (lanes[j], map (x[static_cast<size_t> (k) + j]));
    for (; k < n; ++k)
        lanes[0] = pick (lanes[0], map (x[k]));

    float result = lanes[0];
    for (size_t j = 1; j < 8; ++j)
        result = pick (result, lanes[j]);
    return result;
}

constexpr auto larger = [] (float a, float b) noexcept { return std::max (a, b); };
constexpr auto smaller = [] (float a, float b) noexcept { return std::min (a, b); };
constexpr auto same = [] (float v) noexcept { return v; };
constexpr auto magnitude = [] (float v) noexcept { return std::abs (v); };

float dbToGainOrZero (float db) noexcept
{
    // Values of -100 dB or less stand for silence.
    return db > -100.0f ? qx::decibelsToGain (db) : 0.0f;
}

int modeIndexFromRaw (float raw) noexcept
{
    return std::clamp (qx::nearestInt (raw), 0, 2);
}

// Older states stored the mode choices as Live 0 ms, Master, Multiband. The value is
// clamped before it is rounded: a damaged state may hold any number.
int convertOldModeIndex (double storedValue) noexcept
{
    constexpr int conv[] = { 2, 0, 1 };
    return conv[qx::nearestInt (std::clamp (storedValue, 0.0, 2.0))];
}

// True when the text is well-formed UTF-8 up to its end or a zero byte. JUCE's strings
// and XML parser step over a character by its lead byte alone, so a lead byte without
// its continuation bytes takes them past the end of the text; JUCE's own check
// (CharPointer_UTF8::isValidString) does not look at the continuation bytes.
bool isWellFormedUtf8 (const char* text, size_t length) noexcept
{
    for (size_t i = 0; i < length && text[i] != 0;)
    {
        const auto lead = static_cast<unsigned char> (text[i]);
        const size_t extra = lead < 0x80 ? 0 : lead < 0xc2 ? 4 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : lead < 0xf5 ? 3 : 4;
        if (extra > 3 || i + extra >= length)
            return false;

        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char> (text[i + k]) & 0xc0) != 0x80)
                return false;

        i += extra + 1;
    }
    return true;
}

// True when the text holds no markup a saved state never has: no "<!" (document type
// declarations, whose entities can expand without bound, comments, CDATA) and no "<?"
// other than one XML declaration at the very start. JUCE's XML parser does not come
// back from some damaged processing instructions, so such text is not parsed at all.
bool hasOnlyStateMarkup (const char* text, size_t length) noexcept
{
    const std::string_view view (text, static_cast<size_t> (std::find (text, text + length, '\0') - text));
    const auto start = view.find_first_not_of (" \t\r\n");
    const auto firstPi = view.find ("<?");

    if (view.find ("<!") != std::string_view::npos)
        return false;
    if (firstPi == std::string_view::npos)
        return true;
    return firstPi == start && view.find ("<?", firstPi + 2) == std::string_view::npos;
}

// The state block is JUCE's XML wrapper: magic "VC2!", the text's length as an unsigned
// little-endian word, the text, a zero byte. A stated length past the end of the block
// is cut to the block.
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes)
{
    constexpr std::uint32_t magic = 0x21324356;
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto storedLength = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    const auto length = std::min (static_cast<std::uint64_t> (sizeInBytes - 8), static_cast<std::uint64_t> (storedLength));
    if (length == 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    if (! isWellFormedUtf8 (text, static_cast<size_t> (length)) || ! hasOnlyStateMarkup (text, static_cast<size_t> (length)))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text, static_cast<int> (length)));
}

// A state's numbers as JUCE reads them (leading white space, a sign, the longest number
// at the start, 0 when there is none), without the signed overflows of JUCE's readers
// on some texts (an exponent of ten digits or more, the most negative int), which are
// undefined behaviour. No number of ours is longer than a few dozen characters.
double readStateDouble (const juce::String& text)
{
    constexpr int kLongest = 64;
    const juce::String rest (text.getCharPointer().findEndOfWhitespace());
    if (rest.length() > kLongest)
        return std::numeric_limits<double>::quiet_NaN();

    // An exponent of more than four digits (after its leading zeros) puts any mantissa
    // of this length beyond the doubles either way; 99999 gives JUCE's infinity or zero.
    auto number = rest.toStdString();
    size_t i = (! number.empty() && (number[0] == '-' || number[0] == '+')) ? 1 : 0;
    const auto isDigit = [&number] (size_t at) { return at < number.size() && number[at] >= '0' && number[at] <= '9'; };
    for (bool point = false; isDigit (i) || (! point && i < number.size() && number[i] == '.'); ++i)
        point = point || number[i] == '.';

    if (i < number.size() && (number[i] == 'e' || number[i] == 'E'))
    {
        size_t first = i + 1;
        if (first < number.size() && (number[first] == '-' || number[first] == '+'))
            ++first;
        size_t significant = first;
        while (significant < number.size() && number[significant] == '0')
            ++significant;
        size_t end = significant;
        while (isDigit (end))
            ++end;
        if (end - significant > 4)
            number = number.substr (0, first) + "99999" + number.substr (end);
    }

    return juce::String::fromUTF8 (number.c_str()).getDoubleValue();
}

int readStateInt (const juce::String& text)
{
    // Digits past the sixth change nothing a state's small integers can mean.
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative)
        ++p;

    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (value * 10 + static_cast<int> (*p - '0'), 1000000);
    return negative ? -value : value;
}

// What a state says about our parameters and nothing else, in the state's order: the
// first PARAM of each known id, if its value is a finite number. Whatever else a damaged
// or foreign state holds (other elements, repeated ids or attributes, values that are no
// number) is dropped; a parameter left out keeps its current value
// (keepValuesOfMissingParameters).
std::unique_ptr<juce::XmlElement> parameterListOf (const juce::XmlElement& xml, const juce::Identifier& type,
                                                   const juce::StringArray& knownIds)
{
    auto result = std::make_unique<juce::XmlElement> (type);
    if (xml.hasAttribute (kStateModeOrderAttribute))
        result->setAttribute (kStateModeOrderAttribute, readStateInt (xml.getStringAttribute (kStateModeOrderAttribute)));

    juce::StringArray seen;
    for (auto* child : xml.getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = child->getStringAttribute ("id");
        if (! knownIds.contains (id) || seen.contains (id))
            continue;

        seen.add (id);
        const auto value = child->hasAttribute ("value") ? readStateDouble (child->getStringAttribute ("value"))
                                                         : std::numeric_limits<double>::quiet_NaN();
        if (std::isfinite (value))
        {
            auto* kept = result->createNewChildElement ("PARAM");
            kept->setAttribute ("id", id);
            kept->setAttribute ("value", value);
        }
    }
    return result;
}

void convertOldModeOrder (juce::XmlElement& xml)
{
    if (xml.hasAttribute (kStateModeOrderAttribute) && xml.getIntAttribute (kStateModeOrderAttribute) > 1)
        return;

    for (auto* child : xml.getChildIterator())
        if (child->getStringAttribute ("id") == "mode")
            child->setAttribute ("value", convertOldModeIndex (child->getDoubleAttribute ("value", 0.0)));
}
} // namespace

//==============================================================================
LimiterProcessor::LimiterProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "QXLimiter", layout())
{
    rawGain = parameters.getRawParameterValue ("gain");
    rawCeil = parameters.getRawParameterValue ("ceil");
    rawRel = parameters.getRawParameterValue ("rel");
    rawMode = parameters.getRawParameterValue ("mode");
    rawBypass = parameters.getRawParameterValue ("bypass");
    rawDither = parameters.getRawParameterValue ("dither");
    rawTarget = parameters.getRawParameterValue ("target");
    rawLearn = parameters.getRawParameterValue ("learn");
    rawTp = parameters.getRawParameterValue ("tp");
}

LimiterProcessor::~LimiterProcessor()
{
    cancelPendingUpdate();

    if (learnThread.joinable())
        learnThread.join();
}

juce::AudioProcessorValueTreeState::ParameterLayout LimiterProcessor::layout()
{
    auto withLabel = [] (const juce::String& label) { return juce::AudioParameterFloatAttributes().withLabel (label); };

    auto choice = [] (const char* id, const char* name, juce::StringArray choices, int defaultIndex)
    {
        return std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, name, choices, defaultIndex);
    };

    auto floatParam = [] (const char* id, const char* name, juce::NormalisableRange<float> range, float defaultValue,
                          juce::AudioParameterFloatAttributes attributes)
    {
        return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name, range, defaultValue, attributes);
    };

    juce::AudioProcessorValueTreeState::ParameterLayout result;
    result.add (choice ("bypass", "Bypass", { "Active", "Bypass" }, 0),
                floatParam ("gain", "Gain", { -12.0f, 24.0f, 0.1f, 1.0f }, 0.0f, withLabel ("dB")),
                floatParam ("ceil", "Ceiling", { -12.0f, 0.0f, 0.1f, 1.0f }, -0.3f, withLabel ("dB")),
                floatParam ("rel", "Release", { 10.0f, 300.0f, 1.0f, 0.5f }, 40.0f, withLabel ("ms")),
                choice ("mode", "Mode", { "Master", "Multiband", "Live 0 ms" }, 0),
                choice ("tp", "True Peak", { "Off", "On" }, 1),
                choice ("dither", "Dither", { "Off", "16 bit", "24 bit" }, 0),
                floatParam ("target", "Target", { -30.0f, -6.0f, 0.1f, 1.0f }, -16.0f, withLabel ("LUFS")),
                choice ("learn", "Learn", { "Learn", "Listening" }, 0));
    return result;
}

int LimiterProcessor::engMode() const noexcept
{
    constexpr int m[] = { 1, 2, 0 };
    return m[modeIndexFromRaw (rawMode->load())];
}

//==============================================================================
const juce::String LimiterProcessor::getName() const { return "QX Limiter"; }
double LimiterProcessor::getTailLengthSeconds() const { return 0.0; }
bool LimiterProcessor::acceptsMidi() const { return false; }
bool LimiterProcessor::producesMidi() const { return false; }
bool LimiterProcessor::hasEditor() const { return true; }
int LimiterProcessor::getNumPrograms() { return 1; }
int LimiterProcessor::getCurrentProgram() { return 0; }
void LimiterProcessor::setCurrentProgram (int) {}
// Hosts list this one program by name; the VST3 validator rejects a nameless one.
const juce::String LimiterProcessor::getProgramName (int) { return "Default"; }
void LimiterProcessor::changeProgramName (int, const juce::String&) {}
void LimiterProcessor::releaseResources() {}

juce::VST3ClientExtensions* LimiterProcessor::getVST3ClientExtensions()
{
    return &grInfo;
}

bool LimiterProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& in = layouts.getMainInputChannelSet();
    const auto& out = layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

//==============================================================================
void LimiterProcessor::prepareToPlay (double newSampleRate, int)
{
    if (learnThread.joinable())
        learnThread.join();

    learnCaptured.store (false);
    learnReady.store (false);
    learnBusy.store (false);

    sampleRate = newSampleRate;
    paramsValid = false;
    gainCoef = qx::onePoleCoef (0.020, sampleRate);
    loudnessCoef = qx::onePoleCoef (3.0, sampleRate);
    engine.prepare (sampleRate);
    engine.configure (engMode(), rawTp->load() > 0.5f);

    outputTap.weighting.design (sampleRate);

    gainNow = dbToGainOrZero (rawGain->load());
    truePeakHold = 0.0f;
    outputTap.power = 0.0f;
    outputTap.hand (nullptr, nullptr, 0);

    learnLength = qx::nearestInt (kLearnSeconds * sampleRate);
    learnLeft.assign (static_cast<size_t> (learnLength), 0.0f);
    learnRight.assign (static_cast<size_t> (learnLength), 0.0f);
    learnPos = 0;
    learnCapturing = false;

    const auto latency = engine.latency();
    latencySamples.store (latency);
    setLatencySamples (latency);
    prepared.store (true);

    historyHop = std::max (1, qx::nearestInt (sampleRate / kHistoryRate));
    hopPeakIn = hopPeakOut = hopPeakGr = 0.0f;
    hopLeastGain = 1.0f;
    hopCount = 0;

    triggerAsyncUpdate();
}

void LimiterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void LimiterProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

juce::AudioProcessorParameter* LimiterProcessor::getBypassParameter() const
{
    // The host's bypass switch is the plug-in's own Bypass, so a host shows one switch and
    // bypassing keeps the latency. (The LV2's `enabled` port drives it the same way.)
    return parameters.getParameter ("bypass");
}

void LimiterProcessor::process (juce::AudioBuffer<float>& buffer, bool hostBypass)
{
    juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    const int channels = std::min (numChannels, 2);

    // A mode or True Peak change reconfigures the engine here: the one place where the
    // audio thread may allocate (the delay lines are resized) and post an async update.
    const int mode = engMode();
    const bool truePeak = rawTp->load() > 0.5f;
    if (mode != engine.getMode() || truePeak != engine.isTruePeakOn())
    {
        engine.configure (mode, truePeak);
        latencySamples.store (engine.latency());
        triggerAsyncUpdate();
    }

    const bool bypass = hostBypass || rawBypass->load() > 0.5f;
    const float targetGain = bypass ? 1.0f : dbToGainOrZero (rawGain->load());
    // The engine's settings take seven exponentials: made again only when they change.
    const float ceilDb = rawCeil->load(), relMs = rawRel->load();
    if (! paramsValid || ceilDb != paramsCeilDb || relMs != paramsRelMs || bypass != paramsBypass)
    {
        engineParams = Engine::makeParams (ceilDb, relMs, bypass, sampleRate);
        paramsCeilDb = ceilDb;
        paramsRelMs = relMs;
        paramsBypass = bypass;
        paramsValid = true;
    }
    const auto params = engineParams;
    const float c20 = gainCoef;
    const float c3 = loudnessCoef;

    const int ditherIndex = qx::nearestInt (rawDither->load());
    outputTap.ditherOn = ! bypass && ditherIndex != 0;
    outputTap.ditherStep = ditherIndex == 1 ? 1.0f / 32768.0f : 1.0f / 8388608.0f;
    outputTap.averageCoef = c3;

    if (rawLearn->load() > 0.5f && ! learnCaptured.load())
    {
        if (! learnCapturing)
        {
            learnCapturing = true;
            learnPos = 0;
            learnChannels = channels;
        }
    }
    else
    {
        learnCapturing = false;
    }

    float blockGr = 0.0f;
    float blockLeastGain = 1.0f;
    const bool multiband = engine.getMode() == 2;
    float* out[2] = { channels > 0 ? buffer.getWritePointer (0) : nullptr,
                      channels > 1 ? buffer.getWritePointer (1) : nullptr };

    // The block goes through in steps: the input stage, the engine over the whole step
    // (its stages then work on many frames at once), then the graph's history and the
    // loudness meter.
    constexpr int kStep = Engine::kBlockStep;
    std::array<float, kStep> inPeaks, gains, bandReductions, silence; // each filled before it is read

    outputTap.channels = channels;
    int previousStep = 0;

    for (int start = 0; start < numSamples; start += kStep)
    {
        const int n = std::min (kStep, numSamples - start);

        // Once the smoothed gain has settled on its fixed point every frame of the step
        // gets the same factor, and without a capture running the channels go through
        // one at a time.
        if (! learnCapturing && c20 * gainNow + (1.0f - c20) * targetGain == gainNow)
        {
            std::fill_n (inPeaks.begin(), n, 0.0f);

            for (int c = 0; c < channels; ++c)
            {
                float* x = out[c] + start;

                // (|v| <= FLT_MAX is isfinite (v), in a form the compiler vectorises.)
                const float gain = gainNow;
                for (int j = 0; j < n; ++j)
                {
                    const float in = std::abs (x[j]) <= std::numeric_limits<float>::max() ? x[j] : 0.0f;
                    const float gained = in * gain;
                    const float y = std::abs (gained) <= std::numeric_limits<float>::max() ? gained : 0.0f;
                    x[j] = y;
                    inPeaks[static_cast<size_t> (j)] = std::max (inPeaks[static_cast<size_t> (j)], std::abs (y));
                }
            }
        }
        else
        {
            for (int i = start; i < start + n; ++i)
            {
                gainNow = c20 * gainNow + (1.0f - c20) * targetGain;
                float inPeak = 0.0f;

                for (int c = 0; c < channels; ++c)
                {
                    // A NaN or infinity from upstream is silence here, before it can reach the
                    // learn capture, the graph or a meter; so is a sample the gain overflows.
                    const float in = out[c][i];
                    const float x = std::isfinite (in) ? in : 0.0f;
                    if (learnCapturing && learnPos < learnLength)
                        (c == 0 ? learnLeft : learnRight)[static_cast<size_t> (learnPos)] = x;
                    const float gained = x * gainNow;
                    out[c][i] = std::isfinite (gained) ? gained : 0.0f;
                    inPeak = std::max (inPeak, std::abs (out[c][i]));
                }

                inPeaks[static_cast<size_t> (i - start)] = inPeak;

                if (learnCapturing && ++learnPos >= learnLength)
                {
                    learnCapturing = false;
                    learnCaptured.store (true);
                    triggerAsyncUpdate(); // a full capture is handed to the message thread
                }
            }
        }

        // Without channels the engine still runs, on silence, as it always did.
        if (channels == 0)
            silence.fill (0.0f);
        float* stepData[2] = { channels > 0 ? out[0] + start : silence.data(), channels > 1 ? out[1] + start : nullptr };

        // The previous step goes to the output tap (dither, loudness), which the engine
        // works off alongside its followers.
        outputTap.hand (channels > 0 ? out[0] + start - previousStep : nullptr, channels > 1 ? out[1] + start - previousStep : nullptr,
                        previousStep);
        engine.processBlock (stepData, std::max (channels, 1), n, params, gains.data(), multiband ? bandReductions.data() : nullptr,
                             &outputTap);
        previousStep = n;

        // The graph's history, a hop at a time: the peaks (of the output before the
        // dither) and the largest reduction.
        for (int j = 0; j < n;)
        {
            const int end = std::min (n, j + std::max (historyHop - hopCount, 1));

            hopPeakIn = rangeReduce (inPeaks.data() + j, end - j, hopPeakIn, larger, same);
            for (int c = 0; c < channels; ++c)
                hopPeakOut = rangeReduce (out[c] + start + j, end - j, hopPeakOut, larger, magnitude);

            // Outside multiband a frame's reduction is a falling function of its wideband
            // gain alone, so the largest reduction of a hop or a block is that of its
            // smallest gain: one logarithm per hop and block instead of one per frame.
            if (multiband)
            {
                for (int k = j; k < end; ++k)
                {
                    const auto ku = static_cast<size_t> (k);
                    const float gr = bandReductions[ku] + Engine::reductionOfGain (gains[ku]);
                    blockGr = std::max (blockGr, gr);
                    hopPeakGr = std::max (hopPeakGr, gr);
                }
            }
            else
            {
                const float least = rangeReduce (gains.data() + j, end - j, 1.0f, smaller, same);
                hopLeastGain = std::min (hopLeastGain, least);
                blockLeastGain = std::min (blockLeastGain, least);
            }

            hopCount += end - j;
            j = end;

            if (hopCount >= historyHop)
            {
                const int pos = historyPos.load (std::memory_order_relaxed);
                historyIn[static_cast<size_t> (pos)].store (hopPeakIn, std::memory_order_relaxed);
                historyOut[static_cast<size_t> (pos)].store (hopPeakOut, std::memory_order_relaxed);
                historyGr[static_cast<size_t> (pos)].store (std::max (hopPeakGr, Engine::reductionOfGain (hopLeastGain)),
                                                             std::memory_order_relaxed);
                historyPos.store ((pos + 1) % kHistorySize, std::memory_order_relaxed);
                hopPeakIn = hopPeakOut = hopPeakGr = 0.0f;
                hopLeastGain = 1.0f;
                hopCount = 0;
            }
        }

    }

    // The last step's dither and loudness.
    outputTap.hand (channels > 0 ? out[0] + numSamples - previousStep : nullptr,
                    channels > 1 ? out[1] + numSamples - previousStep : nullptr, previousStep);
    outputTap.finish();

    // The output's true-peak hold, in a pass of its own over what was written: the
    // detectors' sums of neighbouring samples then overlap in the CPU.
    for (int start = 0; start < numSamples; start += static_cast<int> (meterPeaks.size()))
    {
        const int n = std::min (numSamples - start, static_cast<int> (meterPeaks.size()));
        std::fill_n (meterPeaks.begin(), n, 0.0f);

        for (int c = 0; c < channels; ++c)
            outTruePeak[static_cast<size_t> (c)].raisePeaks (out[c] + start, n, meterPeaks.data());

        // Both outcomes are computed and one picked: as a branch this would be
        // mispredicted on every other new peak. Where every peak is 0 (silence) the
        // hold only decays, and the choice goes; once it is 0 it stays there.
        float hold = truePeakHold;
        if (rangeReduce (meterPeaks.data(), n, 0.0f, larger, same) == 0.0f)
        {
            for (int i = 0; i < n && hold != 0.0f; ++i)
                hold *= kTruePeakHoldDecay;
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const float peakNow = meterPeaks[static_cast<size_t> (i)];
                const float decayed = kTruePeakHoldDecay * hold;
                hold = hold < peakNow ? peakNow : decayed;
            }
        }
        truePeakHold = hold;
    }

    for (int c = 2; c < numChannels; ++c)
        buffer.clear (c, 0, numSamples);

    loudnessLufs.store (static_cast<float> (-0.691 + 10.0 * std::log10 (static_cast<double> (outputTap.power) + 1.0e-12)));
    learnSecondsLeft.store (learnCapturing ? static_cast<float> ((learnLength - learnPos) / sampleRate) : 0.0f);
    historyLatency.store (qx::nearestInt (static_cast<double> (engine.latency()) / historyHop), std::memory_order_relaxed);
    grDb.store (std::max (blockGr, Engine::reductionOfGain (blockLeastGain)));
    truePeakDb.store (truePeakHold > 0.0f ? std::max (static_cast<float> (20.0 * std::log10 (static_cast<double> (truePeakHold))), -100.0f)
                                          : -100.0f);
}

std::pair<int, double> LimiterProcessor::latencyForDisplay() const
{
    if (prepared.load())
        return { getLatencySamples(), getSampleRate() };

    constexpr double kDefaultRate = 48000.0;
    return { Engine::latencyFor (engMode(), rawTp->load() > 0.5f, kDefaultRate), kDefaultRate };
}

//==============================================================================
void LimiterProcessor::handleAsyncUpdate()
{
    setLatencySamples (latencySamples.load());
    updateTruePeakInterlock();
    startLearnAnalysis();
    finishLearnAnalysis();
}

void LimiterProcessor::setChoiceNotifyingHost (const char* paramId, float normalisedValue)
{
    if (auto* p = parameters.getParameter (paramId))
        p->setValueNotifyingHost (normalisedValue);
}

void LimiterProcessor::updateTruePeakInterlock()
{
    // Live 0 ms never uses true-peak detection: the switch shows that while live, and
    // True Peak comes back when live mode is left, if it was on before.
    const bool live = qx::nearestInt (rawMode->load()) >= 2;
    const bool tpOn = rawTp->load() > 0.5f;

    if (interlockNeedsBaseline)
    {
        // Right after construction or a state restore the settings are the user's: keep
        // them, except that True Peak cannot stay on in live mode.
        interlockNeedsBaseline = false;
        if (live && tpOn)
        {
            tpWasOn = true;
            setChoiceNotifyingHost ("tp", 0.0f);
        }
        else if (! live)
        {
            tpWasOn = tpOn;
        }
        wasLive = live;
        return;
    }

    if (live && tpOn)
    {
        tpWasOn = true;
        setChoiceNotifyingHost ("tp", 0.0f);
    }
    else if (! live)
    {
        bool tpNow = tpOn;
        if (wasLive && tpWasOn && ! tpOn)
        {
            setChoiceNotifyingHost ("tp", 1.0f);
            tpNow = true;
        }

        if (tpNow)
            tpWasOn = true;
        else if (! wasLive)
            tpWasOn = false;
    }

    wasLive = live;
}

//==============================================================================
void LimiterProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = parameters.copyState();
    const auto xml = state.createXml();
    if (xml == nullptr)
        return;

    xml->setAttribute (kStateModeOrderAttribute, kCurrentModeOrder);
    copyXmlToBinary (*xml, destData);
}

// A state that lacks a parameter (one written before the parameter existed) leaves it at
// its current value; the tree replacement alone would reset it to its default.
void LimiterProcessor::keepValuesOfMissingParameters (juce::XmlElement& xml) const
{
    for (auto* param : getParameters())
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param);
        if (withId == nullptr)
            continue;

        bool found = false;
        for (auto* child : xml.getChildWithTagNameIterator ("PARAM"))
            found = found || child->getStringAttribute ("id") == withId->paramID;

        if (! found)
        {
            auto* child = xml.createNewChildElement ("PARAM");
            child->setAttribute ("id", withId->paramID);
            child->setAttribute ("value", static_cast<double> (parameters.getRawParameterValue (withId->paramID)->load()));
        }
    }
}

void LimiterProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateXml (data, sizeInBytes);

    if (xml != nullptr && xml->getTagName().equalsIgnoreCase (parameters.state.getType().toString()))
    {
        juce::StringArray ids;
        for (auto* param : getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param))
                ids.add (withId->paramID);

        const auto state = parameterListOf (*xml, parameters.state.getType(), ids);
        convertOldModeOrder (*state);
        keepValuesOfMissingParameters (*state);
        parameters.replaceState (juce::ValueTree::fromXml (*state));

        // The restored settings are the interlock's new starting point. Take it now: a
        // restore that changes neither the mode nor True Peak (undo or a preset recall
        // while live) causes no update of its own, and a later one would take a mode
        // change made after the restore for part of the restored state.
        interlockNeedsBaseline = true;
        if (juce::MessageManager::existsAndIsCurrentThread())
            updateTruePeakInterlock();
        else
            triggerAsyncUpdate();
    }

    // A restored instance never starts listening by itself.
    setChoiceNotifyingHost ("learn", 0.0f);
}

//==============================================================================
float LimiterProcessor::simulateLufs (float gainDb) const
{
    const qx::LearnCapture capture { learnLeft.data(), learnRight.data(), learnLength, learnChannels };
    const qx::LearnSettings settings { sampleRate, engMode(), rawTp->load() > 0.5f, rawCeil->load(), rawRel->load() };
    return qx::simulateLufs (capture, settings, gainDb);
}

void LimiterProcessor::runLearnAnalysis()
{
    const float target = rawTarget->load();
    // Probes run two at a time on the two cores when there are two; the result is the
    // one the one-at-a-time search finds.
    const auto result = qx::findLearnGainParallel (target, [this] (float gainDb) { return simulateLufs (gainDb); });

    learnGainDb.store (result.gainDb);
    learnValid.store (result.valid);
    learnReady.store (true);
    triggerAsyncUpdate();
}

void LimiterProcessor::startLearnAnalysis()
{
    if (! learnCaptured.load() || learnBusy.load() || learnReady.load())
        return;

    if (learnThread.joinable())
        learnThread.join();

    learnBusy.store (true);

    try
    {
        if (failNextLearnStartForTest)
        {
            failNextLearnStartForTest = false;
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
        }

        learnThread = std::thread ([this] { runLearnAnalysis(); });
    }
    catch (const std::system_error&)
    {
        // No worker could be started: give up this learn and leave the gain alone.
        learnBusy.store (false);
        learnCaptured.store (false);
        setChoiceNotifyingHost ("learn", 0.0f);
    }
}

void LimiterProcessor::finishLearnAnalysis()
{
    if (! learnReady.load())
        return;

    if (learnThread.joinable())
        learnThread.join();

    if (learnValid.load())
    {
        if (auto* gain = parameters.getParameter ("gain"))
        {
            gain->beginChangeGesture();
            gain->setValueNotifyingHost (gain->convertTo0to1 (learnGainDb.load()));
            gain->endChangeGesture();
        }
    }

    setChoiceNotifyingHost ("learn", 0.0f);

    learnBusy.store (false);
    learnReady.store (false);
    learnCaptured.store (false);
}
