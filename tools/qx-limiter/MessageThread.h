#pragma once

#include <juce_events/juce_events.h>

#include <future>
#include <stdexcept>
#include <type_traits>

namespace qx::cli
{

/** Runs fn on JUCE's message thread and waits for its result; exceptions travel back.
    The main thread is the message thread and keeps pumping the message loop while jobs
    run, so a worker can hand it anything a host does there (constructing and destroying
    the processor, parameter changes, prepareToPlay). Because the queue is first in,
    first out, the call also runs after every async update the processor posted before. */
template <typename Fn>
auto callOnMessageThread (Fn&& fn) -> std::invoke_result_t<Fn&>
{
    using Result = std::invoke_result_t<Fn&>;

    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        return fn();

    std::packaged_task<Result()> task (std::forward<Fn> (fn));
    auto result = task.get_future();

    if (! juce::MessageManager::callAsync ([&task] { task(); }))
        throw std::runtime_error ("the message thread is not running");

    return result.get();
}

} // namespace qx::cli
