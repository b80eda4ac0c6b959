#pragma once
// The local routing core behind the router facade: routing and payload
// tables, dispatch, the lifecycle and the watchdog.
//
// Lifecycle: "idle" (endpoints may be registered; messages are held back),
// "active" (messages are dispatched), "down" (messages complete as
// CANCELLED). The state is changed and read for holding back under the
// start-up lock, so a message that races with start-up is either held and
// released by it, or dispatched: never left behind.
//
// Locks, in the order they may be taken: start-up messages lock (only around
// the state check and the list), routing table, a route's context, a message
// queue, the job queue. Dispatch looks the routes up under the routing
// table's reader lock and pushes after releasing it; nothing waits or sleeps
// under any of these spin locks.
//
// Destruction: the watchdog stops, the "router" job queue is joined (its
// workers finish their handlers), requests still held back complete as
// CANCELLED, then the "router callback" queue is drained (bounded) and
// dropped. The host calls perform_shutdown first.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "endpoint_context.hpp"
#include "router_watchdog.hpp"
#include "vyro/kit/job.hpp"
#include "vyro/kit/job_queue.hpp"
#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/state_machine.hpp"

namespace vyro::router {

class future_result_impl;
class message_queue_impl;

class router_state : public vyro::util::state_machine {
public:
    router_state();

    vyro::util::state* m_idle = nullptr;
    vyro::util::state* m_active = nullptr;
    vyro::util::state* m_down = nullptr;
};

class router_impl {
public:
    router_impl(std::string name, const config& configuration);
    virtual ~router_impl();
    router_impl(const router_impl&) = delete;
    router_impl& operator=(const router_impl&) = delete;

    // Lifecycle.
    virtual void perform_startup();
    virtual void perform_shutdown();
    virtual void perform_reset();
    // Dispatch.
    virtual void send_message(vyro::protocol::Message message, completion_callback_t callback);
    virtual void send_message(vyro::protocol::Message message, completion_callback_t callback,
                              const send_options& options);
    virtual std::shared_ptr<future_result> post_message(vyro::protocol::Message message);
    // Routing.
    virtual registration_token_t register_handler(std::shared_ptr<message_queue> queue,
                                                  vyro::protocol::Message_Verb verb, const std::string& path,
                                                  handler_t handler, payload_template_t payload);
    virtual bool is_connected();
    // Why the main router refused this router's link; empty otherwise.
    virtual std::string link_refusal() { return std::string(); }
    virtual void register_is_connected_callback(connection_callback_t callback);

    std::string origin() const { return m_origin; }
    std::string get_state();
    void register_endpoint(std::shared_ptr<endpoint_base> endpoint);
    void process_startup_messages();
    void clear_message_queue();
    void start_watching(std::shared_ptr<request> request);
    void stop_watching(std::shared_ptr<request> request);

    std::shared_ptr<message_queue> create_message_queue(const std::string& name);
    void destroy_message_queue(std::shared_ptr<message_queue>& queue);
    // Throws std::invalid_argument for token 0 and for a token no route has.
    void unregister_message_handler(registration_token_t token);
    // Every route, sorted by verb and path, up to about the configuration's
    // routes_answer_bytes of answer: past that, the rest of the table is
    // left out. Returns how many routes were left out (0: the list is whole).
    std::size_t dump_routes(vyro::protocol::Routes& routes);
    std::size_t routes_answer_bytes() const { return m_config.routes_answer_bytes; }

    void send_request(std::shared_ptr<request> request);
    static bool is_valid_message(const vyro::protocol::Message& message);
    bool verify_for_send(const vyro::protocol::Message& message, completion_callback_t callback);
    bool verify_for_post(const vyro::protocol::Message& message, future_result_impl* future);
    google::protobuf::Message* find_payload_template(vyro::protocol::Message_Verb verb, const std::string& path);
    void enqueue_processing_job(std::shared_ptr<message_queue> queue);
    void process_queue(std::shared_ptr<message_queue> queue);
    // Each watchdog period: the queues whose processing job could not be
    // made (memory ran out) ask for it again.
    void repost_owed_jobs() noexcept;
    // Tests: the next `count` processing jobs asked for throw
    // std::bad_alloc, as when making one cannot allocate.
    static std::atomic<int>& failing_job_posts();

    unsigned worker_count() const { return m_worker_count; }

    // The core of the process while one exists, for requests, which may
    // complete on any thread, also while the router is being destroyed (the
    // singleton's own pointer is not safe to read then). Set at the end of
    // construction, cleared first thing in destruction.
    static router_impl* current() { return s_current.load(); }
    router_watchdog& watchdog() { return m_watchdog; }

protected:
    // Stops the workers: handlers still running finish, jobs not yet begun
    // are dropped, and no job starts afterwards. A derived router whose
    // handlers reach its own members calls this first in its destructor, so
    // that no handler runs on a half-destroyed object; the destructor here
    // calls it too.
    void stop_workers();

    // The routes of the message's path that match its verb (the first only
    // for GET and SET), looked up under the routing table's reader lock;
    // `path_known` tells whether the path has routes at all.
    std::list<std::shared_ptr<endpoint_context>> _match(const vyro::protocol::Message& message, bool& path_known);
    void _push(const std::shared_ptr<endpoint_context>& context, const std::shared_ptr<request>& request,
               std::chrono::milliseconds* deferred = nullptr, std::shared_ptr<message_queue_impl>* run_here = nullptr);
    // send_message without running a claimed quick queue (see send_options).
    void _send(vyro::protocol::Message message, completion_callback_t callback, const send_options& options,
               std::shared_ptr<message_queue_impl>* run_here);
    // A request made by a send, with the options' callback delivery.
    static std::shared_ptr<request> _sent_request(std::shared_ptr<endpoint_context> context,
                                                  vyro::protocol::Message message,
                                                  const completion_callback_t& callback, const send_options& options);
    // Holds back or cancels a request made while not active; false when the
    // router is active (the caller routes the message).
    bool _hold_or_cancel(const std::shared_ptr<request>& request);

    routing_table m_routing_table;
    payload_table m_payload_table;
    vyro::kit::spin_rw_lock m_startup_messages_lock{16};
    std::list<std::shared_ptr<request>> m_startup_messages;
    router_state m_state;
    // Mirrors m_state for dispatch: 0 idle, 1 active, 2 down. Changed only
    // under m_startup_messages_lock, together with m_state.
    std::atomic<int> m_phase{0};
    vyro::kit::spin_rw_lock m_endpoints_lock{16};
    std::list<std::shared_ptr<endpoint_base>> m_endpoints;
    std::string m_origin;
    const config m_config;
    unsigned m_worker_count = 0;
    // Taken out under m_job_queue_mutex by the destructor, which then joins
    // it; completions on other threads may still ask for jobs meanwhile.
    std::mutex m_job_queue_mutex;
    std::unique_ptr<vyro::kit::job_queue> m_job_queue;
    message_queue_list m_message_queues;
    // Every queue this core made, so that its destruction can detach the
    // ones that outlive it; guarded by m_message_queues' lock.
    std::list<std::weak_ptr<message_queue>> m_made_queues;
    router_watchdog m_watchdog;

    static registration_token_t m_registration_token;
    static std::atomic<router_impl*> s_current;
};

// One pass of processing for one queue on the "router" job queue.
class process_queue_job : public vyro::kit::job {
public:
    process_queue_job(router_impl* router, std::shared_ptr<message_queue> queue);
    ~process_queue_job() override;
    void execute(const std::atomic<bool>& done) override;

private:
    router_impl* m_router;
    std::shared_ptr<message_queue> m_queue;
};

}  // namespace vyro::router
