#pragma once
// The server's bounded log lines use the shared budget (util).
//
// Every line a client can cause (a refused handshake, a frame that does not
// parse, an answer for a connection that is gone, a send that failed) is
// written through a budget of its cause: VYRO_API_LOG_BOUNDED gives each call
// site one of its own, process-wide, of `bounded_lines_per_second` lines. The
// first line written after some of its kind were left out is followed by
// "(N more like it were left out)". Lines below the logger's level cost nothing
// of the budget. The macro never throws: these lines are written from catch
// blocks and worker loops, where memory may just have run out, and a line
// that cannot be made is lost, not the thread.

#include <chrono>
#include <cstddef>
#include <new>

#include "vyro/kit/logger.hpp"
#include "vyro/util/log_budget.hpp"

namespace vyro::api::detail {

using log_budget = vyro::util::log_budget;

constexpr std::size_t bounded_lines_per_second = 2;

}  // namespace vyro::api::detail

// VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "format", arguments...)
#define VYRO_API_LOG_BOUNDED(level_, ...)                                                                              \
    do {                                                                                                               \
        try {                                                                                                          \
            static auto* const vyro_budget_ = new ::vyro::api::detail::log_budget(                                     \
                std::chrono::seconds(1), ::vyro::api::detail::bounded_lines_per_second);                               \
            std::size_t vyro_left_out_ = 0;                                                                            \
            if (::vyro::kit::logger_manager::instance().level() >= (level_) && vyro_budget_->allow(vyro_left_out_)) {  \
                VYRO_LOG("api", (level_), __VA_ARGS__);                                                                \
                if (vyro_left_out_ != 0)                                                                               \
                    VYRO_LOG("api", (level_), "(%zu more like it were left out)\n", vyro_left_out_);                   \
            }                                                                                                          \
        } catch (const std::bad_alloc&) {                                                                              \
            /* The site's budget could not be made (it is tried again next time): the line is lost, not the thread. */ \
        }                                                                                                              \
    } while (0)
