#pragma once
// Hands jobs to a job queue once their delay has passed.
//
// Each scheduled job has a due time (the moment it was scheduled plus its
// delay). An alarm on the kit's timer pool takes every job whose time has
// come, earliest first (in scheduling order for equal times), and appends it
// to its target queue exactly as enqueue_job does; the job then waits behind
// the jobs already queued there.
//
// Destruction drops every job not yet handed over: those never run. Every
// target queue must outlive the scheduler (a dispatch queue holds its
// scheduler as a member declared after its job queue, so it goes first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vyro/kit/job.hpp"
#include "vyro/kit/job_queue.hpp"
#include "vyro/kit/timer.hpp"

namespace vyro::kit {

class run_loop_scheduler : private timer::callback {
public:
    explicit run_loop_scheduler(std::string name = "RunLoopScheduler");
    ~run_loop_scheduler() override;
    run_loop_scheduler(const run_loop_scheduler&) = delete;
    run_loop_scheduler& operator=(const run_loop_scheduler&) = delete;

    // A negative delay counts as none, one beyond a century as a century.
    // Returns an identifier for cancel().
    std::uint64_t schedule_run_loop_job(job_ptr job, std::chrono::nanoseconds delay, job_queue& queue);

    // Withdraws a job not yet handed over; false when it is gone already.
    bool cancel(std::uint64_t id);

    std::size_t pending_jobs() const;
    const std::string& name() const { return m_name; }

private:
    using clock = std::chrono::steady_clock;
    using key = std::pair<clock::time_point, std::uint64_t>;
    struct entry {
        job_ptr job;
        job_queue* queue;
    };

    void alarm(timer& timer) override;
    void _arm_for_earliest(clock::time_point now);

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::map<key, entry> m_jobs;
    std::uint64_t m_next_id = 1;
    // Declared last, destroyed first: no alarm runs once the members above go.
    timer m_timer;
};

}  // namespace vyro::kit
