#include "vyro/kit/job_queue.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cpu_relax.hpp"
#include "job_runner.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/exception.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::kit {

namespace {

void apply_priority(unsigned priority)
{
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0)
        return;
    const int low = ::sched_get_priority_min(policy);
    const int high = ::sched_get_priority_max(policy);
    if (low < 0 || high <= low)
        return;  // the policy has one level: nothing to map
    const unsigned clamped = std::min(priority, job_queue::max_priority);
    param.sched_priority = low + static_cast<int>((high - low) * clamped / job_queue::max_priority);
    ::pthread_setschedparam(::pthread_self(), policy, &param);
}

void apply_affinity(std::uint32_t affinity)
{
    if (affinity == job_queue::unbound)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < 32; ++cpu)
        if (affinity & (1u << cpu))
            CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

}  // namespace

// The queue whose worker the calling thread is, if any.
thread_local const void* t_worker_of = nullptr;

struct job_queue::impl {
    std::string name;
    unsigned priority;
    std::uint32_t affinity;
    std::size_t max_pending;

    mutable std::mutex mutex;
    std::condition_variable work_available;
    std::condition_variable idle;
    std::deque<job_ptr> pending;
    // The job each worker runs, for cancellation; the worker's own job_ptr
    // keeps it alive until the slot is cleared under the mutex.
    std::vector<job*> running;
    std::size_t running_count = 0;
    std::size_t sleeping = 0;  // workers waiting for work
    // A wake-up is on its way to a sleeper. Wake-ups are costly and a fast
    // poster would otherwise wake every worker for one job each: at most one
    // is in flight, and a woken worker that leaves jobs behind passes it on.
    bool wake_pending = false;

    // A worker watching for work (at most one): posts need not wake anyone,
    // it takes the next job itself. `posted` counts every post, for the
    // watcher to see one without the mutex.
    std::atomic<std::int64_t> idle_spin_ns{0};
    bool spinning = false;
    std::atomic<std::uint64_t> posted{0};
    // Until when workers sleep at once instead of watching (steady clock,
    // ns): set when a watch found the machine busy. A watcher the scheduler
    // takes off its core holds back the very job it watches for (posts do
    // not wake sleepers while it watches) and takes a core the poster needs.
    std::int64_t spin_barred_until_ns = 0;  // under the mutex

    // Called with the mutex held: starts another worker when more jobs wait
    // than workers are free to take them (starting, between jobs, watching or
    // asleep: each looks at the queue before it sleeps) and the queue may
    // have more. A worker that cannot be started is not an error while
    // others run: they take the job in turn.
    void _start_worker_if_needed()
    {
        const std::size_t free = workers.size() - running_count;
        if (stopping || pending.size() <= free || workers.size() >= running.size())
            return;
        try {
            const std::size_t slot = workers.size();
            workers.emplace_back([this, slot] { work(slot); });
        } catch (const std::exception& e) {
            // No thread (std::system_error) or no memory for one
            // (std::bad_alloc): the job is queued either way, and a running
            // worker takes it.
            VYRO_LOG_WARNING("global", "job queue '%s': cannot start another worker: %s\n", name.c_str(), e.what());
        }
    }

    // Called with the mutex held; true when the caller must notify_one.
    bool _should_wake()
    {
        if (pending.empty() || sleeping == 0 || wake_pending || spinning)
            return false;
        wake_pending = true;
        return true;
    }

    // Called with the mutex held, as the one watcher: lets go of it while
    // watching, holds it again on return.
    // Whether a worker out of jobs may watch now (mutex held).
    bool _may_watch()
    {
        if (spinning || idle_spin_ns.load(std::memory_order_relaxed) <= 0)
            return false;
        return steady_ns() >= spin_barred_until_ns;
    }

    static std::int64_t steady_ns()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void watch_for_work(std::unique_lock<std::mutex>& lock)
    {
        const auto spin = std::chrono::nanoseconds(idle_spin_ns.load(std::memory_order_relaxed));
        const std::uint64_t seen = posted.load(std::memory_order_relaxed);
        spinning = true;
        lock.unlock();
        auto last = std::chrono::steady_clock::now();
        const auto until = last + spin;
        bool busy_machine = false;
        for (unsigned round = 1;; ++round) {
            if (posted.load(std::memory_order_acquire) != seen || done.load(std::memory_order_acquire))
                break;
            detail::cpu_relax();
            // The clock is read now and then: a pause is far cheaper.
            if (round % 64 != 0)
                continue;
            const auto now = std::chrono::steady_clock::now();
            // 64 pauses take a few microseconds; far longer means this
            // thread lost its core meanwhile: the machine has no idle core.
            if (now - last > std::chrono::microseconds(busy_gap_us)) {
                busy_machine = true;
                break;
            }
            last = now;
            if (now >= until)
                break;
            // Another thread waiting for this core (the poster, on a loaded
            // machine) gets it; on an idle one this returns at once.
            std::this_thread::yield();
        }
        lock.lock();
        spinning = false;
        if (busy_machine)
            spin_barred_until_ns = steady_ns() + std::chrono::nanoseconds(busy_bar).count();
    }
    // A gap between two looks at the clock that only a lost core explains,
    // and how long workers then sleep at once before they watch again.
    static constexpr int busy_gap_us = 200;
    static constexpr std::chrono::milliseconds busy_bar{20};
    bool stopping = false;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;

