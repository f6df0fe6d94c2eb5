// The LV2 UI: the plug-in's own editor in the host's window (ui:X11UI).
//
// With control ports the host owns the values, so the editor writes every edit to the
// host (write_function, between ui:touch gestures so that hosts record automation in
// Touch and Latch modes), and shows what the host sets (port_event: automation, the
// host's generic controls) without writing it back. The processor's own moves (the gain
// a learn finds, True Peak switched off in Live 0 ms) reach the host the same way.
//
// JUCE's message loop runs on the host's UI thread while the editor is open, driven by
// the host's idle calls; otherwise on a thread of its own (Lv2Plugin.cpp).

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "Lv2Ui.h"

#include "Lv2Plugin.h"

#include <juce_audio_plugin_client/detail/juce_LinuxMessageThread.h>

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <cstring>

namespace qx::lv2
{

namespace
{
    // The window the host embeds: it holds the editor and follows its size.
    struct HostedWindow : public juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    };
} // namespace

class Lv2Ui : private juce::AudioProcessorListener,
              private juce::ComponentListener
{
public:
    Lv2Ui (Lv2Plugin& pluginIn, LV2UI_Write_Function writeIn, LV2UI_Controller controllerIn, void* parent,
           const LV2UI_Resize* resizeIn, const LV2UI_Touch* touchIn)
        : plugin (pluginIn),
          write (writeIn),
          controller (controllerIn),
          resize (resizeIn),
          touch (touchIn)
    {
        auto& processor = plugin.getProcessor();
        const auto& ports = plugin.getPorts();

        // Which port each parameter lives in: its own, or `enabled` for Bypass.
        const auto& parameters = processor.getParameters();
        portOf.assign ((size_t) parameters.size(), -1);
        for (int i = 0; i < parameters.size(); ++i)
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[i]);
            for (size_t p = 0; p < ports.size() && ranged != nullptr; ++p)
            {
                const bool bypassPort = ports[p].kind == PortKind::enabled && ranged->getParameterID() == "bypass";
                if (bypassPort || (ports[p].kind == PortKind::parameter && ports[p].parameterId == ranged->getParameterID()))
                    portOf[(size_t) i] = (int) p;
            }
        }

        editor.reset (processor.createEditorIfNeeded());
        window.setOpaque (true);
        window.setSize (editor->getWidth(), editor->getHeight());
        window.addAndMakeVisible (*editor);
        window.addToDesktop (juce::ComponentPeer::windowIgnoresKeyPresses, parent);
        window.setVisible (true);
        editor->addComponentListener (this);
        processor.addListener (this);
        tellHostTheSize();
    }

    ~Lv2Ui() override
    {
        auto& processor = plugin.getProcessor();
        processor.removeListener (this);
        editor->removeComponentListener (this);
        processor.editorBeingDeleted (editor.get());
        editor.reset();
    }

    LV2UI_Widget widget() { return (LV2UI_Widget) window.getWindowHandle(); }

    // A control input moved in the host: the editor shows it, the host is not told again.
    void portEvent (uint32_t index, uint32_t size, uint32_t format, const void* buffer)
    {
        if (format != 0 || size != sizeof (float) || buffer == nullptr || index >= plugin.getPorts().size())
            return;

        float value = 0.0f;
        std::memcpy (&value, buffer, sizeof (value));
        const auto& port = plugin.getPorts()[index];

        juce::RangedAudioParameter* parameter = nullptr;
        float normalised = 0.0f;
        if (port.kind == PortKind::parameter)
        {
            parameter = plugin.getProcessor().parameters.getParameter (port.parameterId);
            normalised = parameter != nullptr ? normalisedFromPort (*parameter, value) : 0.0f;
        }
        else if (port.kind == PortKind::enabled)
        {
            parameter = plugin.getProcessor().parameters.getParameter ("bypass");
            normalised = value > 0.5f ? 0.0f : 1.0f;
        }

        if (parameter != nullptr && parameter->getValue() != normalised)
        {
            // JUCE tells the processor's listeners too, this UI among them: what the host
            // just set is not written back to it.
            const juce::ScopedValueSetter<bool> fromHost (applyingHostValue, true);
            parameter->setValue (normalised);
            parameter->sendValueChangedMessageToListeners (normalised);
        }
    }

    int idle()
    {
        eventLoop->processPendingEvents();
        return 0;
    }

