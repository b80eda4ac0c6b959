// The server's side of the remote-route protocol (hello, route announcement
// and withdrawal, the departure of a remote router) and the deactivation of
// integration instances whose clients go away.
//
// Who may answer what: a remote router's origin (the uid of its hello) is
// printable ASCII without spaces and "/" (no look-alike of another name),
// not "." or "..", no longer than the limit, not this process's origin and
// not the name of a router linked on another connection that is still
// open; and the GET and SET routes it announces are its origin followed by
// a path that begins with "/". So a remote route can never be a path of this
// process (those begin with "/"), nor one of another remote router (whose
// origin would have to hold a "/" to match). Reserved paths (routes.hpp) are
// refused whatever the verb.
//
// Every hello is answered on its connection, with its msg_id: SUCCESS, or
// the refusal's code and reason, so that a refused router knows it is not
// linked. A GET or SET for a remote route reaches the link only when the
// request's user (its client's owner; this process's for its own) owns the
// link or the link is root's: a name taken by another user captures nothing
// of anybody else's.
#include "remote_routers.hpp"

#include "io_thread.hpp"
#include "peer_owner.hpp"
#include "user_shares.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/router.hpp"

namespace vyro::api::detail {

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

// The length of the character at `i` when it is printable UTF-8, 0 for a
// control, format or non-printing character or a byte that is not UTF-8.
std::size_t printable_length(const std::string& text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
        return 0;
    if (c < 0x80)
        return 1;
    const std::size_t length = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    std::uint32_t code = c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    // C1 controls, soft hyphen, the zero-width and direction marks, line
    // and paragraph separators, embeddings and isolates, invisible
    // operators, the byte-order mark, private use, and non-characters.
    const bool hidden = (code >= 0x80 && code <= 0xa0) || code == 0xad || (code >= 0x200b && code <= 0x200f) ||
                        (code >= 0x2028 && code <= 0x202f) || (code >= 0x2060 && code <= 0x206f) || code == 0xfeff ||
                        (code >= 0xe000 && code <= 0xf8ff) || (code >= 0xfff0 && code <= 0xffff) || code >= 0xf0000 ||
                        (code & 0xfffe) == 0xfffe || (code >= 0xfdd0 && code <= 0xfdef);
    return hidden ? 0 : length;
}

// Why a remote router's origin cannot be had; null when it can.
const char* origin_refusal(const std::string& name, std::size_t longest)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return "is empty or holds a \"/\"";
    if (name.size() > longest)
        return "is longer than the limit";
    if (name == "." || name == "..")
        return "is \".\" or \"..\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return "holds a space, a control character or a character that is not ASCII";
    }
    return nullptr;
}

// Why the service a remote router names cannot be had; null when it can. An
// empty service is allowed.
const char* name_refusal(const std::string& name, std::size_t longest)
{
    if (name.size() > longest)
        return "is longer than the limit";
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = printable_length(name, i);
        if (length == 0)
            return "holds a control, format or non-printing character";
        i += length;
    }
    return nullptr;
}

// Why a route may not be announced by the router with origin `uid`; null
// when it may.
const char* refusal_of(const vyro::protocol::Routes::Route& route, const std::string& uid)
{
    if (is_reserved_route(route.path()))
        return "the path is reserved";
    if (route.verb() != V::Message_Verb_GET && route.verb() != V::Message_Verb_SET)
        return nullptr;
    const std::string& path = route.path();
    if (path.size() <= uid.size() || path.compare(0, uid.size(), uid) != 0 || path[uid.size()] != '/')
        return "a GET or SET route must be the router's origin followed by a path beginning with \"/\"";
    return nullptr;
}

// The answer to a hello, on its own connection: its msg_id, verb, path and
// origin, and the outcome.
vyro::protocol::Message hello_answer(const vyro::protocol::Message& hello, vyro::protocol::Result_Code code,
                                     const std::string& what)
{
    vyro::protocol::Message answer;
    answer.set_msg_id(hello.msg_id());
    answer.set_verb(hello.verb());
    answer.set_path(hello.path());
    answer.set_origin(hello.origin());
    answer.mutable_result()->set_code(code);
    answer.mutable_result()->set_what(what);
    return answer;
}

// How an answer names a refused name: quoted when it can be written (the
// JSON codec writes only UTF-8).
std::string refusal_subject(const std::string& name)
{
    if (name.size() > 256 || !vyro::kit::is_valid_utf8(name))
        return "given";
    return "\"" + name + "\"";
}

