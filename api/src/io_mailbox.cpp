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
        m_posted.store(true, std::memory_order_release);
    }
    // Only the first job since the last drain wakes the I/O thread: the
    // drain takes every job there is.
    if (wake)
        _wake();
}

void io_mailbox::set_standing(std::function<void()> job) { m_standing = std::move(job); }

void io_mailbox::wake_standing() noexcept
{
    m_standing_due.store(true, std::memory_order_release);
    m_posted.store(true, std::memory_order_release);
    _wake();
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
        // Armed again first: a job that throws leaves the wait in place.
        _wait();
        _run_posted();
    });
}

bool io_mailbox::run_ready() { return m_posted.load(std::memory_order_acquire) && _run_posted(); }

bool io_mailbox::_run_posted()
{
    // Never inside a job of its own: the rest of that batch would run after
    // jobs posted later.
    if (m_running)
        return false;
    bool ran = false;
    if (m_standing && m_standing_due.exchange(false, std::memory_order_acq_rel)) {
        ran = true;
        try {
            m_standing();
        } catch (...) {
            // Its work is still there: tried again at the next turn.
            m_standing_due.store(true, std::memory_order_release);
            m_posted.store(true, std::memory_order_release);
            throw;
        }
    }
    m_running = true;
    try {
        // What is left of a batch in which a job threw runs first, then
        // what was posted since.
        for (bool taken = false;; taken = true) {
            while (m_next < m_batch.size()) {
                ran = true;
                // Counted before it runs: a job that throws is not run
                // again.
                m_batch[m_next++]();
            }
            _drop_batch();
            if (taken)
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_batch.swap(m_jobs);
            m_posted.store(false, std::memory_order_relaxed);
        }
    } catch (...) {
        m_running = false;
        // The jobs after the one that threw stay where they are, in order,
        // and run first at the next turn: keeping them allocates nothing,
        // so none is lost however little memory is left (one may be a
        // link's only turn).
        if (m_next < m_batch.size()) {
            m_posted.store(true, std::memory_order_release);
            _wake();
        }
        throw;
    }
    m_running = false;
    return ran;
}

void io_mailbox::_drop_batch() noexcept
{
    std::vector<std::function<void()>>().swap(m_batch);
    m_next = 0;
}

void io_mailbox::_wake() noexcept
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_event.native_handle(), &one, sizeof one);
}

}  // namespace vyro::api::detail
