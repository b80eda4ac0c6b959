// The server's side of the remote-route protocol: hello, route announcement
// and withdrawal, and the departure of a remote router.
//
// Who may answer what: a remote router's origin (the uid of its hello) is
// not empty and holds no "/", and the GET and SET routes it announces are
// its origin followed by a path that begins with "/". So a remote route can
// never be a path of this process (those begin with "/"), nor one of another
// remote router (whose origin would have to hold a "/" to match). Reserved
// paths (routes.hpp) are refused whatever the verb.
#include "server_impl.hpp"

#include "vyro/api/routes.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/router.hpp"

namespace vyro::api {

namespace {

using V = vyro::protocol::Message_Verb;

vyro::protocol::Message connection_broadcast(bool connected, const std::string& uid, const std::string& service_id)
{
    vyro::protocol::api::remote_router_connection payload;
    payload.set_connected(connected);
    payload.set_uid(uid);
    payload.set_service_id(service_id);
    return vyro::router::make_envelope(V::Message_Verb_BROADCAST, s_remote_router_connection, &payload);
}

bool is_valid_origin(const std::string& uid) { return !uid.empty() && uid.find('/') == std::string::npos; }

// Why a route may not be announced by the router with origin `uid`; null
// when it may.
const char* refusal_of(const vyro::protocol::Routes::Route& route, const std::string& uid)
{
    if (is_reserved_route(route.path()))
        return "the path is reserved";
    // Verbs other than GET and SET are not tied to the origin: a BROADCAST route, for instance,
    // may have any path that is not reserved.
    if (route.verb() != V::Message_Verb_GET && route.verb() != V::Message_Verb_SET)
        return nullptr;
    const std::string& path = route.path();
    // The size test comes first, so the index below always falls on a real character. With uid
    // "ab", "ab/x" passes; "ab" is too short, and "abc/x" fails because the character at index 2
    // is "c", not "/".
    if (path.size() <= uid.size() || path.compare(0, uid.size(), uid) != 0 || path[uid.size()] != '/')
        return "a GET or SET route must be the router's origin followed by a path beginning with \"/\"";
    return nullptr;
}

}  // namespace

// A connection has to get through here before its announcements count: announced_routes looks for
// the entry made below. A hello from a connection already entered is dropped, so it cannot change
// its uid.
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
    // Later messages are checked by comparing their origin with the stored uid, so the two must
    // agree from the start.
    if (message.origin() != hello.uid()) {
        VYRO_LOG_DEBUG("api", "server::impl::add_remote_router_connection: origin != uid\n");
        return;
    }
    if (!is_valid_origin(hello.uid())) {
        VYRO_LOG_WARNING("api",
                         "server::impl::add_remote_router_connection: uid \"%.256s\" is empty or holds a \"/\"\n",
                         hello.uid().c_str());
        return;
    }
    auto info = std::make_shared<remote_router_info>(remote_router_info{hello.uid(), hello.service_id()});
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        m_remote_router_connections.emplace(connection, info);
    }
    // Sent with no lock held; the local shared pointer keeps the uid and service id alive even if
    // the entry is erased meanwhile.
    _send_own(connection_broadcast(true, info->uid, info->service_id), _state_of(connection));
}

// True only if this very connection said hello with this origin, so one router cannot use the uid
// of another. Takes m_connections_mutex, which is not recursive: never call it with that lock
// held.
bool server::impl::validate_remote_router_connection(connection_t connection, const std::string& origin)
{
    std::lock_guard<std::mutex> lock(m_connections_mutex);
    auto found = m_remote_router_connections.find(connection);
    return found != m_remote_router_connections.end() && found->second->uid == origin;
}

// The result is empty when the connection or origin does not match, or when the payload does not
// unpack, so callers simply loop over nothing.
vyro::protocol::Routes server::impl::announced_routes(connection_t connection, const vyro::protocol::Message& message)
{
    vyro::protocol::Routes routes;
    // Nothing is unpacked before the sender is validated. Clear drops whatever a failed parse may
    // have left behind.
    if (validate_remote_router_connection(connection, message.origin()) && !message.payload().UnpackTo(&routes))
        routes.Clear();
    return routes;
}

// The result tells whether the message was a registration, not whether it succeeded: it is true
// even if every route was refused.
bool server::impl::register_remote_route(connection_t connection, vyro::protocol::Message message)
{
    if (message.path() != s_register_remote_route_handler)
        return false;
    const vyro::protocol::Routes routes = announced_routes(connection, message);
    auto state = routes.route_size() > 0 ? _state_of(connection) : nullptr;
    for (const auto& route : routes.route()) {
        // Judged route by route: a refused one does not stop the others of the same message. The
        // origin can stand for the uid here, since routes is empty unless they match.
        if (const char* why = refusal_of(route, message.origin())) {
            std::size_t left_out = 0;
            if (m_announce_log.allow(left_out))
                VYRO_LOG_WARNING("api", "refusing remote route %s %.256s of \"%.256s\": %s (%zu more refused)\n",
                                 vyro::protocol::Message_Verb_Name(route.verb()).c_str(), route.path().c_str(),
                                 message.origin().c_str(), why, left_out);
            continue;
        }
        VYRO_LOG_DEBUG("api", "Registering remote route verb: %s path: %.256s\n",
                       vyro::protocol::Message_Verb_Name(route.verb()).c_str(), route.path().c_str());
        if (!state)
            continue;
        // A false result alone does not say why, so the limit is blamed only if there is one (0
        // means none) and the count has reached it. With a limit of 100, a failure at 40 routes
        // logs nothing here.
        if (!m_subscriptions->subscribe(route.verb(), route.path(), route.payload(), connection,
                                        _router_callback(state)) &&
            m_limits.max_routes_per_connection != 0 &&
            m_subscriptions->route_count(connection) >= m_limits.max_routes_per_connection) {
            std::size_t left_out = 0;
            if (m_announce_log.allow(left_out))
                VYRO_LOG_WARNING(
                    "api", "remote router \"%.256s\" holds %zu routes, the limit: %.256s ignored (%zu more)\n",
                    message.origin().c_str(), m_limits.max_routes_per_connection, route.path().c_str(), left_out);
        }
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
        // Passing the connection limits the withdrawal to the sender's own subscription. The path
        // needs no refusal_of check, as nothing is added.
        m_subscriptions->unsubscribe(route.verb(), route.path(), connection);
    }
    return true;
}

// A connection without an entry returns early, so a departure is broadcast once per entry, and a
// repeated call does nothing.
void server::impl::remove_remote_router_connection(connection_t connection)
{
    std::shared_ptr<remote_router_info> info;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        auto found = m_remote_router_connections.find(connection);
        if (found == m_remote_router_connections.end())
            return;
        // Taken before the erase, which drops the map's own reference; the broadcast below still
        // needs the uid and service id.
        info = found->second;
        m_remote_router_connections.erase(found);
    }
    _send_own(connection_broadcast(false, info->uid, info->service_id), nullptr);
}

}  // namespace vyro::api
