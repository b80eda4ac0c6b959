#include "file_writers.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "vyro/kit/durability.hpp"

namespace vyro::pipeline {

bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::error_code& ec)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ec = std::error_code(n == 0 ? EIO : errno, std::generic_category());
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

namespace {

// Copies by the kernel with copy_file_range, else (another file system, an
// older kernel) through a buffer. Both take explicit offsets: several
// threads may fill parts of one file at once, so nothing may go by the
// descriptor's own offset (as sendfile's output does).
bool copy_all(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::size_t size,
              std::error_code& ec)
{
    enum { copy_range, buffered } how = copy_range;
    std::unique_ptr<std::uint8_t[]> buffer;
    constexpr std::size_t buffer_size = 256 * 1024;
    while (size > 0) {
        ssize_t n = -1;
        if (how == copy_range) {
            auto in = static_cast<loff_t>(from_offset);
            auto out = static_cast<loff_t>(to_offset);
            n = ::copy_file_range(from, &in, to, &out, size, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                how = buffered;
                continue;
            }
        } else {
            if (!buffer)
                buffer = std::make_unique<std::uint8_t[]>(buffer_size);
            n = ::pread(from, buffer.get(), std::min(size, buffer_size), static_cast<off_t>(from_offset));
            if (n > 0 && !pwrite_all(to, buffer.get(), static_cast<std::size_t>(n), to_offset, ec))
                return false;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The source ended before the range did.
            ec = std::error_code(n == 0 ? EIO : errno, std::generic_category());
            return false;
        }
        from_offset += static_cast<std::uint64_t>(n);
        to_offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Memory to write (`data`), or a range of `source` to copy.
struct file_writers::piece {
    file_ptr to;
    std::uint64_t offset = 0;
    const_chunk hold;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int source = -1;
    std::uint64_t source_offset = 0;
};

struct file_writers::state {
    write_function write;
    std::size_t max_queued = 0;

    std::mutex mutex;
    std::condition_variable work;  // a piece queued, or stopping
    std::condition_variable room;  // a piece done, a file closed, or a failure
    std::deque<file_writers::piece> queue;
    std::size_t busy = 0;        // pieces taken and not done
    std::size_t open_files = 0;  // files not closed yet
    std::exception_ptr failure;
    bool stopping = false;

    // Keeps the first failure and drops the queue (outside the lock, since
    // dropping a piece may close its file).
    void fail(std::exception_ptr error)
    {
        std::deque<file_writers::piece> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure)
                failure = std::move(error);
            dropped.swap(queue);
        }
        room.notify_all();
    }

    void run(file_writers::piece& p);
};

// Closes its descriptor when the last holder lets go.
class file_writers::file {
public:
    file(std::shared_ptr<state> owner, vyro::kit::unique_fd fd, std::string what)
        : m_owner(std::move(owner)), m_fd(std::move(fd)), m_what(std::move(what))
    {
    }
    ~file()
    {
        // Every piece is written: the disk may start on the file now, so
        // that publishing the tree later finds its data mostly there
        // already. A file left short by a failure is never published.
        bool failed = false;
        {
            std::lock_guard<std::mutex> lock(m_owner->mutex);
            failed = static_cast<bool>(m_owner->failure) || m_owner->stopping;
        }
        if (!failed)
            vyro::kit::start_writeback(m_fd.get());
        std::error_code ec;
        if (!m_fd.close(ec))
            m_owner->fail(std::make_exception_ptr(std::system_error(ec, m_what)));
        {
            std::lock_guard<std::mutex> lock(m_owner->mutex);
            --m_owner->open_files;
        }
        m_owner->room.notify_all();
    }
    int fd() const { return m_fd.get(); }
    const std::string& what() const { return m_what; }

private:
    std::shared_ptr<state> m_owner;
    vyro::kit::unique_fd m_fd;
    std::string m_what;
};

void file_writers::state::run(file_writers::piece& p)
{
    try {
        std::error_code ec;
        const bool done = p.source >= 0 ? copy_all(p.source, p.source_offset, p.to->fd(), p.offset, p.size, ec)
                                        : write(p.to->fd(), p.data, p.size, p.offset, ec);
        if (!done)
            throw std::system_error(ec, p.to->what());
    } catch (...) {
        fail(std::current_exception());
    }
    // The memory and the file go as soon as the piece is written.
    p = piece();
}

file_writers::file_writers(std::size_t threads, std::size_t max_queued, write_function write)
    : m_state(std::make_shared<state>())
{
    m_state->write = write ? std::move(write) : write_function(pwrite_all);
    m_state->max_queued = std::max<std::size_t>(max_queued, 1);
    m_threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { run(); });
    } catch (...) {
        stop();
        throw;
    }
}

file_writers::~file_writers() { stop(); }

void file_writers::stop()
{
    {
        std::deque<piece> dropped;  // let go now, not after the writes under way
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->stopping = true;
            dropped.swap(m_state->queue);
        }
    }
    m_state->work.notify_all();
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

std::size_t file_writers::default_threads()
{
    // The cores this process may run on, not all the machine's: a process
    // pinned to two cores gains nothing from three writers.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                               ? static_cast<unsigned>(CPU_COUNT(&allowed))
                               : std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
}

file_writers::file_ptr file_writers::open(vyro::kit::unique_fd fd, std::string what)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->open_files;
    }
    return std::make_shared<file>(m_state, std::move(fd), std::move(what));
}

void file_writers::write(const file_ptr& to, std::uint64_t offset, const_chunk hold, const std::uint8_t* data,
                         std::size_t size)
{
    queue(piece{to, offset, std::move(hold), data, size});
}

void file_writers::copy(const file_ptr& to, std::uint64_t offset, int source, std::uint64_t source_offset,
                        std::size_t size)
{
    queue(piece{to, offset, nullptr, nullptr, size, source, source_offset});
}

void file_writers::queue(piece p)
{
    state& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.failure)
        std::rethrow_exception(s.failure);
    if (m_threads.empty() || s.queue.size() >= s.max_queued) {
        // No threads, or they are behind: this one writes (the oldest piece
        // first, which also keeps the memory held bounded).
        piece oldest;
        if (!s.queue.empty()) {
            oldest = std::move(s.queue.front());
            s.queue.pop_front();
            s.queue.push_back(std::move(p));
        } else {
            oldest = std::move(p);
        }
        ++s.busy;
        lock.unlock();
        s.run(oldest);
        lock.lock();
        --s.busy;
        s.room.notify_all();
        if (s.failure)
            std::rethrow_exception(s.failure);
        if (!s.queue.empty())
            s.work.notify_one();
        return;
    }
    s.queue.push_back(std::move(p));
    lock.unlock();
    s.work.notify_one();
}

void file_writers::finish()
{
    state& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (m_threads.empty()) {
        // Nothing runs on its own: what is queued is written here.
        while (!s.failure && !s.queue.empty()) {
            piece p = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();
            s.run(p);
            lock.lock();
        }
    }
    s.room.wait(lock, [&] { return s.failure || (s.queue.empty() && s.busy == 0 && s.open_files == 0); });
    if (s.failure)
        std::rethrow_exception(s.failure);
}

void file_writers::run()
{
    state& s = *m_state;
    for (;;) {
        piece p;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.work.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
            if (s.stopping)
                return;
            p = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.busy;
        }
        s.run(p);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.busy;
        }
        s.room.notify_all();
    }
}

}  // namespace vyro::pipeline
