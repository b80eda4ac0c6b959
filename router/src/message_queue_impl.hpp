#pragma once
// The one implementation of message_queue.
//
// The queue's writer lock guards every field except m_started (atomic),
// m_name (constant) and m_pause_log (locked of its own). Handlers run and cancelled requests complete without the
// lock; a processing job is asked for while it is held (lock order: queue,
// then the router's job queue). Nothing waits or sleeps under the lock: the
// flow-control pause is taken by the pushing thread before it locks, or
// handed back to a pusher that must not sleep (push_request's `deferred`).
//
// Costs: every request on the queue is indexed by its identity and by its
// route's token, so finalizing one request and cancelling one route's
// requests cost the number of requests concerned, not the queue's length;
// tokens are indexed likewise. Logs name how many requests are pending,
// never each one. The flow-control line ("Flow control <queue> has n items,
// waiting w milliseconds") is written for at most a few pauses a second per
// queue: a client's flood of one endpoint pauses every push; the next line
// written says how many were left out meanwhile, or a line of their own
// when none follows within the second, or when the queue stops or goes
// (flow_control_log.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "flow_control_log.hpp"
#include "vyro/router/message_queue.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::router {

class router_impl;

class message_queue_impl : public message_queue, public vyro::util::rw_lockable {
public:
    static constexpr std::uint32_t generator_seed = 19780503;
    // Flow-control lines a second, per queue.
    static constexpr std::size_t pause_lines_a_second = 5;
    // Told of every pause a push takes or hands back: the requests waiting
    // then and the pause. Runs on the pushing thread with no lock held.
    using pause_observer_t = std::function<void(std::size_t waiting, std::chrono::milliseconds pause)>;

    // `router` may be null (a queue that only records registrations).
    message_queue_impl(router_impl* router, const std::string& name);
    // Unregisters every route; requests still held are cancelled.
    ~message_queue_impl() override;

    registration_token_t register_handler(vyro::protocol::Message_Verb verb, const std::string& path, handler_t handler,
                                          payload_template_t payload) override;
    void unregister_endpoint(registration_token_t token) override;
    vyro::protocol::RegistrationTokens all_registration_tokens() override;
    void unregister_all() override;
    std::string queue_name() const override;
    void wait_until_idle() override;
    bool wait_until_idle_for(std::chrono::milliseconds timeout) override;
    std::list<std::shared_ptr<request>> get_request_queue() override;
    std::list<std::shared_ptr<request>> get_pending_requests() override;
    void start(flow_control flow) override;
    void stop() override;
    bool started() override;
    void set_quick(bool quick) override;
    bool quick() const override;

