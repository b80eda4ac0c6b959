#include "vyro/kit/job_queue.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "job_runner.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/exception.hpp"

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

struct job_queue::impl {
    std::string name;
    unsigned priority;
    std::uint32_t affinity;
    std::size_t max_pending;

    mutable std::mutex mutex;
    std::condition_variable work_available;
    std::condition_variable idle;
    std::deque<job_ptr> pending;
    std::vector<job_ptr> running;  // one slot per worker
    std::size_t running_count = 0;
    bool stopping = false;
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;

    void work(std::size_t slot)
    {
        detail::name_this_thread(name);
        apply_priority(priority);
        apply_affinity(affinity);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work_available.wait(lock, [&] { return stopping || !pending.empty(); });
            if (stopping)
                return;
            job_ptr job = std::move(pending.front());
            pending.pop_front();
            running[slot] = job;
            ++running_count;
            lock.unlock();

            detail::run_job(*job, done, name);

            lock.lock();
            running[slot].reset();
            --running_count;
            if (running_count == 0 && pending.empty())
                idle.notify_all();
            lock.unlock();
            job.reset();  // release the job's resources outside the lock
            lock.lock();
        }
    }

    void stop()
    {
        std::deque<job_ptr> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            done.store(true, std::memory_order_release);
            dropped.swap(pending);
            for (auto& job : dropped)
                job->cancel();
            for (auto& job : running)
                if (job)
                    job->cancel();
        }
        work_available.notify_all();
        idle.notify_all();
        for (auto& worker : workers)
            if (worker.joinable())
                worker.join();
        workers.clear();
    }
};

job_queue::job_queue(std::string name, unsigned worker_count, unsigned priority,
                     std::uint32_t affinity, std::size_t max_pending)
    : m_impl(std::make_unique<impl>())
{
    m_impl->name = std::move(name);
    m_impl->priority = priority;
    m_impl->affinity = affinity;
    m_impl->max_pending = max_pending;
    worker_count = std::max(1u, worker_count);
    m_impl->running.resize(worker_count);
    try {
        for (unsigned i = 0; i < worker_count; ++i)
            m_impl->workers.emplace_back([this, i] { m_impl->work(i); });
    } catch (const std::system_error& e) {
        m_impl->stop();
        throw exception("job queue '" + m_impl->name + "': cannot start a worker: " + e.what(),
                        e.code().value());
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
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (m_impl->stopping || m_impl->pending.size() >= m_impl->max_pending)
            return false;
        m_impl->pending.push_back(std::move(job));
    }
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

bool job_queue::is_worker_thread() const
{
    const auto self = std::this_thread::get_id();
    // The list is fixed once the constructor has returned.
    return std::any_of(m_impl->workers.begin(), m_impl->workers.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
}

bool job_queue::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->idle.wait_for(lock, timeout, [&] {
        return m_impl->stopping || (m_impl->pending.empty() && m_impl->running_count == 0);
    });
}

}  // namespace vyro::kit
