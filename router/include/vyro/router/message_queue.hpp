#pragma once
// The request queue of one endpoint.
//
// A queue registers its endpoint's handlers with the router and runs the
// requests routed to them one at a time, first in first out, on the router's
// worker threads. A request taken off the queue stays pending until it is
// completed; while a handler's request is current (status `later`) the queue
// runs nothing else. Unregistering a route completes its waiting and pending
// requests as CANCELLED "endpoint was unregistered.".
//
// Flow control: a `throttled` queue makes every push onto a queue with n
// requests already waiting pause w < n milliseconds first (the pause is taken
// before any lock is held), drawn from a generator with a fixed seed.
//
// Quick handlers: a queue whose every handler completes or defers its request
// before returning, without blocking (no waiting for other requests, no file
// or network I/O, no lock held for long), may say so with set_quick(true).
// A request sent with send_options::run_quick_handler_here that finds such a
// queue started and idle then runs on the sender's thread as its send call
// returns, instead of waking a worker; requests that arrive meanwhile go to
// the workers as usual. Order and one-at-a-time hold either way.
//
// A stopped queue accepts requests and keeps them waiting until start().
// Queues are made by the router (create_message_queue) and owned through
// std::shared_ptr; all operations may be called from any thread.

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "vyro/protocol/message.pb.h"
#include "vyro/router/request.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::router {

class message_queue : public vyro::util::shared_object<message_queue> {
public:
    enum flow_control : int {
        unthrottled = 0,
        throttled = 1,
    };

    ~message_queue() override = default;

    // The route's token, or 0 when the router refused it (no router, INVALID
    // verb, empty path, a second GET or SET route on a path, no handler).
    virtual registration_token_t register_handler(vyro::protocol::Message_Verb verb, const std::string& path,
                                                  handler_t handler, payload_template_t payload) = 0;
    // Token 0 is an assertion; a token the router does not hold throws
    // std::invalid_argument.
    virtual void unregister_endpoint(registration_token_t token) = 0;
    virtual vyro::protocol::RegistrationTokens all_registration_tokens() = 0;
    virtual void unregister_all() = 0;
    virtual std::string queue_name() const = 0;
    // Returns once nothing waits, is pending, current or being processed.
    virtual void wait_until_idle() = 0;
    // The same with a limit; false when the queue was still busy at the end.
    virtual bool wait_until_idle_for(std::chrono::milliseconds timeout) = 0;
    virtual std::list<std::shared_ptr<request>> get_request_queue() = 0;
    virtual std::list<std::shared_ptr<request>> get_pending_requests() = 0;
    virtual void start(flow_control flow) = 0;
    virtual void stop() = 0;
    virtual bool started() = 0;
    virtual void set_quick(bool quick) = 0;
    virtual bool quick() const = 0;

protected:
    message_queue() = default;
};

}  // namespace vyro::router
