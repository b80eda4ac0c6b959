#pragma once
// A named pool of worker threads running jobs first in, first out.
//
// The first worker starts in the constructor, the others as they are
// needed: when a job is enqueued while more jobs wait than workers are idle,
// up to the queue's worker count (a queue fed one job at a time keeps one
// thread). enqueue_job() appends and returns at once; each free worker takes
// the oldest waiting job, so jobs start in the order they were enqueued (with
// several workers they may finish in any order). Destruction drops every
// waiting job (it never runs), marks the running ones cancelled, and returns
// only after every worker has finished its job. Destroying a queue from one of its own jobs would wait for itself:
// that is an assertion ("!is_worker_thread()").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "vyro/kit/job.hpp"

namespace vyro::kit {

class job_queue {
public:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    // Thread priorities run from 0 to 30 and map linearly onto the range of
    // the worker's scheduling policy (a single value for the default policy).
    static constexpr unsigned default_priority = 15;
    static constexpr unsigned max_priority = 30;
    // Affinity: bit n allows processor n; all bits set leaves workers unbound.
    static constexpr std::uint32_t unbound = 0xFFFFFFFFu;

    // `worker_count` 0 counts as 1: the most workers the queue runs. Throws
    // vyro::kit::exception when its first worker cannot be started; a later
    // one that cannot be started is logged, and the jobs wait for the others.
    explicit job_queue(std::string name, unsigned worker_count = 1, unsigned priority = default_priority,
                       std::uint32_t affinity = unbound, std::size_t max_pending = unlimited);
    ~job_queue();
    job_queue(const job_queue&) = delete;
    job_queue& operator=(const job_queue&) = delete;

    // False (and the job is not kept) when `max_pending` jobs already wait,
    // when the queue is stopping, or when `job` is empty.
    bool enqueue_job(job_ptr job);
    bool enqueue(std::function<void()> function);

    const std::string& name() const;
    // The most workers the queue runs (not how many have started).
    unsigned worker_count() const;
    std::size_t pending_jobs() const;
    std::size_t running_jobs() const;
    bool is_stopping() const;
    // Whether the calling thread is one of this queue's workers.
    bool is_worker_thread() const;

    // Waits until no job waits or runs; false when `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);

    // A worker that runs out of jobs watches for the next one this long
    // before it sleeps (one worker at a time; a job posted meanwhile is
    // taken without waking anyone through the kernel). For queues fed one
    // job at a time by a caller that waits on the answer; 0, the default,
    // sends workers to sleep at once. The watcher yields its core between
    // looks; one that finds it lost its core meanwhile (the machine has no
    // idle core) stops, and workers sleep at once for a while after: there a
    // watcher would hold back the job it watches for.
    void set_idle_spin(std::chrono::microseconds spin);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::kit
