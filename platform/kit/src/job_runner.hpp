#pragma once
// Runs jobs for the kit's queues, loops and timers.

#include <atomic>
#include <string>

#include "vyro/kit/job.hpp"

namespace vyro::kit::detail {

// Runs `job` on the calling thread with `done` as its stop flag. Nothing
// escapes: an exception is logged under "global" with the queue's name.
void run_job(job& job, const std::atomic<bool>& done, const std::string& queue_name) noexcept;

// Names the calling thread (the first 15 bytes show in ps and debuggers).
void name_this_thread(const std::string& name) noexcept;

}  // namespace vyro::kit::detail
