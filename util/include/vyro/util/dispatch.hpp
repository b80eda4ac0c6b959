#pragma once
// Dispatch queues: named pools of worker threads that run functions in the
// order they were posted, at once or after a delay.
//
// One process-wide queue, "background", exists from dp_initialize() to
// dp_shutdown(); dp_async and dp_async_after post to it. Components that need
// their own workers make a dp_queue (always owned through std::shared_ptr).
//
// Threads: a function runs on one of its queue's workers. Jobs start in the
// order they reached the queue; with several workers they run side by side
// and may finish in any order. Posting may happen from any thread, including
// a worker of the same queue, and never blocks or fails.
//
// Delays: a delayed function joins the queue once its delay has passed
// (behind the jobs already waiting). It cannot be withdrawn; it runs unless
// its queue is destroyed first.
//
// Errors: a function that throws a std::exception is logged at level 1 under
// "util" ("dispatch: Job threw an exception: <what>"); anything else thrown
// is logged under "global". The queue goes on with the next job.
//
// Lifetime: a queue ends when its last shared_ptr goes. Destruction drops the
// delayed functions not yet due and the functions still waiting (none of
// them runs) and returns after the running ones have finished. The last
// reference must not be released from one of the queue's own functions: that
// would wait for itself and is an assertion.
//
// Shared data: posted functions protect what they share themselves. A
// function posted from inside an object's locked operation may call that
// object's public operations; they wait until the poster has let go.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "vyro/kit/job.hpp"
#include "vyro/kit/job_queue.hpp"
#include "vyro/kit/run_loop_scheduler.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::util {

// One posted function; its identifier is a fresh random GUID.
class dp_queue_job : public vyro::kit::job {
public:
    explicit dp_queue_job(const std::function<void()>& function);
    ~dp_queue_job() override;

    // Runs the function to its end whatever the stop flag says.
    void execute(const std::atomic<bool>& done) override;

private:
    std::function<void()> m_function;
};

class dp_queue : public shared_object<dp_queue> {
public:
    // Starts the workers at once: `worker_count` of them when above 0,
    // otherwise max(8, processor count).
    dp_queue(const std::string& name, int worker_count);
    ~dp_queue() override;

    void async(const std::function<void()>& function);
    // Negative delays count as none; +infinity as never (while the queue lives).
    void async_after(boost::posix_time::time_duration delay, const std::function<void()>& function);

    const std::string& name() const;
    unsigned worker_count() const;

private:
    // Destroyed in reverse: the scheduler (delayed jobs) goes before the job
    // queue it feeds.
    vyro::kit::job_queue m_job_queue;
    vyro::kit::run_loop_scheduler m_scheduler;
};

// Creates the "background" queue. Assertion "!s_background_queue": none exists.
void dp_initialize();
// Gives up the process's reference to the background queue, which normally
// ends it. Assertion "s_background_queue": it exists.
void dp_shutdown();
// A copy of the background queue's pointer; empty outside initialize/shutdown.
std::shared_ptr<dp_queue> dp_background_queue();

// The queue forms assert "queue" (not empty); the background forms use
// dp_background_queue() and so assert between dp_shutdown and dp_initialize.
void dp_async(const std::function<void()>& function);
void dp_async(std::shared_ptr<dp_queue> queue, const std::function<void()>& function);
void dp_async_after(boost::posix_time::time_duration delay, const std::function<void()>& function);
void dp_async_after(std::shared_ptr<dp_queue> queue, boost::posix_time::time_duration delay,
                    const std::function<void()>& function);

}  // namespace vyro::util
