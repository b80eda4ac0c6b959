/*
 * Runs a callback on a thread of its own after an interval, either repeatedly or once for each
 * start. start() launches the thread, _run() waits on a condition variable and calls back, and
 * stop() clears the enabled flag, wakes the thread and joins it. One counter holds both the mode
 * and the work left: -1 means repeat, and 0 or more is the number of single shots owed.
 */
#include "vyro/util/generic_timer.hpp"

#include <exception>
#include <stdexcept>

#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::util {

generic_timer::generic_timer(const std::chrono::milliseconds& interval, std::function<void()> callback, bool start_now,
                             bool single_shot)
    : m_interval(interval), m_callback(std::move(callback))
{
    // The mode has to be set before start(), which counts a shot only in single-shot mode.
    set_single_shot(single_shot);
    if (start_now)
        start();
}

generic_timer::~generic_timer()
{
    // The destructor joins the timer thread, and a thread cannot join itself, so the callback must
    // not destroy its own timer.
    VYRO_ASSERT(!_on_timer_thread());
    stop();
    if (m_thread && m_thread->joinable())
        m_thread->join();
}

void generic_timer::set_single_shot(bool single_shot)
{
    if (is_running())
        throw std::runtime_error("You cannot set the single shot property of a running timer!");
    // A timer already in single-shot mode keeps its count of owed shots.
    if (!single_shot)
        m_shots = -1;
    else if (!is_single_shot())
        m_shots = 0;
}

bool generic_timer::is_single_shot() const { return m_shots.load() >= 0; }

bool generic_timer::is_running() const { return m_running.load(); }

bool generic_timer::_on_timer_thread() const { return m_thread_id.load() == std::this_thread::get_id(); }

void generic_timer::start()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (is_single_shot())
        ++m_shots;
    // Saved because stop() zeroes the count in single-shot mode. Two starts before the first shot
    // fires count 1 and then 2, and the new thread calls back twice, one interval apart.
    const std::int32_t shots = m_shots.load();
    if (_on_timer_thread())
        return;  // the shot is owed; the wait in progress goes on
    stop();
    m_shots = shots;
    m_enabled = true;
    try {
        m_thread = std::make_unique<std::thread>([this] { _run(); });
    } catch (...) {
        m_enabled = false;
        throw;
    }
    m_thread_id = m_thread->get_id();
}

void generic_timer::stop()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_thread)
        return;
    {
        // Under the wait mutex, so the timer thread cannot check the flag
        // and then miss the wake-up.
        std::lock_guard<std::mutex> wait_lock(m_wait_mutex);
        m_enabled = false;
    }
    if (is_single_shot())
        m_shots = 0;
    if (_on_timer_thread())
        return;  // the thread ends by itself once the callback returns
    m_wait_condition.notify_all();
    if (m_thread->joinable())
        m_thread->join();
    m_thread.reset();
    m_thread_id = std::thread::id();
}

void generic_timer::_run()
{
    m_running = true;
    std::unique_lock<std::mutex> lock(m_wait_mutex);
    while (m_enabled) {
        // Taken anew on each turn, after the callback has returned, so the callback's own time
        // adds to the period.
        const auto deadline = std::chrono::steady_clock::now() + m_interval;
        // The predicate sends a spurious wake-up back to waiting for the same deadline; only a
        // cleared flag ends the wait early.
        m_wait_condition.wait_until(lock, deadline, [this] { return !m_enabled; });
        if (!m_enabled)
            break;
        // Released for the callback, which may call stop(), and that locks this same mutex.
        lock.unlock();
        if (m_callback) {
            // An exception that left the thread function would end the process.
            try {
                m_callback();
            } catch (const std::exception& e) {
                VYRO_LOG_ERROR("global", "timer callback threw an exception: %s\n", e.what());
            } catch (...) {
                VYRO_LOG_ERROR("global", "timer callback threw an unknown exception\n");
            }
        }
        lock.lock();
        // A shot stays owed until its callback has returned. Compare and
        // swap: a stop() from another thread may have zeroed the count.
        std::int32_t shots = m_shots.load();
        // A repeating timer holds -1, so it skips this loop and never meets the 0 that ends the
        // thread.
        while (shots > 0 && !m_shots.compare_exchange_weak(shots, shots - 1)) {
        }
        if (m_shots.load() == 0)
            break;
    }
    m_running = false;
}

single_shot_timer::single_shot_timer(const std::chrono::milliseconds& interval, std::function<void()> callback,
                                     bool start_now)
    : generic_timer(interval, std::move(callback), start_now, true)
{
}

}  // namespace vyro::util
