/*
 * Runs posted jobs on a fixed set of threads, which share one mutex, one condition variable and
 * the turns object that picks the next job. A post queues under the mutex and wakes a worker; the
 * worker takes a job, runs it unlocked, then reports it done under the mutex, which lets that
 * user's next job be picked. Stopping empties the queue, then joins the threads.
 */
#include "codec_workers.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

#include "log_budget.hpp"

namespace vyro::api::detail {

// The slots come from the clamped count before the extra worker is added: asked for 4, there are 3
// long slots and 5 workers, so with at most 3 + 1 long jobs running one worker stays free for
// short ones. Asked for 0 or 1: 1 slot, 3 workers.
codec_workers::codec_workers(std::size_t threads) : m_turns(std::max<std::size_t>(threads, 2) - 1)
{
    // The workers codec_turns.hpp counts its long slots against.
    threads = std::max<std::size_t>(threads, 2) + 1;
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { _run(); });
}

codec_workers::~codec_workers() { stop(); }

std::size_t codec_workers::default_threads()
{
    // May be 0 when the count is unknown; the clamp then gives 2, as it does for 4 cores, while 16
    // cores give 4.
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 2, 2, 4);
}

std::atomic<int>& codec_workers::failing_jobs()
{
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& codec_workers::failing_posts()
{
    static std::atomic<int> count{0};
    return count;
}

void codec_workers::post(std::uint32_t user, bool first, bool is_long, std::function<void()> job, failure failed)
{
    // The load keeps ordinary posts from counting down; of two threads that both saw 1, only the
    // one whose fetch_sub returns 1 throws.
    if (failing_posts().load() > 0 && failing_posts().fetch_sub(1) > 0)
        throw std::bad_alloc();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_turns.push(user, first, is_long, job_t{std::move(job), std::move(failed)});
            m_wake.notify_one();
            return;
        }
    }
    job = nullptr;
    failed = nullptr;
}

void codec_workers::stop()
{
    // Destroyed once the workers are joined, outside the lock: what a job
    // holds may wake others as it goes.
    codec_turns<job_t>::entries dropped;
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

std::size_t codec_workers::waiting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_turns.waiting();
}

void codec_workers::_run_job(job_t& job)
{
    // Points into `text` or at a literal, so `text` lives outside the try block, until `failed`
    // has returned.
    const char* what = nullptr;
    std::string text;
    try {
        if (failing_jobs().load() > 0 && failing_jobs().fetch_sub(1) > 0)
            throw std::bad_alloc();
        job.run();
        return;
    } catch (const std::exception& e) {
        // Copied: the exception is gone once the handler ends.
        try {
            text = e.what();
            what = text.c_str();
        } catch (...) {
            what = "an exception whose text could not be kept";
        }
    } catch (...) {
        what = "an exception of unknown type";
    }
    VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "a codec job failed: %s\n", what);
    if (!job.failed)
        return;
    try {
        job.failed(what);
    } catch (...) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "a codec job's failure could not be handed on\n");
    }
}

void codec_workers::_run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::optional<codec_turns<job_t>::taken> next;
        // The predicate itself takes the job, under the lock, so a wake-up with nothing runnable
        // just sleeps again. Stopping is tested first and leaves `next` empty, which ends the
        // thread.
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
        _run_job(next->job);
        // What the job held goes before the next one is taken.
        next.reset();
        lock.lock();
        m_turns.done(user, is_long);
        // The user's next job, or a long one kept back, may run now.
        m_wake.notify_all();
    }
}

}  // namespace vyro::api::detail
