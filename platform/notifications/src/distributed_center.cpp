/*
 * Posts notifications as JSON datagrams to observer sockets and delivers the ones that arrive to
 * handlers. A post encodes once, tries each matching socket in the reachable folders without
 * waiting, then gives the full queues a shared time limit. Observing binds a socket, records it
 * under the mutex and starts or wakes one worker thread, which polls a snapshot of the sockets
 * with the mutex released. The worker checks a datagram's sender, size, form, name and object
 * before it calls the handler, also unlocked. Removal takes the observer out of the list first and
 * then waits for a handler call in progress.
 */
#include "vyro/notifications/distributed_center.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "user_folder.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::notifications {

namespace {

constexpr const char* subsystem = "notifications";
// Limits the encoded JSON, not the raw texts: a quote or a newline in a text takes two bytes once
// escaped, so texts of less than 60000 bytes can still be refused. Both directions use it: post()
// refuses a larger payload, and drain() sizes its buffer by it and ignores anything larger.
constexpr std::size_t max_datagram = 60000;
// How long one post waits, in all, for room in receivers' full queues.
constexpr auto post_wait = std::chrono::milliseconds(500);
// The most sockets of one user that one post sends to.
constexpr std::size_t max_sockets_per_user = 64;

using vyro::kit::unique_fd;

std::string encode(const std::string& name, const std::string& object, const std::optional<user_info>& info)
{
    nlohmann::json message;
    message["name"] = name;
    message["object"] = object;
    // Null stands for "no dictionary" and stays distinct from an empty one, which is written as
    // {}: decode() leaves `info` unset for the first and returns an empty map for the second.
    message["info"] = info ? nlohmann::json(*info) : nlohmann::json(nullptr);
    // Texts that are not UTF-8 travel with replacement characters rather
    // than stopping the post.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<notification> decode(const char* data, std::size_t size)
{
    // The last argument turns parse exceptions off, so malformed bytes give a discarded value,
    // tested next, instead of an exception that would escape on the delivery thread.
    nlohmann::json message = nlohmann::json::parse(data, data + size, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    auto name = message.find("name");
    auto object = message.find("object");
    if (name == message.end() || !name->is_string() || object == message.end() || !object->is_string())
        return std::nullopt;
    notification result;
    result.name = name->get<std::string>();
    result.object = object->get<std::string>();
    auto info = message.find("info");
    if (info != message.end() && info->is_object()) {
        user_info entries;
        for (auto it = info->begin(); it != info->end(); ++it) {
            // For example, {"a": "x", "b": 3} yields one entry, a = x; the number is left out and
            // the notification is still delivered.
            if (it.value().is_string())
                entries.emplace(it.key(), it.value().get<std::string>());
        }
        result.info = std::move(entries);
    }
    return result;
}

// A receiver whose queue was full at the first try: a socket connected to
// it, which poll() reports writable once its queue has room.
struct waiting_receiver {
    // Owned here, so that dropping the entry from the waiting list also closes the connection.
    unique_fd socket;
    std::string target;
};

// The sockets of one user that one post sends to: `max_sockets_per_user`
// at most, so that the number of sockets a user makes bounds nothing but
// their own notifications.
using user_counts = std::map<uid_t, std::size_t>;

// Sends the payload to every socket of `folder` whose name starts with
// `prefix`, never waiting: a receiver whose queue is full goes to `waiting`.
// Each socket is opened without following links and must belong to the
// folder's owner: a user cannot steer root's datagram elsewhere.
void post_in(const detail::socket_folder& folder, const std::string& prefix, const std::string& name,
             const std::string& payload, int sender, user_counts& counts, std::vector<waiting_receiver>& waiting)
{
    std::error_code ec;
    std::vector<std::string> targets = folder.folder.list(ec);
    // A folder that cannot be listed is given up alone: post() goes on with the other folders and
    // its result does not change.
    if (ec) {
        VYRO_LOG_ERROR(subsystem, "cannot list notification folder %s: %s\n", folder.folder.path().c_str(),
                       ec.message().c_str());
        return;
    }
    // A reference into the map that post() keeps for the whole post, so several folders of one
    // user share a single limit. A user seen for the first time starts at zero.
    std::size_t& count = counts[folder.uid];
    for (const auto& target : targets) {
        if (target.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The step past the limit makes the warning appear once per user and post. With 64 sockets
        // already counted, the next matching name logs and raises the count to 65; a later folder
        // of the same user then returns at its first match without logging.
        if (count == max_sockets_per_user) {
            VYRO_LOG_WARNING(subsystem,
                             "notification %s: user %d has more than %zu observer sockets; the rest get "
                             "nothing\n",
                             name.c_str(), static_cast<int>(folder.uid), max_sockets_per_user);
            ++count;
        }
        if (count > max_sockets_per_user)
            return;
        // The address is made from the opened entry rather than from the listed name, so the
        // checks on link and owner apply to the socket that gets the datagram. Entries that fail
        // here are passed over before the count is raised.
        unique_fd entry = detail::open_socket_entry(folder.folder, target, folder.uid);
        sockaddr_un address{};
        socklen_t length = 0;
        if (!entry || !detail::socket_address_of(entry.get(), address, length))
            continue;
        ++count;
        ssize_t sent;
        do {
            sent = ::sendto(sender, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&address), length);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0)
            continue;
        // What is left is a missing entry (ENOENT), which is passed over silently: an observer may
        // remove its socket between the listing and the send.
        if (errno == EAGAIN) {
            // Connected, the socket can be polled for room in that queue.
            unique_fd connected(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (connected && ::connect(connected.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0)
                waiting.push_back({std::move(connected), target});
            else
                VYRO_LOG_WARNING(subsystem, "notification %s not delivered to %s, errno %d\n", name.c_str(),
                                 target.c_str(), errno);
        } else if (errno == ECONNREFUSED) {
            // Its process ended without removing it.
            folder.folder.remove(target, ec);
        } else if (errno != ENOENT) {
            VYRO_LOG_WARNING(subsystem, "notification %s not delivered to %s, errno %d\n", name.c_str(), target.c_str(),
                             errno);
        }
    }
}

// Sends to the receivers whose queues were full as their queues get room,
// until the post's time is up; those still full then miss the notification.
void deliver_to_waiting(std::vector<waiting_receiver>& waiting, const std::string& name, const std::string& payload)
{
    // One deadline for all the receivers together, on the steady clock so that a change of the
    // system time cannot stretch or cut the wait. With an empty list the function returns without
    // waiting.
    const auto until = std::chrono::steady_clock::now() + post_wait;
    while (!waiting.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        std::vector<pollfd> polled;
        for (const auto& receiver : waiting)
            polled.push_back({receiver.socket.get(), POLLOUT, 0});
        // Waits no longer than what is left of the deadline: if the first round took 200 ms, the
        // next may take about 300. After a timeout or a signal every `revents` is still 0, so all
        // receivers are kept and the deadline is tested again.
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        std::vector<waiting_receiver> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (polled[i].revents == 0) {
                still.push_back(std::move(waiting[i]));
                continue;
            }
            // Another poster may have filled the queue again since poll() returned, so EAGAIN
            // keeps the receiver for another round. A receiver that has gone is dropped without a
            // log line.
            const ssize_t sent =
                ::send(waiting[i].socket.get(), payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR))
                still.push_back(std::move(waiting[i]));
            else if (sent < 0 && errno != ECONNREFUSED && errno != ENOENT)
                VYRO_LOG_WARNING(subsystem, "notification %s not delivered to %s, errno %d\n", name.c_str(),
                                 waiting[i].target.c_str(), errno);
        }
        waiting = std::move(still);
    }
    for (const auto& receiver : waiting)
        VYRO_LOG_WARNING(subsystem, "notification %s not delivered to %s: its queue stayed full\n", name.c_str(),
                         receiver.target.c_str());
}

}  // namespace

struct distributed_center::impl {
    struct observer {
        observer_id id = 0;
        std::string name;
        std::string object;
        // Shared so that drain() can hold the handler during a call: a handler that removes its
        // own observer erases this entry while its code is still running.
        std::shared_ptr<handler> on_notification;
        // Shared with the worker's snapshot, so that the descriptor stays open while poll() uses
        // it without the lock, even if the observer is removed meanwhile.
        std::shared_ptr<unique_fd> socket;
        std::shared_ptr<vyro::kit::directory> folder;
        std::string entry;
    };

    // Guards the observer list and the worker and delivery fields below. It is not held while a
    // handler runs, so handlers may call add_observer() and remove_observer().
    std::mutex m_mutex;
    std::condition_variable m_delivered;
    std::vector<observer> m_observers;
    // Starts at 1 because add_observer() returns 0 for failure. Ids are counted up and not reused,
    // so an id left in the worker's snapshot cannot come to mean a newer observer.
    observer_id m_next_id = 1;
    // The observer whose handler is being called. drain() sets it before it releases the lock and
    // clears it after taking the lock again; remove_observer() waits on it through `m_delivered`.
    observer_id m_delivering = 0;
    std::thread m_worker;
    std::thread::id m_worker_id;
    bool m_worker_running = false;
    unique_fd m_wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

    // Ends the worker's poll(), which has no timeout and watches a snapshot of the list, so every
    // change to the list must be followed by a wake. Several wakes before the worker reads add up
    // in the counter and are cleared by one read.
    void wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof(one));
    }

