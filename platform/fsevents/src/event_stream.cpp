#include "vyro/fsevents/event_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "tree_watch.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::fsevents {

namespace {

// An event descriptor that the stream's thread waits on and stop() signals;
// closed by whichever of the two lets go last.
struct wake_signal {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_signal() = default;
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;
    ~wake_signal()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void raise() const
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
    }
};

}  // namespace

struct event_stream::state {
    std::string path;
    std::chrono::milliseconds latency;
    paths_callback callback;
    executor deliver;

    mutable std::mutex mutex;
    bool running = false;
    std::uint64_t generation = 0;
    std::shared_ptr<wake_signal> stop_signal;
    std::thread worker;
    std::thread::id worker_id;

    // Whether a delivery made for `run` may still reach the callback.
    bool current(std::uint64_t run) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return running && generation == run;
    }

    static void run(std::shared_ptr<state> s, std::unique_ptr<detail::tree_watch> tree,
                    std::shared_ptr<wake_signal> stop_signal, std::uint64_t run_id);
    static void hand_over(const std::shared_ptr<state>& s, std::uint64_t run, std::vector<std::string> paths);
};

namespace {
using clock = std::chrono::steady_clock;
}  // namespace

// The stream's thread: waits for changes, gathers them from the first one
// over the latency, and hands each group over.
void event_stream::state::run(std::shared_ptr<state> s, std::unique_ptr<detail::tree_watch> tree,
                              std::shared_ptr<wake_signal> stop_signal, std::uint64_t run_id)
{
    detail::change_set changed;
    clock::time_point due{};
    // Milliseconds from now until `at`, rounded up, at least 0.
    auto until = [](clock::time_point at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };
    for (;;) {
        int timeout = -1;
        if (!changed.empty())
            timeout = until(due);
        // A tree given up on while its path kept changing is watched again
        // after its pause; the thread waits here meanwhile, free to stop.
        if (const auto rearm = tree->rearm_due())
            timeout = timeout < 0 ? until(*rearm) : std::min(timeout, until(*rearm));
        pollfd polled[2] = {{stop_signal->fd, POLLIN, 0}, {tree->fd(), POLLIN, 0}};
        int ready = ::poll(polled, tree->fd() >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (polled[0].revents != 0)
            break;
        bool was_empty = changed.empty();
        if (polled[1].revents != 0)
            tree->read_events(changed);
        if (const auto rearm = tree->rearm_due(); rearm && clock::now() >= *rearm)
            tree->rearm(changed);
        if (was_empty && !changed.empty())
            due = clock::now() + s->latency;
        if (!changed.empty() && clock::now() >= due)
            hand_over(s, run_id, changed.take());
    }
}

void event_stream::state::hand_over(const std::shared_ptr<state>& s, std::uint64_t run, std::vector<std::string> paths)
{
    if (!s->deliver) {
        if (s->current(run))
            s->callback(paths);
        return;
    }
    std::weak_ptr<state> weak = s;
    s->deliver([weak, run, paths = std::move(paths)] {
        auto alive = weak.lock();
        if (alive && alive->current(run))
            alive->callback(paths);
    });
}

event_stream::event_stream(std::string path, std::chrono::milliseconds latency, paths_callback callback,
                           executor deliver)
    : m_state(std::make_shared<state>())
{
    m_state->path = std::move(path);
    m_state->latency = latency;
    m_state->callback = std::move(callback);
    m_state->deliver = std::move(deliver);
}

event_stream::~event_stream() { stop(); }

void event_stream::start()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->running)
        return;
    // The tree is watched before start() returns, so that every later
    // change is seen.
    auto tree = std::make_unique<detail::tree_watch>(m_state->path);
    tree->open();
    auto stop_signal = std::make_shared<wake_signal>();
    if (stop_signal->fd < 0) {
        VYRO_LOG_ERROR("util", "cannot watch %s, errno %d\n", m_state->path.c_str(), errno);
        return;
    }
    m_state->running = true;
    m_state->stop_signal = stop_signal;
    std::uint64_t run = ++m_state->generation;
    m_state->worker = std::thread(&state::run, m_state, std::move(tree), std::move(stop_signal), run);
    m_state->worker_id = m_state->worker.get_id();
}

void event_stream::stop()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->running)
            return;
        m_state->running = false;
        ++m_state->generation;
        m_state->stop_signal->raise();
        m_state->stop_signal.reset();
        worker = std::move(m_state->worker);
    }
    // A callback on the stream's own thread may stop its stream; that
    // thread ends on its own once the callback returns.
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
    else if (worker.joinable())
        worker.join();
}

bool event_stream::is_running() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running;
}

const std::string& event_stream::path() const { return m_state->path; }

}  // namespace vyro::fsevents
