#pragma once

// A small LV2 host on lilv for plug-ins that take their settings through control ports,
// as Ardour, Audacity, Carla and jalv drive them: every port connected (or, on request,
// some left unconnected), audio in host-sized cycles, control inputs set between cycles
// and control outputs read after them. No JUCE in here.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qx::test
{

class Lv2PortHost
{
public:
    /** A port as the bundle's Turtle describes it. Numbers missing there are NaN. */
    struct PortInfo
    {
        int index = 0;
        std::string symbol, name;
        bool input = false, audio = false, control = false;
        float minimum = 0, maximum = 0, defaultValue = 0;
        std::string unit;                                  // units:unit (the URI), or empty
        std::string designation;                           // lv2:designation (the URI), or empty
        std::set<std::string> properties;                  // lv2:portProperty URIs
        std::vector<std::pair<float, std::string>> scalePoints; // sorted by value
    };

    struct Options
    {
        double sampleRate = 48000.0;
        int maxBlockLength = 512;        // offered as bufs:maxBlockLength, 0 for no options at all
        bool blockLengthAs64Bit = false; // atom:Int but 8 bytes wide, as Audacity 3.2 hands it over
        std::set<std::string> unconnected; // symbols of control ports left unconnected
        std::map<std::string, float> initial; // control inputs set before activation, as a restored session's
    };

    /** Loads the bundle (a directory), instantiates the plug-in and activates it; control
        inputs start at their defaults. Throws std::runtime_error when it cannot. */
    Lv2PortHost (const std::string& bundleDirectory, const std::string& pluginUri, const Options& options);
    ~Lv2PortHost();

    Lv2PortHost (const Lv2PortHost&) = delete;
    Lv2PortHost& operator= (const Lv2PortHost&) = delete;

    std::string name() const;
    std::string pluginClass() const; // the plug-in's class URI other than lv2:Plugin
    const std::vector<PortInfo>& ports() const noexcept;
    const PortInfo& port (const std::string& symbol) const;

    /** A control input's value for the next cycle; a control output's last value. */
    void set (const std::string& symbol, float value);
    float get (const std::string& symbol) const;

    /** Runs one cycle of frames.size() frames: input c is in[c], output c goes to out[c];
        with inPlace, the plug-in gets the same buffer for input and output. */
    void runCycle (const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, bool inPlace = false);

    /** Runs one cycle on buffers the caller keeps (two inputs, two outputs, all of the
        same length); neither connecting nor running allocates on the host's side. */
    void runConnected (std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out);

    /** Runs a cycle of no frames, as hosts do to read the latency. */
    void runEmptyCycle();

    /** The plug-in's extension data for a URI (null if it has none), and its instance
        handle to pass to what that data holds. */
    const void* extensionData (const char* uri) const;
    void* handle() const;

    void deactivate();
    void activate();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qx::test