    // The pointer is good only while the lock is held: adding or removing an observer can move the
    // elements.
    observer* find(observer_id id)
    {
        for (auto& o : m_observers) {
            if (o.id == id)
                return &o;
        }
        return nullptr;
    }

    void run();
    void drain(std::unique_lock<std::mutex>& lock, observer_id id, const std::shared_ptr<unique_fd>& socket);
};

distributed_center& distributed_center::default_center()
{
    // Never destroyed: observers may be removed from static destructors.
    static distributed_center* center = new distributed_center();
    return *center;
}

distributed_center::distributed_center() : m_impl(std::make_unique<impl>()) {}

// Defined here, where `impl` is a complete type, as the unique_ptr needs to delete it.
distributed_center::~distributed_center() = default;

bool distributed_center::post(const std::string& name, const std::string& object, const std::optional<user_info>& info)
{
    const std::string payload = encode(name, object, info);
    if (payload.size() > max_datagram) {
        VYRO_LOG_ERROR(subsystem, "notification %s is too large to post (%zu bytes)\n", name.c_str(), payload.size());
        return false;
    }
    const std::vector<detail::socket_folder> folders = detail::open_posting_folders();
    if (folders.empty())
        return true;  // nobody can be listening
    unique_fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sender) {
        VYRO_LOG_ERROR(subsystem, "cannot create a socket to post %s, errno %d\n", name.c_str(), errno);
        return false;
    }
    // Every receiver gets its datagram at once when its queue has room; a
    // receiver's queue holds only a few datagrams, so the post then waits a
    // little for room in the full ones rather than drop a burst, all of
    // them together and never longer than post_wait.
    const std::string prefix = detail::socket_prefix(name);
    user_counts counts;
    std::vector<waiting_receiver> waiting;
    for (const auto& folder : folders)
        post_in(folder, prefix, name, payload, sender.get(), counts, waiting);
    deliver_to_waiting(waiting, name, payload);
    return true;
}

