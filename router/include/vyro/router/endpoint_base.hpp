#pragma once
// The base of every route-serving component.
//
// An endpoint owns (or is given) one message queue, through which it
// registers its handlers per (verb, path); it walks the states of
// endpoint_state, calling its hooks on the way. Subclasses register their
// handlers in on_register and, when starting or stopping takes work,
// override on_start/on_stop (which may complete their request later).
//
// Lifetime: endpoints are owned through std::shared_ptr. Everything the
// endpoint queues (its start and stop requests, the dispatcher registered by
// add_handler_for) refers to it weakly or holds it, so a released endpoint is
// never called: a request for a dispatcher whose endpoint is gone completes
// as UNREACHABLE. The destructor neither stops the endpoint nor unregisters
// its routes (the router does both at shutdown); it destroys the queue that
// the endpoint created itself.
//
// Threads: m_mutex (recursive) serialises the state transitions and their
// hooks, the handlers added with add_handler_for and the synchronous-event
// listeners, which may call back into the same endpoint. on_register and
// on_unregister of the endpoint run without it; on_start and on_stop run as
// request handlers on router workers; on_did_start and on_did_stop run where
// completion callbacks run ("router callback").
//
// Errors: registration on an endpoint without a queue is an assertion
// ("m_message_queue"); a registration the router refuses is left out of the
// endpoint's table silently.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/protocol/message.pb.h"
#include "vyro/router/endpoint_state.hpp"
#include "vyro/router/message_queue.hpp"
#include "vyro/router/request.hpp"

namespace vyro::router {

class endpoint_base;

class endpoint_interface {
public:
    virtual void on_register() {}
    virtual void on_will_start() {}
    virtual request::status on_start(std::shared_ptr<request> request) = 0;
    virtual void on_did_start() {}
    virtual void on_will_stop() {}
    virtual request::status on_stop(std::shared_ptr<request> request) = 0;
    virtual void on_did_stop() {}
    virtual void on_unregister() {}

protected:
    ~endpoint_interface() = default;
};

// A sub-component that receives its endpoint's lifecycle hooks.
class subpoint_base : public endpoint_interface {
public:
    virtual ~subpoint_base() = default;
    request::status on_start(std::shared_ptr<request> request) override;
    request::status on_stop(std::shared_ptr<request> request) override;

    endpoint_base* m_endpoint = nullptr;
};

struct handler_pair {
    handler_t handler;
    registration_token_t token = invalid_registration_token;
};

class endpoint_base : public endpoint_interface, public std::enable_shared_from_this<endpoint_base> {
public:
    using message_t = vyro::protocol::Message;
    using verb_t = vyro::protocol::Message_Verb;
    using listener_t = std::function<void(const message_t&)>;
    using queue_ptr = std::shared_ptr<::vyro::router::message_queue>;

    // Without a queue the endpoint creates one named after itself through the
    // process-wide router, which must exist.
    endpoint_base(const std::string& name, std::shared_ptr<::vyro::router::message_queue> queue);
    endpoint_base(const endpoint_base&) = delete;
    endpoint_base& operator=(const endpoint_base&) = delete;

    // Both complete the request with success.
    request::status on_start(std::shared_ptr<request> request) override;
    request::status on_stop(std::shared_ptr<request> request) override;

    virtual void notify_synchronous_event(const message_t& message);
    virtual ~endpoint_base();
    virtual void wait_until_idle();
    // The same with a limit; false when the queue was still busy at the end.
    virtual bool wait_until_idle_for(std::chrono::milliseconds timeout);

    std::string endpoint_name() const { return m_name; }
    std::shared_ptr<::vyro::router::message_queue> message_queue();
    void set_message_queue(std::shared_ptr<::vyro::router::message_queue> queue);
    vyro::protocol::RegistrationTokens all_registration_tokens();
    // The name of the current state ("init", "starting", ...).
    std::string state_name() const;

    void register_handler_for(verb_t verb, const std::string& path, handler_t handler, payload_template_t payload);
    void register_get_handler(const std::string& path, handler_t handler, payload_template_t payload = {});
    void register_set_handler(const std::string& path, handler_t handler, payload_template_t payload = {});
    void register_remove_handler(const std::string& path, handler_t handler, payload_template_t payload = {});
    // GET, SET, REMOVE.
    void register_handler(const std::string& path, handler_t handler, payload_template_t payload = {});
    // GET, SET.
    void register_io_handler(const std::string& path, handler_t handler, payload_template_t payload = {});
    // SET, REMOVE.
    void register_on_off_handler(const std::string& path, handler_t handler, payload_template_t payload = {});
    void register_handlers(const std::vector<verb_t>& verbs, const std::string& path, handler_t handler,
                           payload_template_t payload = {});
    // Declares the payload of a broadcast path; records no route.
    void register_broadcast(const std::string& path, payload_template_t payload);
    // The handler receives the broadcasts sent on `path`.
    void register_subscription(const std::string& path, handler_t handler);
    // Registers the endpoint's own dispatcher, which runs `handler` under the
    // endpoint's mutex.
    void add_handler_for(verb_t verb, const std::string& path, handler_t handler, payload_template_t payload = {});
    void add_handlers(const std::vector<verb_t>& verbs, const std::string& path, handler_t handler,
                      payload_template_t payload = {});
    void unregister_handler(verb_t verb, const std::string& path);
    void unregister_handlers(const std::vector<verb_t>& verbs, const std::string& path);

    void register_routes();
    void unregister_routes();

    // Triggers of the state machine; true when a transition took place.
    bool start();
    bool stop();
    bool started();
    bool stopped();
    // The whole start (stop) of this endpoint: the transition, then a
    // "start:<name>" ("stop:<name>") request on its own queue whose
    // completion finishes the transition, whatever its result.
    void start_endpoint();
    void stop_endpoint();
    // Puts the request on the endpoint's queue. Without a queue, or when the
    // queue refuses it, the request completes as CANCELLED.
    void push_request(std::shared_ptr<request> request);

    handler_pair find_handler_pair(verb_t verb, const std::string& path);
    // Runs the registered handler in the caller's thread and returns the
    // completed envelope; an empty message when nothing is registered. A
    // handler that does not complete at once gives an envelope FAULTED.
    message_t synchronous_request(verb_t verb, const std::string& path, const message_t& message);
    message_t synchronous_get(const std::string& path, const message_t& message);
    message_t synchronous_set(const std::string& path, const message_t& message);
    void subscribe_synchronous_event(const std::string& path, listener_t listener);

    void add_subpoint(std::shared_ptr<subpoint_base> subpoint);
    void remove_subpoints();

private:
    request::status _global_handler(std::shared_ptr<request> request);
    void _will_start();
    void _did_start();
    void _will_stop();
    void _did_stop();
    void _run_lifecycle_request(const std::string& prefix, bool starting);

    const std::string m_name;
    std::shared_ptr<::vyro::router::message_queue> m_message_queue;
    bool m_queue_given = false;
    endpoint_state m_endpoint_state;
    std::vector<std::shared_ptr<subpoint_base>> m_subpoints;
    std::map<verb_t, std::map<std::string, handler_pair>> m_handlers;
    std::map<std::string, std::vector<listener_t>> m_synchronous_subscribers;
    mutable std::recursive_mutex m_mutex;
    vyro::kit::spin_rw_lock m_handler_lock{16};

    friend class endpoint_lifecycler_impl;
};

}  // namespace vyro::router