private:
    Lv2Plugin& plugin;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Resize* resize;
    const LV2UI_Touch* touch;

    juce::ScopedJuceInitialiser_GUI juce;
    juce::SharedResourcePointer<juce::detail::HostDrivenEventLoop> eventLoop;
    HostedWindow window;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::vector<int> portOf; // per parameter index
    bool applyingHostValue = false;

    int portFor (int parameterIndex) const noexcept
    {
        return parameterIndex >= 0 && parameterIndex < (int) portOf.size() ? portOf[(size_t) parameterIndex] : -1;
    }

    // Only edits made on the UI thread go to the host; the host calls write_function from
    // nowhere else.
    static bool onUiThread() { return juce::MessageManager::getInstance()->isThisTheMessageThread(); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override
    {
        const int port = portFor (parameterIndex);
        if (port < 0 || applyingHostValue || ! onUiThread())
            return;

        const auto& info = plugin.getPorts()[(size_t) port];
        float value = 0.0f;
        if (info.kind == PortKind::enabled)
            value = newValue > 0.5f ? 0.0f : 1.0f;
        else if (auto* parameter = plugin.getProcessor().parameters.getParameter (info.parameterId))
            value = portFromNormalised (*parameter, newValue);
        write (controller, (uint32_t) port, sizeof (float), 0, &value);
    }

    void gesture (int parameterIndex, bool grabbed)
    {
        const int port = portFor (parameterIndex);
        if (port >= 0 && touch != nullptr && onUiThread())
            touch->touch (touch->handle, (uint32_t) port, grabbed);
    }

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { gesture (index, true); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { gesture (index, false); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    // The window size button (100, 85, 75 %) resizes the host's window too.
    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (! wasResized)
            return;
        window.setSize (editor->getWidth(), editor->getHeight());
        tellHostTheSize();
    }

    void tellHostTheSize()
    {
        if (resize != nullptr)
            resize->ui_resize (resize->handle, window.getWidth(), window.getHeight());
    }
};

//==============================================================================
namespace
{
    template <typename T>
    const T* feature (const LV2_Feature* const* features, const char* uri)
    {
        for (auto* f = features; f != nullptr && *f != nullptr; ++f)
            if (std::strcmp ((*f)->URI, uri) == 0)
                return static_cast<const T*> ((*f)->data);
        return nullptr;
    }

    LV2UI_Handle instantiateUi (const LV2UI_Descriptor*, const char*, const char*, LV2UI_Write_Function write,
                                LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
    {
        // The editor works on the plug-in's own processor, so the UI needs the instance;
        // the parent is the host's window it lives in.
        auto* instance = feature<void> (features, LV2_INSTANCE_ACCESS_URI);
        auto* parent = feature<void> (features, LV2_UI__parent);
        if (instance == nullptr || parent == nullptr || write == nullptr || widget == nullptr)
            return nullptr;

        try
        {
            auto* ui = new Lv2Ui (*static_cast<Lv2Plugin*> (const_cast<void*> (instance)), write, controller,
                                  const_cast<void*> (parent), feature<LV2UI_Resize> (features, LV2_UI__resize),
                                  feature<LV2UI_Touch> (features, LV2_UI__touch));
            *widget = ui->widget();
            return ui;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    void cleanupUi (LV2UI_Handle ui) { delete static_cast<Lv2Ui*> (ui); }

    void portEvent (LV2UI_Handle ui, uint32_t port, uint32_t size, uint32_t format, const void* buffer)
    {
        static_cast<Lv2Ui*> (ui)->portEvent (port, size, format, buffer);
    }

    int idle (LV2UI_Handle ui) { return static_cast<Lv2Ui*> (ui)->idle(); }

    const void* uiExtensionData (const char* uri)
    {
        static const LV2UI_Idle_Interface idleInterface { idle };
        return std::strcmp (uri, LV2_UI__idleInterface) == 0 ? &idleInterface : nullptr;
    }

    const LV2UI_Descriptor uiDescriptor { kUiUri, instantiateUi, cleanupUi, portEvent, uiExtensionData };
} // namespace

const LV2UI_Descriptor* uiDescriptorAt (uint32_t index)
{
    return index == 0 ? &uiDescriptor : nullptr;
}

} // namespace qx::lv2
