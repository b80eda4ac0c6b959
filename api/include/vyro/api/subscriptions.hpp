#pragma once
// The routes the local API server holds in the process router for its
// websocket clients: broadcast paths that clients subscribed to, and the GET,
// SET and BROADCAST routes that remote routers announced.
//
// Each path of each table (GET, SET, broadcast) is one registration with the
// router, made on the registry's own message queue ("api_subscriptions") when
// its first subscriber comes and withdrawn when its last one goes. A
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
// Threads: every operation, and the delivery of a routed request (on a
// router worker), holds one non-recursive mutex for its whole run, also
// across the router calls and the callbacks; a callback must not call the
// registry. The router singleton must exist from construction to
// destruction. Destruction destroys the queue, which withdraws every
// registration.

#include <cstdint>
#include <functional>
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

    struct route_info {
        route_info(connection_t connection, callback_t callback)
            : m_connection(std::move(connection)), m_callback(std::move(callback))
        {
        }
        connection_t m_connection;
        callback_t m_callback;
    };

    struct route_subscription {
        std::uint32_t m_token = 0;
        std::vector<route_info> m_routes;
    };

    // Creates and starts the queue "api_subscriptions".
    subscriptions();
    // Uses (and starts) the given queue.
    explicit subscriptions(std::shared_ptr<vyro::router::message_queue> queue);
    ~subscriptions() override;

    // True when recorded. GET and SET take one subscriber per path (a second
    // one, or a path another endpoint serves, is refused); SUBSCRIBE and
    // BROADCAST add the subscriber to the path's list, registering the path
    // (with the payload template named by `payload_type`, when the program
    // knows that type) only for its first subscriber. Other verbs: false.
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

private:
    using table_t = std::unordered_map<std::string, route_subscription>;

    table_t* _get_subscriptions(vyro::protocol::Message_Verb verb);
    bool _subscribe(table_t* table, vyro::protocol::Message_Verb verb, const std::string& path,
                    const std::string& payload_type, connection_t connection, callback_t callback);
    std::uint64_t _unsubscribe(table_t* table, const std::string& path, connection_t connection);
    std::uint64_t _clean(table_t& table, table_t::iterator entry, const std::shared_ptr<void>& target);
    vyro::router::request::status on_router_event(std::shared_ptr<vyro::router::request> request);

    std::mutex m_mutex;
    std::shared_ptr<vyro::router::message_queue> m_message_queue;
    table_t m_broadcasts;
    table_t m_gets;
    table_t m_sets;
};

}  // namespace vyro::api
