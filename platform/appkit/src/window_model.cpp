/*
 * Keeps the window state and hands a copy of it to the observers after each change. State changes
 * go through update, close included, and wake the threads blocked in wait_for. m_mutex guards the
 * data, while m_notify_mutex stays held through the callbacks, so observers get the revisions in
 * order.
 */
#include "vyro/appkit/window_model.hpp"

#include <vector>

namespace vyro::appkit {

void window_model::update(const std::function<void(window_state&)>& change)
{
    // Taken before m_mutex, as in remove_observer. It is still held while observers run, so an
    // observer must not call update, close or remove_observer.
    std::lock_guard<std::mutex> notifying(m_notify_mutex);
    window_state copy;
    std::vector<observer> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_state);
        ++m_state.revision;
        copy = m_state;
        for (const auto& entry : m_observers)
            observers.push_back(entry.second);
    }
    m_changed.notify_all();
    for (const auto& on_change : observers)
        on_change(copy);
}

window_state window_model::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

window_model::observer_id window_model::add_observer(observer on_change)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto id = m_next_id++;
    m_observers[id] = std::move(on_change);
    return id;
}

void window_model::remove_observer(observer_id id)
{
    // Waits for a notification round in progress: once this returns, the observer is not running
    // and its owner may be destroyed.
    std::lock_guard<std::mutex> notifying(m_notify_mutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.erase(id);
}

void window_model::set_button_action(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_button_action = std::move(action);
}

void window_model::set_close_action(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_close_action = std::move(action);
}

bool window_model::press_button()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_state.button_visible || m_state.closed)
            return false;
        // Copied so that it runs unlocked and may itself call update.
        action = m_button_action;
    }
    if (action)
        action();
    return true;
}

void window_model::close()
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        action = m_close_action;
    }
    // Observers and waiters learn of the closing before the close action runs.
    update([](window_state& state) { state.closed = true; });
    if (action)
        action();
}

bool window_model::wait_for(const std::function<bool(const window_state&)>& predicate,
                            std::chrono::milliseconds timeout) const
{
    // The predicate runs with m_mutex held, so it must not call the model.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_state); });
}

}  // namespace vyro::appkit
