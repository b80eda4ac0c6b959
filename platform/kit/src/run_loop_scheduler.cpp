/*
 * Holds delayed jobs in a map ordered by due time and hands each to its own queue once due, with a
 * single timer armed for the front entry. Scheduling re-arms only when the front changes, and an
 * alarm moves out what is due, then arms for the rest. m_mutex guards the map and those re-arms.
 */
#include "vyro/kit/run_loop_scheduler.hpp"

#include <algorithm>

namespace vyro::kit {

namespace {

// Far enough to mean "never" without overflowing the clock's arithmetic.
constexpr std::chrono::nanoseconds longest_delay = std::chrono::hours(24 * 365 * 100);

}  // namespace

// Re-entrant timer: a job scheduled while an alarm is finishing must not see
// its expiry dropped; alarms serialise on m_mutex instead.
run_loop_scheduler::run_loop_scheduler(std::string name) : m_name(std::move(name)), m_timer(*this, m_name, true) {}

run_loop_scheduler::~run_loop_scheduler()
{
    // The timer is stopped before the map is emptied, and the jobs are cancelled once m_mutex is
    // released.
    m_timer.stop();
    std::map<key, entry> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_jobs);
    }
    for (auto& item : dropped)
        item.second.job->cancel();
}

// The queue is kept as a bare pointer, so it must outlive the job's wait here. A negative delay
// counts as zero.
std::uint64_t run_loop_scheduler::schedule_run_loop_job(job_ptr job, std::chrono::nanoseconds delay, job_queue& queue)
{
    const auto now = clock::now();
    const auto due = now + std::clamp(delay, std::chrono::nanoseconds::zero(), longest_delay);
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t id = m_next_id++;
    // Ids grow, so jobs with equal due times keep their scheduling order and a tie with the front
    // needs no re-arm.
    const bool earliest = m_jobs.empty() || key(due, id) < m_jobs.begin()->first;
    m_jobs.emplace(key(due, id), entry{std::move(job), &queue});
    if (earliest)
        _arm_for_earliest(now);
    return id;
}

// Ids are not the leading sort key, hence the linear search. False also covers a job already
// handed to its queue.
bool run_loop_scheduler::cancel(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        if (it->first.second == id) {
            it->second.job->cancel();
            m_jobs.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t run_loop_scheduler::pending_jobs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size();
}

void run_loop_scheduler::alarm(timer&)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = clock::now();
    while (!m_jobs.empty() && m_jobs.begin()->first.first <= now) {
        auto node = m_jobs.extract(m_jobs.begin());
        // Runs with m_mutex held, so enqueue_job must not call back into this scheduler.
        node.mapped().queue->enqueue_job(std::move(node.mapped().job));
    }
    if (!m_jobs.empty())
        _arm_for_earliest(now);
}

void run_loop_scheduler::_arm_for_earliest(clock::time_point now)
{
    const auto wait = m_jobs.begin()->first.first - now;
    m_timer.start(
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), std::chrono::nanoseconds::zero()), false);
}

}  // namespace vyro::kit
