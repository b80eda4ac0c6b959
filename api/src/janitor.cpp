/*
 * One condition variable serves both the worker and the idle waiters, so each change of the queue
 * or flags wakes everyone and each rechecks its own predicate.
 */
#include "janitor.hpp"

#include <exception>

#include "log_budget.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api::detail {

// m_thread is declared last, so the mutex, queue and flags exist before _run() uses them.
janitor::janitor() : m_thread([this] { _run(); }) {}

janitor::~janitor() { stop(); }

void janitor::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_condition.notify_all();
}

bool janitor::wait_until_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, timeout, [this] { return m_jobs.empty() && !m_busy; });
}

void janitor::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_condition.notify_all();
    }
    // Joined with the mutex released: the worker needs it to drain the queue and return.
    if (m_thread.joinable())
        m_thread.join();
}

void janitor::_run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_condition.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        // Work posted before the end still runs: it releases routes.
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Set before unlocking: with the last job popped the queue is already empty, and only this
        // flag keeps wait_until_idle() waiting.
        m_busy = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "clean-up after a connection failed: %s\n", e.what());
        }
        lock.lock();
        m_busy = false;
        m_condition.notify_all();
    }
}

}  // namespace vyro::api::detail
