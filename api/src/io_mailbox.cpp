#include "io_mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace vyro::api::detail {

namespace {

int make_event()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot make the I/O thread's eventfd");
    return fd;
}

}  // namespace

io_mailbox::io_mailbox(boost::asio::io_context& io) : m_event(io, make_event()) {}

io_mailbox::~io_mailbox()
{
    boost::system::error_code ignored;
    m_event.close(ignored);
}

void io_mailbox::start()
{
    if (!m_waiting)
        _wait();
}

void io_mailbox::post(std::function<void()> job)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wake = m_jobs.empty();
        m_jobs.push_back(std::move(job));
    }
    // Only the first job since the last drain wakes the I/O thread: the
    // drain takes every job there is.
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_event.native_handle(), &one, sizeof one);
    }
}

void io_mailbox::_wait()
{
    m_waiting = true;
    // A wait, then one read that finds the count: a read started at once
    // would first fail with EAGAIN every time.
    m_event.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& error) {
        m_waiting = false;
        if (error)
            return;
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(m_event.native_handle(), &count, sizeof count);
        _run_posted();
        _wait();
    });
}

void io_mailbox::_run_posted()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.swap(m_jobs);
    }
    for (auto& job : m_running)
        job();
    m_running.clear();
}

}  // namespace vyro::api::detail
