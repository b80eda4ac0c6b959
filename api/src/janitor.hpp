#pragma once
// Any thread posts and waits; the jobs run on the janitor's own thread, one
// at a time, in the order they were posted.
//
// The server's clean-up work that may take long (withdrawing a closed
// connection's routes and subscriptions, which grows with their number)
// runs here, never on the I/O thread. A job that throws is logged within
// the log budget and the next one runs. The mutex is a leaf: nothing else
// is taken while it is held, and no job runs under it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vyro::api::detail {

class janitor {
public:
    // Starts the thread.
    janitor();
    // stop().
    ~janitor();
    janitor(const janitor&) = delete;
    janitor& operator=(const janitor&) = delete;

    // Runs `job` after every job posted before it. Posted after stop(), it
    // never runs (it goes with the janitor).
    void post(std::function<void()> job);
    // Waits until no job is queued or running; false after `timeout`.
    bool wait_until_idle(std::chrono::milliseconds timeout);
    // Runs the jobs posted so far (they give back what closed connections
    // held), then ends the thread and joins it. Once; later calls return.
    void stop();

private:
    void _run();

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace vyro::api::detail
