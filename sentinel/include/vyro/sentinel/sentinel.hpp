#pragma once
// The process-wide file-system watcher.
//
// A host registers folders, each with a callback; whenever something below
// a registered folder changes, the callback receives the folders in which
// changes happened ("/"-terminated paths), gathered over 1.0 second from
// the first change. Only changes after watch() are reported. Deliveries run
// on the run loop (vyro::kit::run_loop::current()) of the thread that called
// watch(), and only while that thread runs its loop; a callback must not
// throw. A folder that does not exist yet is registered all the same and
// reported once it appears.
//
// The host creates the one instance (singleton<sentinel>::create_singleton)
// and destroys it; code that only stops watching checks is_created() first.
// watch, start, stop and destruction are called from one thread at a time.
// Registrations are never removed singly; destruction stops them all.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vyro/util/singleton.hpp"

namespace vyro {

namespace fsevents {
class event_stream;
}

using sentinel_callback = std::function<void(const std::vector<std::string>&)>;

// One registration: the path as given, its stream and its callback.
struct observer {
    std::string path;
    std::unique_ptr<fsevents::event_stream> stream;
    sentinel_callback callback;

    ~observer();
};

class sentinel : public util::singleton<sentinel> {
public:
    sentinel();
    ~sentinel() override;

    // Registers the path and starts reporting at once. Watching a path twice
    // gives two registrations that report independently.
    void watch(const std::string& path, sentinel_callback callback);
    void watch(const boost::filesystem::path& path, sentinel_callback callback);
    void watch(const char* path, sentinel_callback callback);

    // Starts (or stops) every registration, or those whose path equals the
    // argument byte for byte; a path that matches nothing does nothing.
    // Changes made while a registration is stopped are not reported.
    void start();
    void start(const std::string& path);
    void start(const boost::filesystem::path& path);
    void start(const char* path);
    void stop();
    void stop(const std::string& path);
    void stop(const boost::filesystem::path& path);
    void stop(const char* path);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro
