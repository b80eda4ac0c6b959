#pragma once
// The routes the local API server holds in the process router for its
// websocket clients: broadcast paths that clients subscribed to, and the GET,
// SET and BROADCAST routes that remote routers announced.
//
// Each path of each table (GET, SET, broadcast) is one registration with the
// router, made on the registry's own message queues when its first
// subscriber comes and withdrawn when its last one goes: GET and SET paths
// on the quick queue "api_subscriptions" (one connection answers each),
// broadcast paths on "api_broadcasts", which is not quick (a broadcast is
// handed to every subscriber of its path, however many other clients made). A
// request routed to a path is handed to the callback of every subscriber of
// that path, in the order they subscribed; a broadcast then completes with
// success, a GET or SET stays pending in the hands of its (single)
// subscriber's callback. A path without entry completes NOT_FOUND, a verb
// without table INVALID_VERB, both with an empty text.
//
// A callback that throws does not keep the request from the subscribers
// after it: every subscriber is called, and the request then completes with
// EXCEPTION (empty text).
//
// Subscribers are websocket connection handles; two handles are the same
// subscriber when they lock to the same connection, so two expired handles
// are the same too. Paths are exact byte strings.
//
// Closing: close(connection) is cheap and says the connection is gone: its
// subscriptions receive nothing more (a GET or SET routed to it completes
// UNREACHABLE), and another connection may take its GET and SET paths over
// at once (a remote router that reconnects announces them again before its
// old connection's routes are withdrawn). unsubscribe(connection) withdraws
// everything the connection holds; its cost grows with what that connection
// holds (duplicates included), not with the registry's size nor with what
// other connections hold on the same paths, and it lets other callers in
// between batches of a few hundred entries, so that it can run on a thread
// of its own while the server goes on subscribing and delivering.
//
// Limits (set_limits): a connection may hold at most so many routes (GET,
// SET and BROADCAST entries) and so many subscriptions (SUBSCRIBE entries);
// past them subscribe answers false.
//
// Threads: every operation holds one non-recursive mutex while it works,
// also across the router calls; the delivery of a routed request (on a
// router worker) holds it only to copy the callbacks of the path, and calls
// them after letting it go, inside one fan-out scope (fanout_scope.hpp), so
// that the I/O thread never waits for a fan-out. A callback may thus run
// once more for an entry withdrawn meanwhile.
// The router singleton must exist from construction to destruction.
// Destruction destroys the queue, which withdraws every registration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyro/protocol/message.pb.h"
#include "vyro/router/message_queue.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::api {

class subscriptions : public vyro::util::shared_object<subscriptions> {
public:
    using callback_t = std::function<void(std::shared_ptr<vyro::router::request>)>;
    using connection_t = std::weak_ptr<void>;

    struct subscriber;

    struct route_info {
        route_info(connection_t connection, callback_t callback)
            : m_connection(std::move(connection)), m_callback(std::make_shared<const callback_t>(std::move(callback)))
        {
        }
        connection_t m_connection;
        // Shared, so that a fan-out takes its subscribers' callbacks out of
        // the lock without copying (and allocating) each of them.
        std::shared_ptr<const callback_t> m_callback;
        std::shared_ptr<subscriber> m_subscriber;
        bool m_subscription = false;  // made by SUBSCRIBE (else an announced route)
        std::size_t m_cost = 0;
    };
    using route_list = std::list<route_info>;

    struct route_subscription {
        std::uint32_t m_token = 0;
        route_list m_routes;
    };

    // What the registry knows of one subscribing connection.
    struct subscriber {
        connection_t m_connection;
        bool m_closed = false;
        // Per table (broadcasts, GET, SET): the paths it holds entries on,
        // with its entries there, so that withdrawing them costs their
        // number, whoever else holds the path.
        std::array<std::unordered_map<std::string, std::vector<route_list::iterator>>, 3> m_paths;
        std::size_t m_subscriptions = 0;
        std::size_t m_routes = 0;
        std::size_t m_bytes = 0;
    };

    // What one entry on `path` is counted as: what the server keeps for it
    // (the entry, the router's route and its key, the payload table's and
    // this registry's copies of the path), whatever the table.
    static std::size_t entry_cost(const std::string& path, const std::string& payload_type)
    {
        return 1024 + 5 * path.size() + payload_type.size();
    }

    // Creates and starts the queues "api_subscriptions" and "api_broadcasts".
    subscriptions();
    // Uses (and starts) the given queue for every table.
    explicit subscriptions(std::shared_ptr<vyro::router::message_queue> queue);
    ~subscriptions() override;

    // 0: no limit (the default).
    void set_limits(std::size_t max_routes, std::size_t max_subscriptions);

    // True when recorded. GET and SET take one subscriber per path (a second
    // one, or a path another endpoint serves, is refused, unless the one
    // there has closed); SUBSCRIBE and BROADCAST add the subscriber to the
    // path's list, registering the path (with the payload template named by
    // `payload_type`, when the program knows that type) only for its first
    // subscriber. Other verbs, a closed connection or one at its limit: false.
    bool subscribe(vyro::protocol::Message_Verb verb, const std::string& path, const std::string& payload_type,
                   connection_t connection, callback_t callback);
    bool subscribe(vyro::protocol::Message_Verb verb, const std::string& path, connection_t connection,
                   callback_t callback);
    // Removes every subscription of the connection to the path in the verb's
    // table (an empty path: to every path of that table); true when any was
    // removed.
    bool unsubscribe(vyro::protocol::Message_Verb verb, const std::string& path, connection_t connection);
    // Removes the connection from all three tables; the number removed.
    std::uint64_t unsubscribe(connection_t connection);
    // The connection is gone (see "Closing" above).
    void close(connection_t connection);

    // Whether the connection holds as many subscriptions as it may.
    bool at_subscription_limit(connection_t connection);
    // What the connection holds (for tests and diagnostics).
    std::size_t subscription_count(connection_t connection);
    // Every connection's subscriptions together.
    std::size_t subscription_total();
    std::size_t route_count(connection_t connection);
    // The sum of entry_cost over what the connection holds.
    std::size_t bytes_of(connection_t connection);

private:
    using table_t = std::unordered_map<std::string, route_subscription>;
    using subscriber_ptr = std::shared_ptr<subscriber>;

    table_t* _get_subscriptions(vyro::protocol::Message_Verb verb);
    int _table_index(const table_t* table) const;
    // GET and SET paths are registered on the quick queue, broadcast paths
    // on the other.
    const std::shared_ptr<vyro::router::message_queue>& _queue_for(const table_t* table) const;
    subscriptions(std::shared_ptr<vyro::router::message_queue> queue,
                  std::shared_ptr<vyro::router::message_queue> broadcast_queue);
    bool _subscribe(table_t* table, vyro::protocol::Message_Verb verb, const std::string& path,
                    const std::string& payload_type, connection_t connection, callback_t callback);
    // The subscribers an operation on `connection` concerns: its own record,
    // or for an expired handle every record whose handle has expired too.
    std::vector<subscriber_ptr> _targets(const connection_t& connection);
    // Removes up to `limit` of `target`'s entries on one path of one table
    // (withdrawing the path once nobody holds it); the number removed.
    std::uint64_t _clean(table_t& table, const std::string& path, const subscriber_ptr& target, std::size_t limit);
    void _note(route_list::iterator route, const subscriber_ptr& owner, int table, const std::string& path);
    void _unnote(route_list::iterator route, int table, const std::string& path);
    void _forget_if_empty(const subscriber_ptr& owner);
    vyro::router::request::status on_router_event(std::shared_ptr<vyro::router::request> request);

    std::mutex m_mutex;
    std::shared_ptr<vyro::router::message_queue> m_message_queue;
    std::shared_ptr<vyro::router::message_queue> m_broadcast_queue;
    table_t m_broadcasts;
    table_t m_gets;
    table_t m_sets;
    std::map<connection_t, subscriber_ptr, std::owner_less<connection_t>> m_subscribers;
    std::size_t m_max_routes = 0;
    std::size_t m_max_subscriptions = 0;
};

}  // namespace vyro::api