distributed_center::observer_id distributed_center::add_observer(const std::string& name, const std::string& object,
                                                                 handler on_notification)
{
    auto folder = std::make_shared<vyro::kit::directory>(detail::open_listening_folder());
    if (!*folder)
        return 0;
    auto socket = std::make_shared<unique_fd>(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!*socket) {
        VYRO_LOG_ERROR(subsystem, "cannot create a socket to observe %s, errno %d\n", name.c_str(), errno);
        return 0;
    }
    // The kernel then attaches every sender's credentials to its datagrams.
    int on = 1;
    // Set before bind() makes the socket reachable: drain() ignores a datagram that carries no
    // credentials.
    if (::setsockopt(socket->get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        VYRO_LOG_ERROR(subsystem, "cannot ask for sender credentials, errno %d\n", errno);
        return 0;
    }
    // The name must begin with what socket_prefix() gives for the same notification name, since
    // post_in() finds receivers by that prefix.
    std::string entry = detail::new_socket_name(name);
    sockaddr_un address{};
    socklen_t length = 0;
    if (!detail::socket_address(folder->native_handle(), entry, address, length) ||
        ::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        VYRO_LOG_ERROR(subsystem, "cannot bind the socket to observe %s, errno %d\n", name.c_str(), errno);
        return 0;
    }

    // The socket is already bound, so datagrams may have arrived by now. They wait in its queue,
    // and the worker's first poll() on it reports them.
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    impl::observer added;
    added.id = m_impl->m_next_id++;
    added.name = name;
    added.object = object;
    added.on_notification = std::make_shared<handler>(std::move(on_notification));
    added.socket = std::move(socket);
    added.folder = std::move(folder);
    added.entry = std::move(entry);
    m_impl->m_observers.push_back(std::move(added));
    if (!m_impl->m_worker_running) {
        m_impl->m_worker_running = true;
        // The new thread first takes the mutex held here, so it cannot reach its own detach()
        // before `m_worker` and `m_worker_id` are set.
        m_impl->m_worker = std::thread([this] { m_impl->run(); });
        m_impl->m_worker_id = m_impl->m_worker.get_id();
    } else {
        m_impl->wake();
    }
    return m_impl->m_observers.back().id;
}

void distributed_center::remove_observer(observer_id id)
{
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    auto& observers = m_impl->m_observers;
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if (it->id != id)
            continue;
        std::error_code ignored;
        it->folder->remove(it->entry, ignored);
        observers.erase(it);
        m_impl->wake();
        break;
    }
    // The erased observer can get no new call, so waiting out the current one is enough. On the
    // worker thread the wait is left out: a handler removing its own observer would wait for
    // itself to return.
    if (std::this_thread::get_id() != m_impl->m_worker_id)
        m_impl->m_delivered.wait(lock, [&] { return m_impl->m_delivering != id; });
}

