#include "HostedLimiter.h"

#include "MessageThread.h"
#include "Processor.h"
#include "ScaledEditor.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qx::cli
{

namespace
{
// A learn analysis takes well under 10 s even for Multiband at high rates.
constexpr auto kLearnTimeout = std::chrono::minutes (5);

void setPlain (LimiterProcessor& p, const juce::String& id, float plain)
{
    if (auto* param = p.parameters.getParameter (id))
        param->setValueNotifyingHost (param->convertTo0to1 (plain));
}
} // namespace

HostedLimiter::HostedLimiter (int channels, const std::vector<ParameterValue>& parameters)
    : numChannels (channels)
{
    processor = callOnMessageThread ([&]
    {
        auto p = std::make_unique<LimiterProcessor>();

        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        if (! p->setBusesLayout (layout))
            throw std::runtime_error ("the limiter refused a " + set.getDescription().toStdString() + " layout");

        for (const auto& v : parameters)
            setPlain (*p, v.id, v.plain);

        return p;
    });
}

HostedLimiter::~HostedLimiter()
{
    // Hosts destroy plug-ins on the message thread; the destructor joins a learn worker.
    try
    {
        callOnMessageThread ([this] { processor.reset(); });
    }
    catch (const std::exception&)
    {
        processor.reset();
    }
}

void HostedLimiter::prepare (double sampleRate, int blockSize)
{
    const auto prepareOnce = [&]
    {
        callOnMessageThread ([&]
        {
            processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor->prepareToPlay (sampleRate, blockSize);
        });
        callOnMessageThread ([] {}); // the async update posted by prepareToPlay has run
    };

    // The first async update settles the True Peak interlock, which may change `tp`
    // (Live 0 ms keeps it off); preparing again starts the engine in its final shape.
    prepareOnce();
    prepareOnce();
}

int HostedLimiter::getLatencySamples() const
{
    return callOnMessageThread ([this] { return processor->getLatencySamples(); });
}

void HostedLimiter::process (juce::AudioBuffer<float>& block)
{
    processor->processBlock (block, midi);
}

float HostedLimiter::getBlockGainReductionDb() const
{
    return processor->grDb.load();
}

HostedLimiter::LearnOutcome HostedLimiter::learn (const std::function<bool (juce::AudioBuffer<float>&)>& nextBlock, int blockSize)
{
    auto& p = *processor;
    callOnMessageThread ([&p] { setPlain (p, "learn", 1.0f); });

    juce::AudioBuffer<float> block (numChannels, blockSize);
    while (! p.learnCaptured.load())
    {
        if (! nextBlock (block))
            throw std::runtime_error ("the learn capture did not complete");
        process (block);
    }

    // The message thread starts the worker and applies its result; it clears
    // learnCaptured last, after `gain` and `learn` have their new values.
    const auto deadline = std::chrono::steady_clock::now() + kLearnTimeout;
    while (p.learnCaptured.load())
    {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error ("the learn analysis did not finish");
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return callOnMessageThread ([&p]
    {
        LearnOutcome outcome;
        outcome.valid = p.learnValid.load() && p.parameters.getRawParameterValue ("learn")->load() < 0.5f;
        outcome.gainDb = p.parameters.getRawParameterValue ("gain")->load();
        return outcome;
    });
}

std::vector<juce::File> HostedLimiter::snapshot (const juce::File& png)
{
    return callOnMessageThread ([this, &png]
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
        auto* window = dynamic_cast<qx::ScaledEditor*> (editor.get());
        if (window == nullptr)
            throw std::runtime_error ("the plug-in's editor is not a scaled window");

        // A few refresh ticks, as an open window gets, so the meters show the last block.
        std::function<void (juce::Component&)> tick = [&tick] (juce::Component& c)
        {
            if (auto* timer = dynamic_cast<juce::Timer*> (&c))
                timer->timerCallback();
            for (auto* child : c.getChildren())
                tick (*child);
        };
        for (int i = 0; i < 3; ++i)
            tick (*window);

        std::vector<juce::File> written;
        for (const int percent : { 100, 85, 75 })
        {
            // Only this window's scale changes; the user's stored choice is left alone.
            window->scale = (float) percent / 100.0f;
            window->apply();

            const auto file = percent == 100 ? png
                                             : png.getSiblingFile (png.getFileNameWithoutExtension() + "-" + juce::String (percent) + ".png");
            const auto image = window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f);
            file.deleteFile();
            juce::FileOutputStream out (file);
            juce::PNGImageFormat format;
            if (! out.openedOk() || ! format.writeImageToStream (image, out))
                throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
            written.push_back (file);
        }
        return written;
    });
}

void HostedLimiter::setValue (const juce::String& id, float plain)
{
    callOnMessageThread ([&] { setPlain (*processor, id, plain); });
}

float HostedLimiter::getValue (const juce::String& id) const
{
    return processor->parameters.getRawParameterValue (id)->load();
}

juce::String HostedLimiter::getText (const juce::String& id) const
{
    if (auto* param = processor->parameters.getParameter (id))
        return param->getCurrentValueAsText() + (param->getLabel().isNotEmpty() ? " " + param->getLabel() : juce::String());
    return {};
}

} // namespace qx::cli
