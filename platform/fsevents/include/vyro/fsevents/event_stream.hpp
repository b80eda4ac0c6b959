#pragma once
// A stream of changes below one folder.
//
// While running, the stream watches the folder and every folder below it
// (new ones as they appear; links are not followed below the root) and
// reports the folders in which something was created, deleted, moved in or
// out, written or had its attributes changed. Reports are paths of folders
// with a trailing "/", gathered from the first change over `latency` and
// delivered together, each folder once per delivery in the order first seen.
// When the kernel drops changes (its queue overflowed) the root itself is
// reported, meaning "look at everything again".
//
// A folder that does not exist yet may be watched: its appearance and what
// follows are reported; when it disappears it is reported and watched for
// again. A folder whose path keeps changing under each watch (a process
// renaming it back and forth) is given up for a pause that doubles each
// time, up to a second: its root is reported ("look at everything again")
// and reported once more when it is watched again; the stream's thread
// stays free to stop meanwhile.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyro::fsevents {

using paths_callback = std::function<void(const std::vector<std::string>&)>;

// Runs a job on the thread that is to see deliveries, e.g. by posting it to
// that thread's run loop. May be called from the stream's own thread.
using executor = std::function<void(std::function<void()>)>;

class event_stream {
public:
    // Nothing is watched until start(). With an empty `deliver`, callbacks
    // run on the stream's own thread.
    event_stream(std::string path, std::chrono::milliseconds latency, paths_callback callback, executor deliver = {});
    // Stops the stream.
    ~event_stream();

    event_stream(const event_stream&) = delete;
    event_stream& operator=(const event_stream&) = delete;

    // Starts watching; only changes made after start() returns are
    // reported. A running stream is left as it is.
    void start();

    // Stops watching and drops changes not yet delivered, including
    // deliveries already handed to the executor. After it returns no
    // callback starts, except that a callback already running on another
    // thread finishes. May be called from inside a callback.
    void stop();

    bool is_running() const;

    const std::string& path() const;

private:
    struct state;
    std::shared_ptr<state> m_state;
};

}  // namespace vyro::fsevents
