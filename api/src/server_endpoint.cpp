#include "vyro/api/server_endpoint.hpp"

#include "server_gate.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/api/server.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::api {

using vyro::router::request;
using V = vyro::protocol::Message_Verb;

namespace {

vyro::router::handler_t refusal(const std::string& text)
{
    return [text](std::shared_ptr<request> routed) {
        return routed->complete_with_error(vyro::protocol::Result_Code_FAULTED, text);
    };
}

}  // namespace

server_endpoint::server_endpoint() : endpoint_base("api", nullptr) {}

server_endpoint::~server_endpoint() = default;

void server_endpoint::on_register()
{
    using vyro::protocol::Routes;
    using vyro::protocol::api::remote_router_connection;
    using vyro::protocol::api::remote_router_connections;
    // Every routed handler here answers at once from memory (starting and
    // stopping the server go to the background queue).
    message_queue()->set_quick(true);

    register_handler_for(V::Message_Verb_BROADCAST, s_remote_router_hello,
                         refusal("server_endpoint::s_remote_router_hello: Should not be sent through the router."),
                         std::make_shared<remote_router_connection>());
    register_handler_for(
        V::Message_Verb_BROADCAST, s_register_remote_route_handler,
        refusal("server_endpoint::s_register_remote_route_handler: Should not be sent through the router."),
        std::make_shared<Routes>());
    register_handler_for(
        V::Message_Verb_BROADCAST, s_unregister_remote_route_handler,
        refusal("server_endpoint::s_unregister_remote_route_handler: Should not be sent through the router."),
        std::make_shared<Routes>());

    // The handlers reach the endpoint weakly: the router may hold a route a
    // moment longer than the host holds the endpoint.
    std::weak_ptr<endpoint_base> weak = weak_from_this();
    auto bind = [weak](vyro::router::request::status (server_endpoint::*member)(std::shared_ptr<request>)) {
        return [weak, member](std::shared_ptr<request> routed) {
            auto self = std::static_pointer_cast<server_endpoint>(weak.lock());
            if (!self)
                return routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
            return ((*self).*member)(std::move(routed));
        };
    };
    register_handler_for(V::Message_Verb_BROADCAST, s_remote_router_connection,
                         bind(&server_endpoint::on_remote_router_connection),
                         std::make_shared<remote_router_connection>());
    register_get_handler(s_remote_router_connections, bind(&server_endpoint::on_get_remote_router_connections),
                         std::make_shared<remote_router_connections>());
}

request::status server_endpoint::on_start(std::shared_ptr<request> routed)
{
    const auto status = routed->complete_later_process_next();
    // Through the gate, never the singleton: the host may destroy the
    // server while this job waits on the queue or inside it, and make
    // another, which is not this job's.
    const auto server_id = detail::server_gate::current();
    vyro::util::dp_async([routed, server_id] {
        const bool reached = detail::server_gate::with_server(server_id, [&routed](server& api_server) {
            api_server.start();
            api_server.wait_until_started();
            // A server that stopped (before this start, or while it bound)
            // accepts nothing: its start did not happen.
            if (api_server.listening_port() != 0)
                routed->complete_with_success();
            else
                routed->complete_with_error(vyro::protocol::Result_Code_FAULTED,
                                            "server_endpoint: the API server does not accept connections (it was "
                                            "stopped before it started listening)");
        });
        if (!reached)
            routed->complete_with_error(vyro::protocol::Result_Code_FAULTED, "server_endpoint: no API server to start");
    });
    return status;
}

request::status server_endpoint::on_stop(std::shared_ptr<request> routed)
{
    const auto status = routed->complete_later_process_next();
    // A shutdown that stopped waiting for this job may destroy the server
    // meanwhile: the destruction waits for the job inside the gate, and a
    // job that comes after it has nothing left to stop.
    const auto server_id = detail::server_gate::current();
    vyro::util::dp_async([routed, server_id] {
        const bool reached = detail::server_gate::with_server(server_id, [&routed](server& api_server) {
            api_server.stop();
            api_server.wait_until_stopped();
            routed->complete_with_success();
        });
        if (!reached)
            routed->complete_with_success();
    });
    return status;
}

request::status server_endpoint::on_remote_router_connection(std::shared_ptr<request> routed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    vyro::protocol::api::remote_router_connection connection;
    routed->unpack_payload_or_throw(&connection);
    if (connection.connected()) {
        m_connections.add_connections()->CopyFrom(connection);
    } else {
        auto* list = m_connections.mutable_connections();
        for (int i = 0; i < list->size(); ++i) {
            if (list->Get(i).uid() == connection.uid()) {
                list->DeleteSubrange(i, 1);
                break;
            }
        }
    }
    return routed->complete_with_success();
}

request::status server_endpoint::on_get_remote_router_connections(std::shared_ptr<request> routed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return routed->complete_with_payload(m_connections);
}

}  // namespace vyro::api
