#pragma once
// The process-wide message router and the free functions that send through it.
//
// The host creates the singleton (singleton<router>::create_singleton with a
// name, or a name and a config), creates and registers its endpoints while
// the router is "idle", calls perform_startup (routes registered, endpoints
// started, messages sent meanwhile delivered), uses it, calls
// perform_shutdown (endpoints stopped with a bounded wait, what is still
// queued cancelled) and destroys the singleton. Messages sent before start-up
// are held back and delivered after it; messages sent after shutdown
// complete as CANCELLED "system is shutting down.".
//
// Outcomes reach the sender only through its completion callback, which runs
// once per routed request on the "router callback" queue and never inside the
// sending call, or through the future result of a post. A send without a
// callback gives the sender no way to learn the outcome.
//
// The facade takes no lock; every operation may be called from any thread
// between creation and destruction of the singleton. Asking for the router
// when none exists stops the program ("nullptr != s_instance.get()").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vyro/protocol/message.pb.h"
#include "vyro/router/future_result.hpp"
#include "vyro/router/message_queue.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/singleton.hpp"

namespace vyro::router {

class endpoint_base;
class endpoint_websocket_proxy;
class router_impl;

struct config {
    // A router that shares routes with the main process's router through
    // that process's local API server on 127.0.0.1, at a port of the range
    // below (tried in turn).
    bool remote = false;
    std::uint16_t remote_first_port = 9010;
    std::uint16_t remote_last_port = 9010;
    // Workers of the "router" job queue and of the "router callback" queue;
    // 0 or less: the larger of 8 and the processor count.
    std::int32_t worker_count = 0;
    // Sent by a remote router in its greeting; ignored by a local router.
    std::string service_id;

    // Bounds of shutdown: the wait for endpoints to stop, then for each
    // endpoint's queue to become idle (what is left is cancelled), then for
    // the completion callbacks already posted. And the watchdog's period.
    std::chrono::milliseconds endpoint_stop_timeout{5000};
    std::chrono::milliseconds queue_idle_timeout{5000};
    std::chrono::milliseconds callback_drain_timeout{5000};
    std::chrono::nanoseconds watchdog_period{std::chrono::seconds(5)};
    // About the most GET "/routes" answers with; a longer table is answered
    // in part, its result's text saying how many routes were left out.
    std::size_t routes_answer_bytes = 16u * 1024u * 1024u;
};

// How a send is delivered, for senders that run on an I/O thread (the local
// API server's connection thread) and must neither sleep nor wait for a
// second thread to pass an answer on.
struct send_options {
    // The completion callback runs on the thread that completes the request,
    // right after completion, instead of on "router callback" -- except when
    // the request completes inside the sending call, where it is posted as
    // usual. Such a callback must be short and must not block: it runs inside
    // a handler's complete_* call, under whatever that caller holds.
    bool callback_on_completing_thread = false;
    // When set, a throttled queue's pause (see message_queue.hpp) is not
    // slept by the sender: it is added here (the sum over every route the
    // message reaches), for the sender to hold its own source back that long.
    std::chrono::milliseconds* deferred_pause = nullptr;
    // When the request's route is on a quick queue (see message_queue.hpp)
    // that is started and idle, its handler runs on the calling thread right
    // before send_message returns, after the call has let go of everything
    // it held; the completion callback then runs there too when
    // callback_on_completing_thread is set. For a sender whose thread may
    // spend a quick handler's time, such as a connection's I/O thread.
    bool run_quick_handler_here = false;
    // The user on whose behalf a server injects the message (the owner of
    // the client that sent it), for whoever answers to decide what that
    // user may reach; empty for the process's own messages.
    std::optional<std::uint32_t> sender_user;
};

class router : public vyro::util::singleton<router> {
public:
    // An empty name gives a random UUID as the router's origin.
    explicit router(const std::string& name);
    router(const std::string& name, const config& configuration);
    ~router() override;

