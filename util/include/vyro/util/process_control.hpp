#pragma once
// Single-instance control: how the programs of the product deal with other
// running copies of themselves.
//
// A controller is made under a process name. It tells whether another copy
// of the same executable file runs, asks the instances that listen under
// the same name to come forward ("activate") or to quit ("shutdown"), and,
// once its host asks for it, receives such requests and runs the host's
// handlers. Requests are distributed notifications (vyro/notifications):
// name and object "com.vyro.quarvo." + the process name, user info
// {"cmd": "activate" | "shutdown"}. They are one-way: nothing is answered,
// counted or awaited. A request reaches the listeners of the poster's own
// user, and those of every user when root posts it (the installation engine
// stopping the product's programs); a listener ignores, with a log line, a
// request from another user who is not root.
//
// Handlers run on the notification delivery thread, one at a time, never
// inside the call that posted; they must not throw or block for long.
// Destroying a controller stops its listening first: when the destructor
// returns no handler of it runs any more.

#include <functional>
#include <memory>
#include <string>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::util {

// One instance at a time among the processes that share a folder (the
// installer's copies on one storage folder): an exclusive lock (flock) on
// the file "." + name + ".lock" in that folder, held until the object is
// destroyed or released. The file is made with mode 0600 (given, like
// everything root makes in an elevating user's folder, to that user) and
// never read or written; a lock dies with its process. Unlike
// is_first_instance it has no window in which two copies started together
// both go on.
//
// Only a lock file nobody else can open is ever locked, so no other user
// can hold it: an existing one is opened without following a link and used
// only when its descriptor shows a regular file with one name, owned by the
// folder's owner (whom the folder's trust makes trusted), that neither
// group nor others may open. Anything else at the name is renamed aside
// (kit::directory::rename_aside, logged) by root or by the folder's owner,
// and reported by any other process. One object per thread.
class single_instance_lock {
public:
    static constexpr unsigned lock_file_mode = 0600;

    single_instance_lock() = default;
    single_instance_lock(const single_instance_lock&) = delete;
    single_instance_lock& operator=(const single_instance_lock&) = delete;

    // Takes the lock without waiting. True when taken; false when another
    // process holds it (`problem` empty) or it cannot be had (`problem`
    // says why, naming the file).
    bool try_lock(const vyro::kit::directory& folder, const std::string& name, std::string& problem);
    bool locked() const { return static_cast<bool>(m_file); }
    void release() { m_file.reset(); }

private:
    vyro::kit::unique_fd m_file;
};

class process_control {
public:
    explicit process_control(const std::string& name);
    virtual ~process_control();

    process_control(const process_control&) = delete;
    process_control& operator=(const process_control&) = delete;

    // A controller for the name on which initialize() was called; not
    // listening.
    static std::unique_ptr<process_control> create_process_controller(const std::string& name);

    // Clears the lockdown flag; returns true. Registers nothing.
    bool initialize();

    // False when another process of the running user executes the same
    // executable file (the same path) as this one; the name plays no part.
    // Other users' copies do not count, also when the caller is root.
    bool is_first_instance();

    // Nothing sets the lockdown flag: false.
    bool is_under_lockdown();
    // No effect.
    void global_lockdown();

    // Keeps copies of the handlers (replacing earlier ones) and starts
    // listening; a second call only replaces the handlers. An empty handler
    // ignores its request. Listening lasts until destruction.
    void listen_for_requests(const std::function<void()>& shutdown_handler,
                             const std::function<void()>& activate_handler);

    // Post {"cmd": "activate"} or {"cmd": "shutdown"} to every listening
    // instance of the name that the caller reaches (its user's; every user's
    // for root), this process's own listeners included.
    void activate_other_instance();
    void shutdown_other_instances();

    // The notification name: the bundle prefix joined to the process name.
    const std::string& notification_name() const;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::util