// Whether a request of `sender` (empty: this process) may reach a link that
// `link_owner` opened.
bool may_reach(std::uint32_t link_owner, std::optional<std::uint32_t> sender)
{
    if (link_owner == 0)
        return true;
    if (link_owner == unknown_owner)
        return false;
    return link_owner == (sender ? *sender : vyro::kit::effective_user_id());
}

}  // namespace

remote_routers::remote_routers(const server_parameters& limits, subscriptions& registry, io_mailbox& mailbox,
                               hooks calls)
    : m_limits(limits), m_registry(registry), m_mailbox(mailbox), m_hooks(std::move(calls))
{
}

vyro::router::completion_callback_t remote_routers::route_callback(vyro::router::completion_callback_t forward,
                                                                   const std::shared_ptr<user_account>& account, V verb)
{
    if (verb != V::Message_Verb_GET && verb != V::Message_Verb_SET)
        return forward;
    const std::uint32_t owner = account ? account->uid() : unknown_owner;
    return [owner, forward = std::move(forward)](std::shared_ptr<vyro::router::request> routed) {
        if (!routed || may_reach(owner, routed->sender_user())) {
            forward(std::move(routed));
            return;
        }
        // Refused by the thousand when a user floods another's router: the
        // lines are bounded.
        static auto* refused_log = new log_budget();
        std::size_t left_out = 0;
        if (refused_log->allow(left_out))
            VYRO_LOG_WARNING(
                "api", "%s %.256s of user %u not sent to the remote router of user %u (%zu more left out)\n",
                vyro::protocol::Message_Verb_Name(routed->message().verb()).c_str(), routed->path().c_str(),
                routed->sender_user().value_or(vyro::kit::effective_user_id()), owner, left_out);
        routed->complete_with_error(vyro::protocol::Result_Code_UNAUTHORIZED,
                                    "the remote router of this name belongs to another user");
    };
}

void remote_routers::add_remote_router_connection(connection_t connection, const vyro::protocol::Message& message)
{
    VYRO_API_IO_THREAD_ONLY();
    if (m_remote_router_connections.count(connection) != 0)
        return;
    vyro::protocol::api::remote_router_connection hello;
    if (!message.payload().UnpackTo(&hello)) {
        VYRO_LOG_DEBUG("api", "server::impl::add_remote_router_connection: Failed to unpack payload\n");
        m_hooks.answer(connection, hello_answer(message, vyro::protocol::Result_Code_INVALID_ARG,
                                                "the hello's payload is not a remote_router_connection"));
        return;
    }
    if (message.origin() != hello.uid()) {
        VYRO_LOG_DEBUG("api", "server::impl::add_remote_router_connection: origin != uid\n");
        m_hooks.answer(connection, hello_answer(message, vyro::protocol::Result_Code_INVALID_ARG,
                                                "the hello's origin differs from its uid"));
        return;
    }
    const char* refusal = nullptr;
    auto code = vyro::protocol::Result_Code_INVALID_ARG;
    if (const char* why = origin_refusal(hello.uid(), m_limits.max_router_name_bytes))
        refusal = why;
    else if (name_refusal(hello.service_id(), m_limits.max_router_name_bytes))
        refusal = "names a service that is too long or holds a control character";
    else if (hello.uid() == vyro::util::singleton<vyro::router::router>::instance()->origin())
        refusal = "is this process's own origin", code = vyro::protocol::Result_Code_DUPLICATE_NAME;
    auto info = std::make_shared<remote_router_info>(remote_router_info{hello.uid(), hello.service_id()});
    if (!refusal) {
        // A name belongs to the router that linked with it until its
        // connection closes.
        for (const auto& linked : m_remote_router_connections)
            if (linked.second->uid == info->uid)
                refusal = "is the name of a remote router already linked",
                code = vyro::protocol::Result_Code_DUPLICATE_NAME;
        if (!refusal)
            m_remote_router_connections.emplace(connection, info);
    }
    if (refusal) {
        // Once per connection: a client repeating its hello must not fill
        // the log.
        if (m_hooks.first_hello_refusal(connection))
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning,
                                 "server::impl::add_remote_router_connection: uid \"%.256s\" %s\n", hello.uid().c_str(),
                                 refusal);
        m_hooks.answer(connection,
                       hello_answer(message, code, "the name " + refusal_subject(hello.uid()) + " " + refusal));
        return;
    }
    m_hooks.answer(connection, hello_answer(message, vyro::protocol::Result_Code_SUCCESS, std::string()));
    m_hooks.send_own(connection_broadcast(true, info->uid, info->service_id), connection);
}

