/*
 * Queues jobs under one mutex and runs them in posting order on whichever thread calls run() or
 * run_pending(). Producers append and wake the waiter; the consumer takes one job at a time and
 * executes it with the mutex released, so a job may itself post, rename or stop. A stop request
 * outlives the call that made it: run() consumes it on leaving, while run_pending() pays it no
 * heed.
 */
#include "vyro/kit/run_loop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "job_runner.hpp"
#include "vyro/kit/assert.hpp"

namespace vyro::kit {

struct run_loop::impl {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<job_ptr> pending;
    bool stop_requested = false;
    bool running = false;
    std::atomic<bool> done{false};

    // The caller must hold the mutex and have checked that pending is not empty; the unnamed
    // parameter only makes the lock visible at the call.
    job_ptr take(std::unique_lock<std::mutex>&)
    {
        job_ptr job = std::move(pending.front());
        pending.pop_front();
        return job;
    }
};

run_loop::run_loop(std::string name) : m_impl(std::make_unique<impl>()) { m_impl->name = std::move(name); }

run_loop::~run_loop()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    VYRO_ASSERT(!m_impl->running);
    for (auto& job : m_impl->pending)
        job->cancel();
}

namespace {

std::shared_ptr<run_loop>& thread_loop()
{
    thread_local std::shared_ptr<run_loop> loop;
    return loop;
}

}  // namespace

std::shared_ptr<run_loop> run_loop::current()
{
    auto& loop = thread_loop();
    if (!loop)
        loop = std::make_shared<run_loop>("thread run loop");
    return loop;
}

// The first caller's thread decides which loop this is: its current() loop is adopted if it has
// one, otherwise the new loop becomes that thread's current() too.
std::shared_ptr<run_loop> run_loop::main()
{
    // Kept for the whole process: jobs may still be posted while static
    // objects are destroyed.
    static auto* loop = new std::shared_ptr<run_loop>([] {
        auto& mine = thread_loop();
        if (!mine)
            mine = std::make_shared<run_loop>("main run loop");
        return mine;
    }());
    return *loop;
}

std::shared_ptr<run_loop> run_loop::main(const std::string& name)
{
    auto loop = main();
    loop->set_name(name);
    return loop;
}

bool run_loop::enqueue_job(job_ptr job)
{
    if (!job)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->pending.push_back(std::move(job));
    }
    m_impl->changed.notify_all();
    return true;
}

bool run_loop::post(std::function<void()> function)
{
    return enqueue_job(std::make_shared<function_job>(std::move(function)));
}

void run_loop::run()
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    VYRO_ASSERT(!m_impl->running);
    m_impl->running = true;
    m_impl->done.store(false, std::memory_order_release);
    for (;;) {
        m_impl->changed.wait(lock, [&] { return m_impl->stop_requested || !m_impl->pending.empty(); });
        // Tested before the queue, so a stop leaves waiting jobs pending, and one made before
        // run() ends it without running a job.
        if (m_impl->stop_requested)
            break;
        job_ptr job = m_impl->take(lock);
        const std::string name = m_impl->name;
        lock.unlock();
        detail::run_job(*job, m_impl->done, name);
        // Released before locking again, so that a destructor triggered here can use the loop
        // without deadlock.
        job.reset();
        lock.lock();
    }
    m_impl->stop_requested = false;
    m_impl->running = false;
}

std::size_t run_loop::run_pending()
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    // Fixing the count first keeps jobs that post jobs from prolonging the call: with 3 pending
    // and the first posting another, 3 run and 1 stays.
    std::size_t count = m_impl->pending.size();
    std::size_t ran = 0;
    for (; ran < count && !m_impl->pending.empty(); ++ran) {
        job_ptr job = m_impl->take(lock);
        const std::string name = m_impl->name;
        lock.unlock();
        detail::run_job(*job, m_impl->done, name);
        job.reset();
        lock.lock();
    }
    return ran;
}

void run_loop::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->stop_requested = true;
        m_impl->done.store(true, std::memory_order_release);
    }
    m_impl->changed.notify_all();
}

bool run_loop::is_running() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->running;
}

std::size_t run_loop::pending_jobs() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->pending.size();
}

std::string run_loop::name() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->name;
}

void run_loop::set_name(std::string name)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->name = std::move(name);
}

}  // namespace vyro::kit
