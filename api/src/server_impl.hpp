#pragma once
// The hidden state of the local API server and the websocket endpoint
// configuration it runs on. See server.hpp for the contract; this header
// only says which thread touches what.
//
// - m_server's handlers (on_websocket_*) run on the worker thread, one at a
//   time; each catches what its work throws and closes only the connection
//   concerned.
// - on_router_request runs on router threads (completion callbacks and
//   subscription deliveries). The callbacks the router holds reach this
//   object through m_liveness, which the destructor clears (waiting for the
//   callbacks under way) before any member goes.
// - m_pending_mutex guards m_pending_requests; m_connections_mutex guards
//   the open connections and the remote-router and integration tables.
//   Neither is held across a router call or a send.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "vyro/api/message_protocol.hpp"
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/message_protocol_protobuf.hpp"
#include "vyro/api/http_server.hpp"
#include "vyro/api/server.hpp"
#include "vyro/api/subscriptions.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"
#include "vyro/router/request.hpp"
#include "vyro/util/websocket_config.hpp"

namespace vyro::api {

class server::impl {
public:
    // Asio without TLS, basic concurrency, the library's default limits;
    // both loggers bridged to the process logger.
    using server_t = websocketpp::server<vyro::util::websocket_endpoint_config<websocketpp::config::asio>>;
    using connection_t = std::weak_ptr<void>;
    using request_ptr = std::shared_ptr<vyro::router::request>;

    struct remote_router_info {
        std::string uid;
        std::string service_id;
    };

    explicit impl(const server_parameters* parameters);
    ~impl();

    void start();
    void wait_until_started();
    void stop_accepting_new_connections();
    void stop();
    void wait_until_stopped();

    // The port the server listens on, 0 when it does not.
    std::uint16_t listening_port();
    // Forwarded requests still waiting for a client's answer.
    std::size_t pending_request_count();

    static void workerThread(void* argument);
    void on_worker_thread();

    bool on_websocket_validate(connection_t connection);
    void on_websocket_connection_open(connection_t connection);
    void on_websocket_connection_close(connection_t connection);
    void on_websocket_message(connection_t connection, server_t::message_ptr frame);

    static std::shared_ptr<message_protocol> get_message_protocol(const std::string& subprotocol);
    // True when the frame was handed to the library. Both drop (with a log
    // line) a message for a connection that is gone or closing, or that the
    // codec cannot write; a connection whose send queue would pass the limit
    // is closed instead.
    bool send_message(std::shared_ptr<message_protocol> codec, connection_t connection,
                      vyro::protocol::Message message);
    bool send_message(connection_t connection, const vyro::protocol::Message& message);
    // The open connection of `connection`; null, with the message that can
    // no longer go logged, once it has closed.
    server_t::connection_ptr open_connection(connection_t connection, const vyro::protocol::Message& message);

    void on_router_request(connection_t connection, request_ptr request);

    void add_remote_router_connection(connection_t connection, vyro::protocol::Message message);
    bool register_remote_route(connection_t connection, vyro::protocol::Message message);
    bool unregister_remote_route(connection_t connection, vyro::protocol::Message message);
    bool validate_remote_router_connection(connection_t connection, const std::string& origin);
    // The routes a remote router announces or withdraws with `message`;
    // none when it is not that router's connection or the payload is not
    // a list of routes.
    vyro::protocol::Routes announced_routes(connection_t connection, const vyro::protocol::Message& message);
    void remove_remote_router_connection(connection_t connection);

    void add_integration_connection(connection_t connection, vyro::protocol::Message message);
    void remove_integration_connection(connection_t connection);

    // The loopback content server, whether or not it runs.
    http_server& content_server() { return m_http_server; }

private:
    struct liveness {
        std::shared_mutex mutex;
        impl* self = nullptr;
    };
    struct pending_request {
        connection_t connection;
        request_ptr request;
    };

    // The per-connection router callback, safe to outlive this object.
    vyro::router::completion_callback_t _router_callback(connection_t connection);
    void _dispatch(connection_t connection, const std::string& bytes);
    // Takes the first pending request with this uid forwarded to this
    // connection out of the list; null when there is none.
    request_ptr _take_pending(connection_t connection, const std::string& uid);
    void _complete_pending(const std::vector<request_ptr>& requests);
    std::vector<request_ptr> _take_pending_of(connection_t connection);
    std::vector<request_ptr> _take_all_pending();
    void _close_after_failure(connection_t connection, const char* where, const char* what);
    bool _wait_before_retry();

    std::string m_host;
    std::uint16_t m_first_port = 0;
    std::uint16_t m_last_port = 0;
    std::set<std::string> m_protocols;
    std::size_t m_max_send_queue_bytes = 0;
    server_t m_server;
    std::mutex m_connections_mutex;
    // From the open handler to the close handler: an activation answered by
    // the router after its client has gone must not be tracked for it.
    std::set<connection_t, std::owner_less<connection_t>> m_open_connections;
    std::map<connection_t, vyro::protocol::integrations::InstanceInfo, std::owner_less<connection_t>>
        m_integration_connections;
    std::map<connection_t, std::shared_ptr<remote_router_info>, std::owner_less<connection_t>>
        m_remote_router_connections;
    std::shared_ptr<subscriptions> m_subscriptions;
    std::atomic<bool> m_stopping{false};
    // The loopback content server runs beside the websocket loop when its
    // range's first port is not 0.
    bool m_web_server_enabled = false;
    http_server m_http_server;
    std::mutex m_started_mutex;
    std::condition_variable m_started_condition;
    bool m_started = false;
    bool m_worker_ended = false;
    bool m_ran_once = false;
    std::unique_ptr<std::thread> m_thread;
    std::vector<pending_request> m_pending_requests;
    std::mutex m_pending_requests_mutex;
    std::shared_ptr<liveness> m_liveness;
};

}  // namespace vyro::api