bool remote_routers::_validate(connection_t connection, const std::string& origin)
{
    auto found = m_remote_router_connections.find(connection);
    return found != m_remote_router_connections.end() && found->second->uid == origin;
}

vyro::protocol::Routes remote_routers::_announced_routes(connection_t connection,
                                                         const vyro::protocol::Message& message)
{
    vyro::protocol::Routes routes;
    if (_validate(connection, message.origin()) && !message.payload().UnpackTo(&routes))
        routes.Clear();
    return routes;
}

bool remote_routers::register_remote_route(connection_t connection, const vyro::protocol::Message& message)
{
    VYRO_API_IO_THREAD_ONLY();
    if (message.path() != s_register_remote_route_handler)
        return false;
    const vyro::protocol::Routes routes = _announced_routes(connection, message);
    for (const auto& route : routes.route()) {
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
        if (m_hooks.hold_route(connection, route) != route_hold::refused)
            continue;
        if (m_limits.max_routes_per_connection != 0 &&
            m_registry.route_count(connection) >= m_limits.max_routes_per_connection) {
            std::size_t left_out = 0;
            if (m_announce_log.allow(left_out))
                VYRO_LOG_WARNING(
                    "api", "remote router \"%.256s\" holds %zu routes, the limit: %.256s ignored (%zu more)\n",
                    message.origin().c_str(), m_limits.max_routes_per_connection, route.path().c_str(), left_out);
        }
    }
    return true;
}

bool remote_routers::unregister_remote_route(connection_t connection, const vyro::protocol::Message& message)
{
    VYRO_API_IO_THREAD_ONLY();
    if (message.path() != s_unregister_remote_route_handler)
        return false;
    const vyro::protocol::Routes routes = _announced_routes(connection, message);
    for (const auto& route : routes.route()) {
        VYRO_LOG_DEBUG("api", "Unregistering remote route %.256s\n", route.path().c_str());
        m_registry.unsubscribe(route.verb(), route.path(), connection);
    }
    if (routes.route_size() > 0)
        m_hooks.settle(connection);
    return true;
}

void remote_routers::remove_remote_router_connection(connection_t connection)
{
    VYRO_API_IO_THREAD_ONLY();
    auto found = m_remote_router_connections.find(connection);
    if (found == m_remote_router_connections.end())
        return;
    const auto info = found->second;
    m_remote_router_connections.erase(found);
    m_hooks.send_own(connection_broadcast(false, info->uid, info->service_id), connection_t());
}

void remote_routers::activation_answered(connection_t connection, const vyro::protocol::Message& message)
{
    if (message.verb() != vyro::protocol::Message_Verb_SET ||
        message.result().code() != vyro::protocol::Result_Code_SUCCESS || message.path() != s_integration_activate)
        return;
    vyro::protocol::integrations::InstanceInfo instance;
    if (!message.payload().UnpackTo(&instance))
        return;
    if (instance.integration_guid().empty() || instance.instance_guid().empty() ||
        instance.sdk_type() == vyro::protocol::integrations::Integration_IntegrationType_INVALID_TYPE)
        return;
    if (on_io_thread()) {
        _record_instance(connection, instance);
        return;
    }
    // Answered on a router thread: recorded on the I/O thread, which alone
    // sees the connection's close. The answer itself reaches the library
    // through the same mailbox after this, so the client cannot have read
    // it (and closed) before the record.
    m_mailbox.post([this, connection, instance = std::move(instance)] { _record_instance(connection, instance); });
}

void remote_routers::_record_instance(connection_t connection,
                                      const vyro::protocol::integrations::InstanceInfo& instance)
{
    VYRO_API_IO_THREAD_ONLY();
    if (m_hooks.is_open(connection)) {
        m_integration_connections.emplace(connection, instance);
        return;
    }
    // The router answered after the client had gone: its close found nothing
    // to deactivate, so the instance goes now.
    _deactivate(instance);
}

void remote_routers::remove_integration_connection(connection_t connection)
{
    VYRO_API_IO_THREAD_ONLY();
    auto found = m_integration_connections.find(connection);
    if (found == m_integration_connections.end())
        return;
    const auto instance = std::move(found->second);
    m_integration_connections.erase(found);
    _deactivate(instance);
}

void remote_routers::_deactivate(const vyro::protocol::integrations::InstanceInfo& instance)
{
    m_hooks.send_own(vyro::router::make_envelope(vyro::protocol::Message_Verb_SET, s_integration_deactivate, &instance),
                     connection_t());
}

}  // namespace vyro::api::detail
