// The server's side of the remote-route protocol: hello, route announcement
// and withdrawal, and the departure of a remote router.
#include "server_impl.hpp"

#include "vyro/api/routes.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/router.hpp"

namespace vyro::api {

namespace {

void broadcast_connection(bool connected, const std::string& uid, const std::string& service_id)
{
    vyro::protocol::api::remote_router_connection payload;
    payload.set_connected(connected);
    payload.set_uid(uid);
    payload.set_service_id(service_id);
    vyro::router::send_broadcast(s_remote_router_connection, &payload);
}

}  // namespace

void server::impl::add_remote_router_connection(connection_t connection, vyro::protocol::Message message)
{
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        if (m_remote_router_connections.count(connection) != 0)
            return;
    }
    vyro::protocol::api::remote_router_connection hello;
    if (!message.payload().UnpackTo(&hello)) {
        VYRO_LOG_DEBUG("api", "server::impl::add_remote_router_connection: Failed to unpack payload\n");
        return;
    }
    if (message.origin() != hello.uid()) {
        VYRO_LOG_DEBUG("api", "server::impl::add_remote_router_connection: origin != uid\n");
        return;
    }
    auto info = std::make_shared<remote_router_info>(remote_router_info{hello.uid(), hello.service_id()});
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        m_remote_router_connections.emplace(connection, info);
    }
    broadcast_connection(true, info->uid, info->service_id);
}

bool server::impl::validate_remote_router_connection(connection_t connection, const std::string& origin)
{
    std::lock_guard<std::mutex> lock(m_connections_mutex);
    auto found = m_remote_router_connections.find(connection);
    return found != m_remote_router_connections.end() && found->second->uid == origin;
}

vyro::protocol::Routes server::impl::announced_routes(connection_t connection, const vyro::protocol::Message& message)
{
    vyro::protocol::Routes routes;
    if (validate_remote_router_connection(connection, message.origin()) && !message.payload().UnpackTo(&routes))
        routes.Clear();
    return routes;
}

bool server::impl::register_remote_route(connection_t connection, vyro::protocol::Message message)
{
    if (message.path() != s_register_remote_route_handler)
        return false;
    const vyro::protocol::Routes routes = announced_routes(connection, message);
    for (const auto& route : routes.route()) {
        VYRO_LOG_DEBUG("api", "Registering remote route verb: %s path: %.256s\n",
                       vyro::protocol::Message_Verb_Name(route.verb()).c_str(), route.path().c_str());
        m_subscriptions->subscribe(route.verb(), route.path(), route.payload(), connection,
                                   _router_callback(connection));
    }
    return true;
}

bool server::impl::unregister_remote_route(connection_t connection, vyro::protocol::Message message)
{
    if (message.path() != s_unregister_remote_route_handler)
        return false;
    const vyro::protocol::Routes routes = announced_routes(connection, message);
    for (const auto& route : routes.route()) {
        VYRO_LOG_DEBUG("api", "Unregistering remote route %.256s\n", route.path().c_str());
        m_subscriptions->unsubscribe(route.verb(), route.path(), connection);
    }
    return true;
}

void server::impl::remove_remote_router_connection(connection_t connection)
{
    std::shared_ptr<remote_router_info> info;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        auto found = m_remote_router_connections.find(connection);
        if (found == m_remote_router_connections.end())
            return;
        info = found->second;
        m_remote_router_connections.erase(found);
    }
    broadcast_connection(false, info->uid, info->service_id);
}

}  // namespace vyro::api
