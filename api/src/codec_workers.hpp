#pragma once
// The threads that decode clients' messages and encode what is sent to
// them, so that the server's I/O thread only moves bytes: a 30 MB JSON text
// takes seconds to parse, and every other client waited for it.
//
// Jobs run in the turns of codec_turns.hpp: one at a time per user, in
// order; users in turn, first users (root) ahead; long jobs on all workers
// but one.
//
// Threads: post() from any thread. A job runs on a worker and must not
// wait for another job. stop() (or destruction) joins the workers after
// the jobs under way; jobs never taken are destroyed by the caller of
// stop(), and a job posted after it is destroyed at once, on the poster's
// thread.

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
    // `threads` workers (at least two: one is kept for short jobs).
    explicit codec_workers(std::size_t threads);
    ~codec_workers();
    codec_workers(const codec_workers&) = delete;
    codec_workers& operator=(const codec_workers&) = delete;

    void post(std::uint32_t user, bool first, bool is_long, std::function<void()> job);
    void stop();

    // The workers for this machine: a few, never all its cores (the router
    // runs its handlers on the others).
    static std::size_t default_threads();

private:
    void _run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    codec_turns<std::function<void()>> m_turns;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace vyro::api::detail
