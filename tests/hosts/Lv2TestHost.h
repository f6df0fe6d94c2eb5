#pragma once

// A small block-based LV2 host on lilv, enough to drive a JUCE-built LV2 from a test:
// it offers the host features JUCE's wrapper insists on (urid:map, options with the
// block lengths, boundedBlockLength), connects every port, sets patch parameters with
// patch:Set messages and reads the latency port. No JUCE in here.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qx::test
{

class Lv2TestHost
{
public:
    /** A parameter the plug-in declares under patch:writable, as its TTL describes it.
        Values missing from the TTL are NaN. */
    struct Parameter
    {
        std::string uri;
        std::string label;
        float minimum, maximum, defaultValue;
    };

    /** How the block-length options are handed over: as LV2 types them (32-bit
        atom:Int), or typed atom:Int but 64 bits wide, as Audacity 3.2 does. */
    enum class BlockLengths { int32, int64LikeAudacity };

    /** Loads the bundle (a directory) and instantiates the plug-in at the given rate,
        promising never to run more than maxBlockSize frames at once, then activates it.
        Throws std::runtime_error when the bundle, the plug-in or a port cannot be used. */
    Lv2TestHost (const std::string& bundleDirectory, const std::string& pluginUri, double sampleRate, int maxBlockSize,
                 BlockLengths blockLengths = BlockLengths::int32);
    ~Lv2TestHost();

    Lv2TestHost (const Lv2TestHost&) = delete;
    Lv2TestHost& operator= (const Lv2TestHost&) = delete;

    std::string name() const;
    int numAudioInputs() const noexcept;
    int numAudioOutputs() const noexcept;

    /** The patch:writable parameters, in the order lilv lists them. */
    std::vector<Parameter> parameters() const;

    /** Queues a patch:Set for "<plug-in URI>:<id>" with a plain value (atom:Float); it
        reaches the plug-in at the start of the next run. */
    void setParameter (const std::string& id, float plainValue);

    /** Runs the plug-in over numFrames frames in blocks of at most maxBlockSize, in place:
        channels[c] is read as input c and overwritten by output c. Inputs beyond
        numChannels get silence; outputs beyond it are dropped. */
    void process (float* const* channels, int numChannels, int numFrames);

    /** The latency output port as the last run left it; NaN without a latency port. */
    float latency() const noexcept;

    /** The last value the plug-in announced for each parameter ID with a patch:Set on its
        output, collected over all runs so far. */
    const std::map<std::string, float>& announcedValues() const noexcept { return announced; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::map<std::string, float> announced;

    void runBlock (int numFrames);
    void writeInputSequences();
    void readOutputSequences();
};

} // namespace qx::test
