#pragma once
// The threads that decode clients' messages and encode what is sent to
// them, so that the server's I/O thread only moves bytes: a 30 MB JSON text
// takes seconds to parse, and every other client waited for it.
//
// Jobs run in the turns of codec_turns.hpp, the one rule of which job runs
// next and of how many long ones run at once.
//
// A job that throws (an allocation failure: the input is the client's)
// ends there; its `failed` continuation, if any, then runs on the worker
// with the exception's text, so that whoever waits for the job hears of it
// (the server closes the connection whose frame failed, or completes
// FAULTED the request whose frame for a link failed) instead of waiting for
// ever. The worker goes on.
//
// Threads: post() from any thread. A job runs on a worker and must not
// wait for another job. stop() (or destruction) joins the workers after
// the jobs under way; jobs never taken are destroyed by the caller of
// stop(), unrun, and a job posted after it is destroyed at once, on the
// poster's thread. stop() allocates nothing, so that a server stops when
// memory has run out.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codec_turns.hpp"

namespace vyro::api::detail {

class codec_workers {
public:
    // `threads` workers (at least two), and one more: codec_turns.hpp
    // counts its long slots against them.
    explicit codec_workers(std::size_t threads);
    ~codec_workers();
    codec_workers(const codec_workers&) = delete;
    codec_workers& operator=(const codec_workers&) = delete;

    using failure = std::function<void(const char* what)>;
    // Throws (an allocation) with the job not queued.
    void post(std::uint32_t user, bool first, bool is_long, std::function<void()> job, failure failed = nullptr);
    void stop();
    // Jobs posted and not yet taken by a worker (tests).
    std::size_t waiting();

    // The workers for this machine: a few, never all its cores (the router
    // runs its handlers on the others).
    static std::size_t default_threads();

    // Tests: the next `count` jobs of any workers throw std::bad_alloc
    // before their work.
    static std::atomic<int>& failing_jobs();
    // Tests: the next `count` posts to any workers throw std::bad_alloc, as
    // when queuing the job cannot allocate.
    static std::atomic<int>& failing_posts();

private:
    struct job_t;
    void _run();
    void _run_job(job_t& job);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    struct job_t {
        std::function<void()> run;
        failure failed;
    };
    codec_turns<job_t> m_turns;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace vyro::api::detail
