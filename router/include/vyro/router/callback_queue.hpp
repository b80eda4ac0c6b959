#pragma once
// The "router callback" queue, on whose workers every completion callback runs.
//
// The router core creates it (rdp_initialize) and drops it (rdp_shutdown);
// nobody else should. Between the two, callback_queue() hands out a shared
// pointer to it, which other components may use to run follow-up work beside
// the callbacks. What holds it is never destroyed, so that a router still
// alive at exit can drop it during static destruction.
//
// rdp_shutdown waits, up to a bound, for the callbacks already posted to
// finish before it lets the queue go, so that a callback posted before
// shutdown still runs.

#include <chrono>
#include <cstddef>
#include <memory>

#include "vyro/util/dispatch.hpp"

namespace vyro::router {

// Assertion "!s_callback_queue": none exists yet.
void rdp_initialize(std::size_t worker_count);
// Assertion "s_callback_queue": it exists. Must not run on a callback worker.
void rdp_shutdown(std::chrono::milliseconds drain_timeout = std::chrono::milliseconds(5000));
// Empty outside rdp_initialize ... rdp_shutdown.
std::shared_ptr<vyro::util::dp_queue> callback_queue();

}  // namespace vyro::router
