#pragma once
// Notifications that the processes on this machine post to each other: a
// name, an object text and an optional dictionary of texts.
//
// Who reaches whom: a process reaches the observers of its own user; a
// process running as root reaches the observers of every user (an installer
// asks the user's programs to quit). An observer takes notifications from
// its own user and from root, and ignores, with a log line, anything sent by
// another user (the kernel vouches for each sender's credentials).
//
// Transport: each observer owns a Unix datagram socket in its user's socket
// folder: "vyro-notifications" in the user's runtime folder /run/user/<uid>
// (or XDG_RUNTIME_DIR), else "/tmp/vyro-notifications-<uid>" or, when another
// user took that name first, a folder of the user's with a random suffix;
// all under the file-system root, each a real folder of its user with mode
// 0700. A posting process sends one datagram to every socket registered for
// the name, opening each without following links. Delivery is best effort
// and one-way: nothing is acknowledged, and a notification that nobody
// observes is lost. Log lines go to the subsystem "notifications".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vyro::notifications {

using user_info = std::map<std::string, std::string>;

struct notification {
    std::string name;
    std::string object;
    // Absent when the poster sent none. Entries whose value is not text are
    // dropped on receipt.
    std::optional<user_info> info;
};

class distributed_center {
public:
    using observer_id = std::uint64_t;
    using handler = std::function<void(const notification&)>;

    // The process-wide center; never destroyed.
    static distributed_center& default_center();

    // Sends the notification at once to every observer of the name that this
    // process reaches (see above), this process included. Returns false, with
    // a log line, when the notification is larger than one datagram (about
    // 60 KB) or no socket can be made; observers that are gone are skipped
    // and their sockets removed. Never blocks on a receiver: every receiver
    // whose queue has room gets the datagram at once, and the post then
    // waits at most half a second in all for room in the queues that were
    // full (a receiver that stays full misses the notification, logged). At
    // most 64 sockets of each user are sent to (the rest are skipped,
    // logged), so another user's sockets, however many and however full,
    // cost a post at most that bound.
    bool post(const std::string& name, const std::string& object, const std::optional<user_info>& info);

    // Calls `on_notification` for each notification posted under `name`
    // whose object equals `object` (any object when `object` is empty).
    // Handlers run one at a time on the center's delivery thread, which
    // exists while there are observers; a handler must not block for long.
    // An exception escaping a handler is logged and dropped. Returns 0, with
    // a log line, when no socket folder of the user can be had or the socket
    // cannot be created.
    observer_id add_observer(const std::string& name, const std::string& object, handler on_notification);

    // Stops deliveries to the observer and removes its socket. When it
    // returns, the observer's handler is not running and will not run again,
    // except that a handler may remove its own observer while it runs.
    // Unknown ids are ignored.
    void remove_observer(observer_id id);

    distributed_center(const distributed_center&) = delete;
    distributed_center& operator=(const distributed_center&) = delete;

private:
    distributed_center();
    ~distributed_center();
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::notifications
