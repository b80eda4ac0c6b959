#pragma once
// Work handed to an I/O thread by other threads, with one eventfd write to
// wake it and no lock that the I/O thread holds while it runs.
//
// Posting to the I/O service from a router worker interrupts the reactor
// under the service's own lock; the I/O thread, woken on another core, then
// blocks on that lock: three futex calls and two context switches for every
// answer a worker hands over. Here the worker takes only the mailbox's
// mutex (held for a push or a swap) and writes the eventfd when the box was
// empty; the I/O thread reads the eventfd and runs what was posted, in
// order.
//
// The mailbox is also the I/O thread's first lane: its loop calls
// run_ready() before each handler of the I/O service, so that what is
// posted here (answers, turns of a link) runs ahead of the reads already
// waiting there, instead of behind every one of them.
//
// Threads: post() from any thread, the I/O thread included (the job then
// runs later, never inside the call); the jobs run on the thread that runs
// the I/O service, in order. start() and run_ready() on that thread (or
// before it runs). A job that throws ends its turn of the mailbox there,
// and the exception leaves run_ready() (or the I/O service's run); the
// jobs behind it run at the next turn, ahead of those posted since, and
// keeping them allocates nothing. Jobs still in the box when the mailbox
// is destroyed are destroyed without running.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vyro::api::detail {

class io_mailbox {
public:
    explicit io_mailbox(boost::asio::io_context& io);
    ~io_mailbox();
    io_mailbox(const io_mailbox&) = delete;
    io_mailbox& operator=(const io_mailbox&) = delete;

    // Arms the wait for posted work; again after the I/O service restarted.
    void start();
    void post(std::function<void()> job);
    // The job wake_standing() asks for: set once, before the I/O thread runs.
    void set_standing(std::function<void()> job);
    // Has the standing job run at the I/O thread's next turn of the mailbox.
    // Allocates nothing and never throws: for a thread whose allocation just
    // failed (lost_answers.hpp).
    void wake_standing() noexcept;
    // Runs the jobs posted so far (not those they post); false when there
    // were none. I/O thread.
    bool run_ready();

private:
    void _wait();
    bool _run_posted();
    void _drop_batch() noexcept;
    // Writes the eventfd; allocates nothing.
    void _wake() noexcept;

    boost::asio::posix::stream_descriptor m_event;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;
    // Whether m_jobs may hold any: the I/O thread's loop looks without the
    // lock.
    std::atomic<bool> m_posted{false};
    std::function<void()> m_standing;
    std::atomic<bool> m_standing_due{false};
    // The batch being run and its next job (I/O thread): after a job threw,
    // the rest of its batch waits here.
    std::vector<std::function<void()>> m_batch;
    std::size_t m_next = 0;
    bool m_running = false;  // I/O thread
    bool m_waiting = false;  // I/O thread
};

}  // namespace vyro::api::detail
