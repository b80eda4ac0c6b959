#include "codec_workers.hpp"

#include <algorithm>
#include <exception>

#include "log_budget.hpp"

namespace vyro::api::detail {

codec_workers::codec_workers(std::size_t threads) : m_turns(std::max<std::size_t>(threads, 2) - 1)
{
    threads = std::max<std::size_t>(threads, 2);
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { _run(); });
}

codec_workers::~codec_workers() { stop(); }

std::size_t codec_workers::default_threads()
{
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 2, 2, 4);
}

void codec_workers::post(std::uint32_t user, bool first, bool is_long, std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_turns.push(user, first, is_long, std::move(job));
            m_wake.notify_one();
            return;
        }
    }
    job = nullptr;
}

void codec_workers::stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropped = m_turns.take_waiting();
        m_wake.notify_all();
    }
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
}

void codec_workers::_run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::optional<codec_turns<std::function<void()>>::taken> next;
        m_wake.wait(lock, [&] {
            if (m_stopping)
                return true;
            next = m_turns.next();
            return next.has_value();
        });
        if (!next)
            return;
        const std::uint32_t user = next->user;
        const bool is_long = next->is_long;
        lock.unlock();
        try {
            next->job();
        } catch (const std::exception& e) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "a codec job failed: %s\n", e.what());
        } catch (...) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "a codec job failed with an exception of unknown type\n");
        }
        // What the job held goes before the next one is taken.
        next.reset();
        lock.lock();
        m_turns.done(user, is_long);
        // The user's next job, or a long one kept back, may run now.
        m_wake.notify_all();
    }
}

}  // namespace vyro::api::detail
