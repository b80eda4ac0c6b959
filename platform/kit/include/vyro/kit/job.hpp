#pragma once
// A unit of work for job queues, run loops and the scheduler.
//
// Jobs are shared: whoever enqueues one hands over a job_ptr and may keep a
// copy. A queue runs each job at most once, on one of its threads; a job that
// is dropped (its queue stopped before it began) never runs and is released.
// A job that throws is contained by the queue: the exception is logged under
// "global" and the queue goes on with the next job.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vyro::kit {

class job {
public:
    explicit job(std::string id = {});
    virtual ~job();
    job(const job&) = delete;
    job& operator=(const job&) = delete;

    const std::string& id() const { return m_id; }

    // Marks the job cancelled. A job that has not begun will not; a running
    // job is only told (is_cancelled, current_job_is_cancelled) and may stop
    // early or run to its end.
    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    bool is_cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // The work. `done` turns true when the owning queue or loop is stopping.
    virtual void execute(const std::atomic<bool>& done) = 0;

private:
    std::string m_id;
    std::atomic<bool> m_cancelled{false};
};

using job_ptr = std::shared_ptr<job>;

// A job that calls a function.
class function_job : public job {
public:
    explicit function_job(std::function<void()> function, std::string id = {});
    void execute(const std::atomic<bool>& done) override;

private:
    std::function<void()> m_function;
};

// Whether the calling thread is running a job that has been cancelled (its
// queue is being destroyed, for one). False outside jobs.
bool current_job_is_cancelled();

}  // namespace vyro::kit
