/*
 * Keeps a list of registrations, each pairing an event stream with the callback it reports to, and
 * starts or stops the streams by path. A change travels from the stream through a job posted to
 * the registering thread's run loop and from there to the callback. The public overloads convert
 * their path to a std::string and hand it to impl, which guards the list with a mutex.
 */
#include "vyro/sentinel/sentinel.hpp"

#include <chrono>
#include <mutex>

#include "vyro/fsevents/event_stream.hpp"
#include "vyro/kit/run_loop.hpp"

namespace vyro {

namespace {

constexpr std::chrono::milliseconds latency{1000};

}  // namespace

// Defined here because unique_ptr needs the complete event_stream to delete it, and the header
// only declares that type.
observer::~observer() = default;

class sentinel::impl {
public:
    virtual ~impl()
    {
        // All streams are stopped before the first observer is released. Clearing the list then
        // lets the weak pointers in jobs still queued expire.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& o : m_observers)
            o->stream->stop();
        m_observers.clear();
    }

    void watch(const std::string& path, sentinel_callback callback)
    {
        auto added = std::make_shared<observer>();
        added->path = path;
        added->callback = std::move(callback);
        // Deliveries go to the registering thread's run loop. The stream
        // holds the observer weakly: a delivery that comes after the
        // watcher is gone finds nothing to call.
        std::shared_ptr<vyro::kit::run_loop> loop = vyro::kit::run_loop::current();
        // A shared pointer in the stream's callback would form a cycle, since the observer owns
        // the stream, and neither would be freed.
        std::weak_ptr<observer> weak = added;
        added->stream = std::make_unique<fsevents::event_stream>(
            path, latency,
            [weak](const std::vector<std::string>& paths) {
                // The locked pointer keeps the observer alive until the callback returns. An empty
                // callback is skipped, as calling it would throw.
                if (auto o = weak.lock(); o && o->callback)
                    o->callback(paths);
            },
            [loop](std::function<void()> job) { loop->post(std::move(job)); });
        added->stream->start();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observers.push_back(std::move(added));
    }

    // A null path selects every registration, otherwise the stored path must be equal as given:
    // "/x/" does not match "/x". The mutex is held while action runs, so action must not call back
    // into this object.
    template <typename action_t>
    void for_each(const std::string* path, action_t action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& o : m_observers) {
            if (path == nullptr || o->path == *path)
                action(*o->stream);
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<observer>> m_observers;
};

sentinel::sentinel() : m_impl(std::make_unique<impl>()) {}

// The complete impl is needed here too; destroying it is what stops all the streams.
sentinel::~sentinel() = default;

void sentinel::watch(const std::string& path, sentinel_callback callback) { m_impl->watch(path, std::move(callback)); }

void sentinel::watch(const boost::filesystem::path& path, sentinel_callback callback)
{
    m_impl->watch(path.string(), std::move(callback));
}

void sentinel::watch(const char* path, sentinel_callback callback)
{
    m_impl->watch(path != nullptr ? path : "", std::move(callback));
}

void sentinel::start()
{
    m_impl->for_each(nullptr, [](fsevents::event_stream& s) { s.start(); });
}

void sentinel::start(const std::string& path)
{
    m_impl->for_each(&path, [](fsevents::event_stream& s) { s.start(); });
}

void sentinel::start(const boost::filesystem::path& path) { start(path.string()); }

void sentinel::start(const char* path) { start(std::string(path != nullptr ? path : "")); }

void sentinel::stop()
{
    m_impl->for_each(nullptr, [](fsevents::event_stream& s) { s.stop(); });
}

void sentinel::stop(const std::string& path)
{
    m_impl->for_each(&path, [](fsevents::event_stream& s) { s.stop(); });
}

void sentinel::stop(const boost::filesystem::path& path) { stop(path.string()); }

void sentinel::stop(const char* path) { stop(std::string(path != nullptr ? path : "")); }

}  // namespace vyro
