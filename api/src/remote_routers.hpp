#pragma once
// I/O thread only (activation_answered from any thread hands its work there):
// the remote routers linked on the server's connections, and the integration
// instances its clients activated, each deactivated when its client goes.
//
// A remote router says hello once on its connection (its origin and
// service), then announces and withdraws routes under its origin; a GET or
// SET for such a route reaches the link only from a user who may reach it
// (route_callback). Every hello is answered on its connection. The table of
// linked routers and the table of activated instances are this thread's
// alone and take no lock: an activation answered on another thread is
// recorded through the I/O thread's mailbox, which runs it before the answer
// it precedes is handed to the library, so that the connection's close comes
// either after the record (and deactivates the instance) or before it (and
// the record, finding the connection gone, deactivates it at once).
//
// What only the server does for a connection (answers, its own messages,
// a route's charge and registration) comes through `hooks`, each called on
// the I/O thread.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "io_mailbox.hpp"
#include "log_budget.hpp"
#include "vyro/api/server.hpp"
#include "vyro/api/subscriptions.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"
#include "vyro/router/request.hpp"

namespace vyro::api::detail {

class user_account;

class remote_routers {
public:
    using connection_t = std::weak_ptr<void>;

    struct remote_router_info {
        std::string uid;
        std::string service_id;
    };

    // What became of a route a linked router announced.
    enum class route_hold {
        held,
        // Its connection is gone, or its user has no room for it (logged
        // by the server).
        not_charged,
        // The registry refused it (its connection's limit, or a path held
        // otherwise); its charge was given back.
        refused,
    };

    struct hooks {
        // Answers on the connection (charged to its user as owed).
        std::function<void(const connection_t&, const vyro::protocol::Message&)> answer;
        // Sends a message of the server's own into the router; a throttled
        // queue's pause holds the reading of `holding` (empty: nobody's).
        std::function<void(vyro::protocol::Message, const connection_t& holding)> send_own;
        // True the first time a hello of the open connection is refused
        // (logged once per connection); false after, or once it has closed.
        std::function<bool(const connection_t&)> first_hello_refusal;
        // Charges the route to the connection's user and registers it with
        // the router callback route_callback makes for that user.
        std::function<route_hold(const connection_t&, const vyro::protocol::Routes::Route&)> hold_route;
        // Gives back what the connection's withdrawn routes were charged.
        std::function<void(const connection_t&)> settle;
        // Whether the connection is open (its close not yet handled).
        std::function<bool(const connection_t&)> is_open;
    };

    // `limits`, `registry` and `mailbox` outlive this object.
    remote_routers(const server_parameters& limits, subscriptions& registry, io_mailbox& mailbox, hooks calls);
    remote_routers(const remote_routers&) = delete;
    remote_routers& operator=(const remote_routers&) = delete;

    // A hello on the connection: linked (SUCCESS, and the process told of
    // the router), or refused with the refusal's code and reason.
    void add_remote_router_connection(connection_t connection, const vyro::protocol::Message& message);
    // A route announcement or withdrawal of a linked router; false when
    // `message` is neither (then it goes on its way).
    bool register_remote_route(connection_t connection, const vyro::protocol::Message& message);
    bool unregister_remote_route(connection_t connection, const vyro::protocol::Message& message);
    // The connection's close: its router is unlinked (the process told).
    void remove_remote_router_connection(connection_t connection);

    // A message that reached the connection from the router (any thread):
    // a SUCCESS answer to an integration's activation records its instance
    // for the connection; everything else is left alone.
    void activation_answered(connection_t connection, const vyro::protocol::Message& message);
    // The connection's close: its first activated instance is deactivated.
    void remove_integration_connection(connection_t connection);

    // The router callback of a remote route announced by a link of
    // `account`'s user: a GET or SET reaches `forward` only from a user who
    // may reach the link, others are completed UNAUTHORIZED. Any thread.
    static vyro::router::completion_callback_t route_callback(vyro::router::completion_callback_t forward,
                                                              const std::shared_ptr<user_account>& account,
                                                              vyro::protocol::Message_Verb verb);

private:
    bool _validate(connection_t connection, const std::string& origin);
    // The routes a linked router announces or withdraws with `message`;
    // none when it is not that router's connection or the payload is not a
    // list of routes.
    vyro::protocol::Routes _announced_routes(connection_t connection, const vyro::protocol::Message& message);
    void _record_instance(connection_t connection, const vyro::protocol::integrations::InstanceInfo& instance);
    void _deactivate(const vyro::protocol::integrations::InstanceInfo& instance);

    const server_parameters& m_limits;
    subscriptions& m_registry;
    io_mailbox& m_mailbox;
    hooks m_hooks;
    std::map<connection_t, std::shared_ptr<remote_router_info>, std::owner_less<connection_t>>
        m_remote_router_connections;
    std::map<connection_t, vyro::protocol::integrations::InstanceInfo, std::owner_less<connection_t>>
        m_integration_connections;
    log_budget m_announce_log;
};

}  // namespace vyro::api::detail
