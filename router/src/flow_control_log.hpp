#pragma once
// The flow-control line of one message queue ("Flow control <queue> has n
// items, waiting w milliseconds"): a client's flood of one endpoint pauses
// nearly every push, so at most `lines` pauses a period get their line and
// the others are counted. The count is written with the next line, or, when
// none comes, by a line of its own ("Flow control <queue> (n more pauses
// left out of the log)") once the period in which the first of them was
// left out has ended, or at once by flush (the queue stops or goes). Every
// pause is thus in the log, itself or counted, within a period of the last.
//
// Safe from any thread; the timer's alarm touches only this object, which
// waits for a running alarm when it is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "vyro/kit/timer.hpp"
#include "vyro/util/log_budget.hpp"

namespace vyro::router {

class flow_control_log : private vyro::kit::timer::callback {
public:
    flow_control_log(std::string queue_name, std::chrono::milliseconds period, std::size_t lines);
    ~flow_control_log() override;
    flow_control_log(const flow_control_log&) = delete;
    flow_control_log& operator=(const flow_control_log&) = delete;

    // A pause of `wait_ms` taken with `waiting` requests queued: written,
    // or counted.
    void pause(std::size_t waiting, std::uint32_t wait_ms);
    // Writes the count of the pauses left out since the last line, if any.
    void flush();

private:
    void alarm(vyro::kit::timer& timer) override;

    const std::string m_queue_name;
    const std::chrono::milliseconds m_period;
    // The budget's own count is not used: ours is taken by a flush as well.
    vyro::util::log_budget m_budget;
    std::mutex m_mutex;
    std::size_t m_left_out = 0;
    bool m_flush_armed = false;
    // Declared last, so destroyed first: no alarm runs once the rest goes.
    vyro::kit::timer m_flush_timer;
};

}  // namespace vyro::router