    std::string origin() const;
    // Only while "idle" (assertion).
    void register_endpoint(std::shared_ptr<endpoint_base> endpoint);
    void perform_startup();
    void perform_shutdown();
    void perform_reset();
    // "idle", "active" or "down".
    std::string get_state();
    // A remote router: true from the hand-over of its hello to the main
    // process's server (which need not answer it) until the link closes or
    // the server refuses the hello; false for a local router.
    bool is_connected();
    // A remote router whose hello the main process's server refused (its
    // name taken by another link, or not a name): the server's reason, with
    // its result code's name in front; empty while none is known and again
    // once a later hello links.
    std::string link_refusal();
    void register_is_connected_callback(connection_callback_t callback);

    std::shared_ptr<message_queue> create_message_queue(const std::string& name);
    // Unregisters the queue's routes and clears the caller's pointer.
    void destroy_message_queue(std::shared_ptr<message_queue>& queue);

    void send_message(vyro::protocol::Message message, completion_callback_t callback);
    void send_message(vyro::protocol::Message message, completion_callback_t callback, const send_options& options);
    std::shared_ptr<future_result> post_message(vyro::protocol::Message message);
    // A new, empty message of the payload type registered for (verb, path),
    // owned by the caller; null when none is registered or the key is not one
    // of GET, SET, REMOVE, BROADCAST, SUBSCRIBE, UNSUBSCRIBE with a path.
    google::protobuf::Message* find_payload_template(vyro::protocol::Message_Verb verb, const std::string& path);

    void start_watching(std::shared_ptr<request> request);
    void stop_watching(std::shared_ptr<request> request);

    // For tests and the router's own classes.
    router_impl& impl() { return *m_impl; }

private:
    std::unique_ptr<router_impl> m_impl;
};

// Envelope helpers: each builds a cleared envelope with the verb, the path
// and, when `payload` is not null, the payload packed into an Any, and hands
// it to the router. An empty callback discards the outcome.
void send_get(const std::string& path);
void send_get(const std::string& path, const completion_callback_t& callback);
void send_get(const std::string& path, const google::protobuf::Message* payload);
void send_get(const std::string& path, const google::protobuf::Message* payload, const completion_callback_t& callback);
void send_set(const std::string& path);
void send_set(const std::string& path, const completion_callback_t& callback);
void send_set(const std::string& path, const google::protobuf::Message* payload);
void send_set(const std::string& path, const google::protobuf::Message* payload, const completion_callback_t& callback);
void send_remove(const std::string& path);
void send_remove(const std::string& path, const completion_callback_t& callback);
void send_remove(const std::string& path, const google::protobuf::Message* payload);
void send_remove(const std::string& path, const google::protobuf::Message* payload,
                 const completion_callback_t& callback);

std::shared_ptr<future_result> post_get(const std::string& path);
std::shared_ptr<future_result> post_get(const std::string& path, const google::protobuf::Message* payload);
std::shared_ptr<future_result> post_set(const std::string& path);
std::shared_ptr<future_result> post_set(const std::string& path, const google::protobuf::Message* payload);
std::shared_ptr<future_result> post_remove(const std::string& path);
std::shared_ptr<future_result> post_remove(const std::string& path, const google::protobuf::Message* payload);

void send_broadcast(const std::string& path, const google::protobuf::Message* payload);
void send_global_broadcast(const std::string& path, const google::protobuf::Message* payload);

void register_endpoint(std::shared_ptr<endpoint_base> endpoint);
// A proxy for an endpoint served by another process's local API server on
// 127.0.0.1 at a port of the range; the caller gives it the endpoint object
// (proxy_endpoint), then registers it like any endpoint.
std::shared_ptr<endpoint_websocket_proxy> create_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port);
std::shared_ptr<message_queue> create_message_queue(const std::string& name);
void destroy_message_queue(std::shared_ptr<message_queue>& queue);

// The envelope the helpers build (for codecs and tests).
vyro::protocol::Message make_envelope(vyro::protocol::Message_Verb verb, const std::string& path,
                                      const google::protobuf::Message* payload);

}  // namespace vyro::router
