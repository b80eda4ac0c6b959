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
// Threads: post() from any thread; the jobs run on the thread that runs the
// I/O service. start() on that thread (or before it runs). Jobs still in the
// box when the mailbox is destroyed are destroyed without running.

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

private:
    void _wait();
    void _run_posted();

    boost::asio::posix::stream_descriptor m_event;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;
    std::vector<std::function<void()>> m_running;  // I/O thread
    bool m_waiting = false;                        // I/O thread
};

}  // namespace vyro::api::detail