    // throttle_push, then enqueue_request. True when this push asked the
    // router for a processing job.
    bool push_request(std::shared_ptr<request> request);
    // The same for a pusher that must not sleep (a connection's I/O thread):
    // the pause the throttle asks for is added to `*deferred` instead, for
    // the pusher to hold its source back that long.
    bool push_request(std::shared_ptr<request> request, std::chrono::milliseconds* deferred);
    // The same for a sender that may run a quick handler itself: when this
    // queue is quick, started and idle, it is claimed for the caller instead
    // of asking for a processing job, `*run_here` is set to it, and the
    // caller must call run_claimed() once it holds nothing.
    bool push_request(std::shared_ptr<request> request, std::chrono::milliseconds* deferred,
                      std::shared_ptr<message_queue_impl>* run_here);
    // The flow-control pause of a push, taken without any lock held; with
    // `deferred`, added there instead of slept.
    void throttle_push(std::chrono::milliseconds* deferred = nullptr);
    // Replaces the pause observer (an empty one: none). For tests, which
    // follow the pauses without reading the log, whose lines are bounded.
    void observe_pauses(pause_observer_t observer);
    // Appends the request; the second half of push_request. A request that
    // has completed already is not kept (false): whichever of its push and
    // its completion comes second takes it off the queue again.
    bool enqueue_request(std::shared_ptr<request> request, std::shared_ptr<message_queue_impl>* run_here = nullptr);
    void process_next_request();
    // Asks again for the job that memory running out left owed, if the
    // queue still waits for one (the router's watchdog, each period).
    void repost_if_owed() noexcept;
    // Runs the request that claimed the queue on the calling thread, then
    // hands whatever arrived meanwhile to the workers.
    void run_claimed();
    void finalize_request(std::shared_ptr<request> request);
    void cancel_requests_by_registration_token(registration_token_t token);
    // Completes every waiting, pending and current request as CANCELLED with
    // `what` (for shutdown, once nobody can answer them any more), and holds
    // none of them afterwards. A request whose handler is running is not
    // touched while it runs (the handler reads its envelope): it is
    // cancelled as its handler returns, unless the handler completed it,
    // and let go then. Cancelling by token does the same.
    void cancel_all_requests(const std::string& what);
    // Leaves the router that made it: off its list, every route unregistered.
    // Reaches the router through the queue's own link, never through the
    // process-wide singleton, so it may run on any thread while the router
    // is being destroyed.
    void release_from_router();
    // Forgets the router (its core is going away); later registrations are
    // refused and no processing job is asked for.
    void detach_router();
    // Waiting + pending + current + processing; 0 when idle.
    std::size_t busy_count();
    std::size_t pending_count();

private:
    using request_list = std::list<std::shared_ptr<request>>;
    // Where one request sits: waiting or pending, its place in that list,
    // and when it got there (cancellation completes in queue order).
    struct slot {
        bool waiting = true;
        std::uint64_t sequence = 0;
        registration_token_t token = invalid_registration_token;
        request_list::iterator position;
    };

    void _log_activity();
    // Under the lock: asks the router for a job to process the queue; false
    // when memory ran out making it. The queue then owes one: the next
    // request pushed asks again, and so does repost_if_owed() meanwhile, so
    // a waiting one is never stranded.
    bool _post_processing_job() noexcept;
    // Takes the next waiting request as current; null when the queue has
    // none or one is current. Sets m_processing while it returns one.
    std::shared_ptr<request> _begin_next();
    // Runs `next`'s handler and settles what it returned.
    void _run(const std::shared_ptr<request>& next);
    // _run, and when that throws (memory ran out taking the handler or
    // settling its request) the request is answered as the server's failure
    // and let go: the queue never keeps a current request nobody serves.
    void _run_or_let_go(const std::shared_ptr<request>& next) noexcept;
    // Under the lock: true when `request` is the one whose handler runs
    // now; it is then marked to be cancelled with `what` once it returns.
    bool _cancel_when_returned(const request* request, const std::string& what);
    void _add_waiting(const std::shared_ptr<request>& request);
    // Moves the first waiting request to the pending ones; it is returned.
    std::shared_ptr<request> _take_first_waiting();
    // Takes every slot of the request out; true when it had one.
    bool _erase(const request* request);
    // _erase, and no longer current either.
    void _let_go(const std::shared_ptr<request>& request);
    void _record_token(registration_token_t token);
    void _forget_token(registration_token_t token);

    router_impl* m_router;
    const std::string m_name;
    flow_control m_flow_control = throttled;
    std::shared_ptr<request> m_current_request;
    // The request whose handler runs now (set from _begin_next until the
    // handler returned), and the cancellation it owes once it has.
    const request* m_running = nullptr;
    bool m_running_cancelled = false;
    std::string m_running_cancel_what;
    request_list m_request_queue;
    request_list m_pending_requests;
    std::unordered_multimap<const request*, slot> m_slots;
    std::unordered_map<registration_token_t, std::unordered_set<const request*>> m_by_token;
    std::uint64_t m_sequence = 0;
    bool m_processing = false;
    bool m_post_failed = false;
    std::atomic<bool> m_started{true};
    std::atomic<bool> m_quick{false};
    std::list<registration_token_t> m_registration_tokens;
    std::unordered_map<registration_token_t, std::list<registration_token_t>::iterator> m_token_positions;
    std::ranlux24_base m_generator{generator_seed};
    std::shared_ptr<const pause_observer_t> m_pause_observer;
    flow_control_log m_pause_log{m_name, std::chrono::seconds(1), pause_lines_a_second};
};

}  // namespace vyro::router