void distributed_center::impl::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Tested under the same lock that add_observer() takes: a new observer either is seen here
        // and keeps the thread going, or finds `m_worker_running` false and starts another. The
        // detach lets `m_worker` be assigned again, as assigning to a joinable thread ends the
        // process.
        if (m_observers.empty()) {
            // Nobody is left to deliver to: end, and let the next observer
            // start a new thread.
            m_worker_running = false;
            m_worker.detach();
            return;
        }
        std::vector<pollfd> polled{{m_wake.get(), POLLIN, 0}};
        // Entry i here belongs to `polled[i + 1]`, since slot 0 is the wake descriptor. Ids are
        // kept instead of pointers because the list may change while the lock is released.
        std::vector<std::pair<observer_id, std::shared_ptr<unique_fd>>> sockets;
        for (const auto& o : m_observers) {
            polled.push_back({o.socket->get(), POLLIN, 0});
            sockets.emplace_back(o.id, o.socket);
        }
        lock.unlock();
        int ready = ::poll(polled.data(), polled.size(), -1);
        if (ready < 0 && errno != EINTR) {
            VYRO_LOG_ERROR(subsystem, "notification poll failed, errno %d\n", errno);
            // Keeps a lasting poll() failure from turning the loop into a busy one.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (polled[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(m_wake.get(), &count, sizeof(count));
        }
        lock.lock();
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents != 0)
                drain(lock, sockets[i - 1].first, sockets[i - 1].second);
        }
    }
}

// Receives every datagram waiting on one observer's socket and hands each
// to its handler. Called and returns with the lock held.
void distributed_center::impl::drain(std::unique_lock<std::mutex>& lock, observer_id id,
                                     const std::shared_ptr<unique_fd>& socket)
{
    // One byte more than the limit, so a datagram of 60001 bytes is received whole and caught by
    // its length, while a longer one is marked with MSG_TRUNC.
    static thread_local std::vector<char> buffer(max_datagram + 1);
    const uid_t own_uid = ::geteuid();
    for (;;) {
        // Looked up again before every datagram, because the observer may have been removed while
        // its handler ran or while the worker was polling.
        if (find(id) == nullptr)
            return;
        // Aligned for the header that the kernel writes into it. `sender` points into this array,
        // so it is good for this round of the loop only.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(socket->get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const ucred* sender = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred)))
                sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
        // Root may reach every user's processes (an installer stopping them).
        if (sender == nullptr || (sender->uid != own_uid && sender->uid != 0)) {
            VYRO_LOG_WARNING(subsystem, "ignoring a notification from user %d, process %d\n",
                             sender ? static_cast<int>(sender->uid) : -1, sender ? static_cast<int>(sender->pid) : -1);
            continue;
        }
        if ((message.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(n) > max_datagram) {
            VYRO_LOG_WARNING(subsystem, "ignoring an oversized notification from process %d\n",
                             static_cast<int>(sender->pid));
            continue;
        }
        std::optional<notification> received = decode(buffer.data(), static_cast<std::size_t>(n));
        if (!received) {
            VYRO_LOG_WARNING(subsystem, "ignoring a malformed notification from process %d\n",
                             static_cast<int>(sender->pid));
            continue;
        }
        observer* target = find(id);
        if (target == nullptr)
            return;
        // The datagram's own name decides, not the socket it arrived on. An observer of object "a"
        // skips one sent for "b", while an observer with an empty object takes both.
        if (received->name != target->name || (!target->object.empty() && received->object != target->object))
            continue;
        std::shared_ptr<handler> call = target->on_notification;
        m_delivering = id;
        lock.unlock();
        try {
            if (*call)
                (*call)(*received);
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR(subsystem, "notification handler of %s failed: %s\n", received->name.c_str(), e.what());
        } catch (...) {
            VYRO_LOG_ERROR(subsystem, "notification handler of %s failed\n", received->name.c_str());
        }
        // The lock must be taken again before the mark is cleared, or a waiting remove_observer()
        // could miss the change. All waiters are woken because several threads may be removing
        // observers.
        lock.lock();
        m_delivering = 0;
        m_delivered.notify_all();
    }
}

}  // namespace vyro::notifications
