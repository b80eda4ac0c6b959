#pragma once
// The routing core of a client process: the local core plus a link to the
// main process's local API server over a loopback websocket.
//
// - A message whose path has a local route is dispatched locally; any other
//   goes to the main process on the link queue "websocket_request_queue" and
//   its answer (an envelope with this router's origin and the request's
//   msg_id) completes the local request.
// - Every route registered here is announced to the main process (GET and
//   SET under "<origin><path>"), once more after every greeting, and
//   withdrawn at shutdown while connected.
// - Requests from the main process are served by the first local route of
//   their verb (GET, SET) or by every one (other verbs); their completed
//   envelope goes back on the link.
//
// Connected: true once the hello that answers a greeting has been handed to
// the link and the routes were announced (a server need not answer a
// hello); false after a close or a failed attempt. A server that answers
// hellos (the API server does: SUCCESS, or a refusal when the name is taken
// or not a name) ends the link with a refusal: connected turns false, also
// when the refusal overtakes the announcements, and link_refusal() gives
// the reason until a later hello links it. Only the latest hello's
// answer counts. The is-connected callback runs under the link lock: it
// must not call is_connected or register_is_connected_callback.
//
// Peer input never reaches an assertion: a frame that does not parse, a
// message without origin and an answer that matches nothing are logged or
// dropped; an answer without a result code completes its request as
// FAULTED. Requests still waiting for an answer when the link closes, and
// those sent after shutdown stopped the link, complete as UNREACHABLE.
//
// Threads: start-up and shutdown on the host's thread; frames arrive on the
// websocket client's thread; outgoing requests are sent from the router's
// workers, answers from the completion-callback queue. The routing table's
// reader lock is held only for look-ups, never across a dispatch.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "router_impl.hpp"
#include "vyro/util/websocket_client.hpp"

namespace vyro::router {

class remote_router_impl : public router_impl {
public:
    remote_router_impl(const std::string& name, const config& configuration);
    ~remote_router_impl() override;

    void perform_startup() override;
    void perform_shutdown() override;
    using router_impl::send_message;
    void send_message(vyro::protocol::Message message, completion_callback_t callback,
                      const send_options& options) override;
    std::shared_ptr<future_result> post_message(vyro::protocol::Message message) override;
    registration_token_t register_handler(std::shared_ptr<message_queue> queue, vyro::protocol::Message_Verb verb,
                                          const std::string& path, handler_t handler,
                                          payload_template_t payload) override;
    bool is_connected() override;
    std::string link_refusal() override;
    void register_is_connected_callback(connection_callback_t callback) override;

    void register_remote_route(vyro::protocol::Message_Verb verb, const std::string& path,
                               const payload_template_t& payload);
    // A frame from the main process's server (the link's message callback;
    // public for fuzzing).
    void websocket_message_handler(const std::string& frame);

private:
    request::status on_websocket_request(std::shared_ptr<request> request);
    void websocket_open_handler(std::shared_ptr<request> request);
    void websocket_close_handler();
    void websocket_fail_handler();

    // Releases what was held back while "idle": posts for the main process
    // go to the link queue (the local core's release would find no route).
    void _process_startup_messages();
    bool _has_local_route(const std::string& path);
    // (verb, path, template) of every route not served by the link queue.
    std::vector<std::tuple<vyro::protocol::Message_Verb, std::string, payload_template_t>> _local_routes();
    std::string _announced_path(vyro::protocol::Message_Verb verb, const std::string& path) const;
    void _serve_remote_request(const vyro::protocol::Message& message);
    void _complete_pending_as_unreachable();
    // A server that answers hellos (this project's does) may refuse one: the
    // link ends, with the reason kept for link_refusal().
    void _on_hello_answer(const vyro::protocol::Message& answer);
    void _link_down();
    std::shared_ptr<vyro::util::websocket_client> _client();

    const std::string m_queue_name = "websocket_request_queue";
    const vyro::util::websocket_client::sub_protocol m_sub_protocol =
        vyro::util::websocket_client::sub_protocol::protobuf;
    const websocketpp::frame::opcode::value m_opcode = websocketpp::frame::opcode::binary;
    connection_callback_t m_is_connected_callback;
    vyro::kit::spin_rw_lock m_link_lock{16};
    // A route is announced once: by register_handler while connected, or by
    // the hello's list of every route otherwise. Held across both.
    std::mutex m_announce_mutex;
    // Replaced at start-up and shutdown under m_client_mutex; senders take a
    // copy, so the client is stopped and freed off the client's own thread.
    std::mutex m_client_mutex;
    // What the router's queues and completion callbacks hold of this object:
    // they enter it only while it lives (a request completed by the router's
    // own destructor, after this object's part is gone, must not reach it),
    // and its destructor waits for those already inside.
    struct liveness {
        std::atomic<bool> alive{true};
        std::atomic<int> inside{0};
    };
    std::shared_ptr<liveness> m_alive = std::make_shared<liveness>();
    std::shared_ptr<vyro::util::websocket_client> m_websocket_client;
    bool m_connected = false;
    std::string m_refusal;
    // The msg_id of the latest hello handed to the link (empty once the link
    // went down), and whether the server refused it.
    std::string m_hello_id;
    bool m_hello_refused = false;
    std::shared_ptr<message_queue> m_websocket_request_queue;
    const std::string m_service_id;
    const std::uint16_t m_first_port;
    const std::uint16_t m_last_port;
};

}  // namespace vyro::router
