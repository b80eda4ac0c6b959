#include "file_copies.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "vyro/pipeline/kelvra_capsule.hpp"

namespace vyro::pipeline {

namespace {

// Reads `size` bytes at `offset` in `source` and writes them to `out`
// through `buffer`; raises what the copy failed of.
void copy_range(int source, std::uint64_t offset, std::uint64_t size, int out, std::uint8_t* buffer,
                std::size_t buffer_size, const std::string& what)
{
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_size));
        const ssize_t n = ::pread(source, buffer, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A capsule that cannot be read is as short as one that ends early.
        if (n <= 0)
            throw capsule_exception("Failed to read_at_least() from capsule!");
        std::error_code ec;
        if (!vyro::kit::write_all(out, buffer, static_cast<std::size_t>(n), ec))
            throw std::system_error(ec, what);
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace

struct file_copies::state {
    struct job {
        vyro::kit::unique_fd out;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::string what;
    };

    int source = -1;
    std::size_t buffer_size = 0;
    std::size_t max_queued = 0;

    std::mutex mutex;
    std::condition_variable work;  // a job queued, or stopping
    std::condition_variable room;  // a job done, or a failure
    std::deque<job> queue;
    std::size_t busy = 0;  // jobs taken and not done
    std::exception_ptr failure;
    bool stopping = false;

    // Keeps the first failure and drops the queue (the files are closed
    // outside the lock).
    void fail(std::exception_ptr error)
    {
        std::deque<job> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure)
                failure = std::move(error);
            dropped.swap(queue);
        }
        room.notify_all();
    }

    // Does `job` through `buffer` (made on first use); a failure is kept.
    void run(job& job, std::unique_ptr<std::uint8_t[]>& buffer)
    {
        try {
            if (!buffer)
                buffer.reset(new std::uint8_t[buffer_size]);
            copy_range(source, job.offset, job.size, job.out.get(), buffer.get(), buffer_size, job.what);
            std::error_code ec;
            if (!job.out.close(ec))
                throw std::system_error(ec, job.what);
        } catch (...) {
            fail(std::current_exception());
        }
    }
};

file_copies::file_copies(int source, std::size_t threads, std::size_t buffer_size, std::size_t max_queued)
    : m_state(std::make_unique<state>())
{
    m_state->source = source;
    m_state->buffer_size = std::max<std::size_t>(buffer_size, 1);
    m_state->max_queued = std::max<std::size_t>(max_queued, 1);
    threads = std::max<std::size_t>(threads, 1);
    m_threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

file_copies::~file_copies() { stop(); }

void file_copies::stop()
{
    {
        std::deque<state::job> dropped;  // closed now, not after the copies under way
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->queue);
    }
    m_state->work.notify_all();
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

std::size_t file_copies::default_threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
}

void file_copies::copy(vyro::kit::unique_fd out, std::uint64_t offset, std::uint64_t size, std::string what)
{
    state& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.failure)
        std::rethrow_exception(s.failure);
    if (s.queue.size() >= s.max_queued) {
        // The threads are behind: this one takes the oldest copy instead of
        // waiting (which also keeps the open files bounded).
        state::job oldest = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.busy;
        lock.unlock();
        s.run(oldest, m_buffer);
        lock.lock();
        --s.busy;
        if (s.failure)
            std::rethrow_exception(s.failure);
    }
    s.queue.push_back(state::job{std::move(out), offset, size, std::move(what)});
    lock.unlock();
    s.work.notify_one();
}

void file_copies::finish()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->room.wait(lock, [&] { return m_state->failure || (m_state->queue.empty() && m_state->busy == 0); });
    if (m_state->failure)
        std::rethrow_exception(m_state->failure);
}

void file_copies::run()
{
    state& s = *m_state;
    std::unique_ptr<std::uint8_t[]> buffer;
    for (;;) {
        state::job job;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.work.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
            if (s.stopping)
                return;
            job = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.busy;
        }
        s.run(job, buffer);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.busy;
        }
        s.room.notify_all();
    }
}

}  // namespace vyro::pipeline
