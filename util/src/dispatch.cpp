/*
 * Runs functions on named worker queues, at once or after a delay. A dp_queue wraps each function
 * in a dp_queue_job; async puts it on the job queue, and async_after gives it to the queue's
 * scheduler together with that job queue. The free functions without a queue argument use one
 * background queue, which dp_initialize creates and dp_shutdown lets go.
 */
#include "vyro/util/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "vyro/kit/assert.hpp"
#include "vyro/kit/guid.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/system_info.hpp"

namespace vyro::util {

namespace {

// Set by the host between dp_initialize and dp_shutdown only; not locked.
std::shared_ptr<dp_queue> s_background_queue;

// Zero or less asks for the default, the processor count but at least 8: 4 processors give 8
// workers, 16 give 16.
unsigned workers_for(int requested)
{
    if (requested > 0)
        return static_cast<unsigned>(requested);
    return std::max(8u, vyro::kit::system_info::cpu_count());
}

std::chrono::nanoseconds to_nanoseconds(const boost::posix_time::time_duration& delay)
{
    // Special values have no usable tick count and must be sorted out first. Positive infinity
    // becomes the longest delay; negative infinity and not_a_date_time become no delay.
    if (delay.is_special())
        return delay.is_pos_infinity() ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(delay.total_nanoseconds());
}

}  // namespace

dp_queue_job::dp_queue_job(const std::function<void()>& function)
    : vyro::kit::job(vyro::kit::guid::from_random().to_string()), m_function(function)
{
}

dp_queue_job::~dp_queue_job() = default;

// The flag passed in is not read, so a function that has begun is not interrupted through it. A
// std::exception it throws is logged and goes no further; an empty function does nothing.
void dp_queue_job::execute(const std::atomic<bool>&)
{
    try {
        if (m_function)
            m_function();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("util", "dispatch: Job threw an exception: %s\n", e.what());
    }
}

dp_queue::dp_queue(const std::string& name, int worker_count)
    : m_job_queue(name, workers_for(worker_count), vyro::kit::job_queue::default_priority,
                  vyro::kit::job_queue::unbound, vyro::kit::job_queue::unlimited),
      m_scheduler("RunLoopScheduler")
{
}

// The last reference must not be dropped by a job running on this queue, for instance one that
// captured the shared_ptr.
dp_queue::~dp_queue() { VYRO_ASSERT(!m_job_queue.is_worker_thread()); }

void dp_queue::async(const std::function<void()>& function)
{
    m_job_queue.enqueue_job(std::make_shared<dp_queue_job>(function));
}

void dp_queue::async_after(boost::posix_time::time_duration delay, const std::function<void()>& function)
{
    m_scheduler.schedule_run_loop_job(std::make_shared<dp_queue_job>(function), to_nanoseconds(delay), m_job_queue);
}

const std::string& dp_queue::name() const { return m_job_queue.name(); }

unsigned dp_queue::worker_count() const { return m_job_queue.worker_count(); }

void dp_initialize()
{
    VYRO_ASSERT(!s_background_queue);
    if (s_background_queue)
        return;
    s_background_queue = std::make_shared<dp_queue>("background", 0);
}

void dp_shutdown()
{
    VYRO_ASSERT(s_background_queue);
    // Drops only this reference; a caller that still holds the shared_ptr keeps the queue alive.
    s_background_queue.reset();
}

std::shared_ptr<dp_queue> dp_background_queue() { return s_background_queue; }

void dp_async(const std::function<void()>& function) { dp_async(dp_background_queue(), function); }

void dp_async(std::shared_ptr<dp_queue> queue, const std::function<void()>& function)
{
    VYRO_ASSERT(queue);
    queue->async(function);
}

void dp_async_after(boost::posix_time::time_duration delay, const std::function<void()>& function)
{
    dp_async_after(dp_background_queue(), delay, function);
}

void dp_async_after(std::shared_ptr<dp_queue> queue, boost::posix_time::time_duration delay,
                    const std::function<void()>& function)
{
    VYRO_ASSERT(queue);
    queue->async_after(delay, function);
}

}  // namespace vyro::util
