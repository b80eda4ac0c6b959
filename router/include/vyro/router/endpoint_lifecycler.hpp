#pragma once
// Starts and stops endpoints and lets the caller wait until they are done.
//
// start_endpoint moves the endpoint to "starting" on the caller's thread and
// queues a "start:<name>" request on the endpoint's own queue; the endpoint
// is pending until that request's completion callback ("router callback")
// moves it to "started". stop_endpoint is the same with "stop:". An endpoint
// whose trigger does not apply is not started (stopped) and not pending.
//
// Each queued request holds its endpoint; each completion refers to the
// lifecycler weakly, so a lifecycler released after a timed-out wait is never
// touched by a late completion. One thread waits on a lifecycler at a time.

#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/rw_lockable.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::router {

class endpoint_lifecycler : public vyro::util::shared_object<endpoint_lifecycler>, public vyro::util::rw_lockable {
public:
    ~endpoint_lifecycler() override = default;

    // `request` may be empty; wait_all needs one.
    static std::shared_ptr<endpoint_lifecycler> create_with_request(std::shared_ptr<request> request);
    // Start (stop) one endpoint and block until it is done; nothing happens
    // when the endpoint is not in a state the trigger applies to.
    static void start_endpoint_now(std::shared_ptr<endpoint_base> endpoint);
    static void stop_endpoint_now(std::shared_ptr<endpoint_base> endpoint);

    virtual void start_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
    virtual void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) = 0;
    // Waits without limit.
    virtual void wait_for_endpoints() = 0;
    // Waits until nothing is pending or, for a positive time-out, until it has
    // run out (a deadline, not per wake-up); returns the endpoints still
    // pending, in the order they were added.
    virtual std::list<std::shared_ptr<endpoint_base>> wait_for_endpoints_with_timeout(
        std::chrono::milliseconds timeout) = 0;
    // Waits on the background dispatch queue, then calls `callback` (where the
    // caller completes its request); returns the request's
    // complete_later_process_next().
    virtual request::status wait_all(std::function<void()> callback) = 0;
};

}  // namespace vyro::router