    // One acquisition of the mutex per job: a worker clears its finished job
    // and takes the next in the same hold, and releases the finished job's
    // resources after letting go.
    void work(std::size_t slot)
    {
        t_worker_of = this;
        detail::name_this_thread(name);
        apply_priority(priority);
        apply_affinity(affinity);
        job_ptr current;
        job_ptr finished;
        bool watched = false;  // since its last job: once, then it sleeps
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (finished) {
                running[slot] = nullptr;
                --running_count;
                if (running_count == 0 && pending.empty())
                    idle.notify_all();
            }
            if (!stopping && pending.empty()) {
                if (finished) {
                    lock.unlock();
                    finished.reset();
                    lock.lock();
                    continue;  // look again: the queue may have changed meanwhile
                }
                if (!watched && _may_watch()) {
                    watched = true;
                    watch_for_work(lock);
                    continue;  // look again, and sleep if nothing came
                }
                ++sleeping;
                while (!stopping && pending.empty()) {
                    work_available.wait(lock);
                    // Any wake-up, spurious or not, uses up the one in
                    // flight, so that a later post sends another.
                    wake_pending = false;
                }
                --sleeping;
            }
            if (stopping)
                break;
            current = std::move(pending.front());
            pending.pop_front();
            watched = false;
            running[slot] = current.get();
            ++running_count;
            const bool wake = _should_wake();
            lock.unlock();
            if (wake)
                work_available.notify_one();

            finished.reset();
            detail::run_job(*current, done, name);
            finished = std::move(current);

            lock.lock();
        }
        lock.unlock();
        finished.reset();
    }

    void stop()
    {
        std::deque<job_ptr> dropped;
        std::vector<std::thread> started;
        {
            std::lock_guard<std::mutex> lock(mutex);
            started.swap(workers);
            stopping = true;
            done.store(true, std::memory_order_release);
            dropped.swap(pending);
            for (auto& job : dropped)
                job->cancel();
            for (job* each : running)
                if (each)
                    each->cancel();
        }
        work_available.notify_all();
        idle.notify_all();
        for (auto& worker : started)
            if (worker.joinable())
                worker.join();
    }
};

job_queue::job_queue(std::string name, unsigned worker_count, unsigned priority, std::uint32_t affinity,
                     std::size_t max_pending)
    : m_impl(std::make_unique<impl>())
{
    m_impl->name = std::move(name);
    m_impl->priority = priority;
    m_impl->affinity = affinity;
    m_impl->max_pending = max_pending;
    worker_count = std::max(1u, worker_count);
    m_impl->running.assign(worker_count, nullptr);
    m_impl->workers.reserve(worker_count);
    try {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->workers.emplace_back([impl = m_impl.get()] { impl->work(0); });
    } catch (const std::system_error& e) {
        throw exception("job queue '" + m_impl->name + "': cannot start a worker: " + e.what(), e.code().value());
    }
}

job_queue::~job_queue()
{
    VYRO_ASSERT(!is_worker_thread());
    m_impl->stop();
}

bool job_queue::enqueue_job(job_ptr job)
{
    if (!job)
        return false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (m_impl->stopping || m_impl->pending.size() >= m_impl->max_pending)
            return false;
        m_impl->pending.push_back(std::move(job));
        m_impl->posted.fetch_add(1, std::memory_order_release);
        // A busy worker comes back for the job by itself.
        wake = m_impl->_should_wake();
        m_impl->_start_worker_if_needed();
    }
    if (wake)
        m_impl->work_available.notify_one();
    return true;
}

bool job_queue::enqueue(std::function<void()> function)
{
    return enqueue_job(std::make_shared<function_job>(std::move(function)));
}

const std::string& job_queue::name() const { return m_impl->name; }

unsigned job_queue::worker_count() const { return static_cast<unsigned>(m_impl->running.size()); }

std::size_t job_queue::pending_jobs() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->pending.size();
}

std::size_t job_queue::running_jobs() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->running_count;
}

bool job_queue::is_stopping() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->stopping;
}

bool job_queue::is_worker_thread() const { return t_worker_of == m_impl.get(); }

void job_queue::set_idle_spin(std::chrono::microseconds spin)
{
    m_impl->idle_spin_ns.store(std::chrono::nanoseconds(spin).count(), std::memory_order_relaxed);
}

bool job_queue::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->idle.wait_for(
        lock, timeout, [&] { return m_impl->stopping || (m_impl->pending.empty() && m_impl->running_count == 0); });
}

}  // namespace vyro::kit
