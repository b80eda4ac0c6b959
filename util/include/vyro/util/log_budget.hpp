#pragma once
// A log line that a peer can provoke at will (a refused connection, a failed
// accept, a refused request) is written at most a few times per period; the
// next one that gets through says how many were left out meanwhile. One budget
// per cause, so that one flood does not hide the lines of another.
//
// Safe from any thread: a budget shared by a router's workers counts every
// line they would have written.

#include <chrono>
#include <cstddef>
#include <mutex>

namespace vyro::util {

class log_budget {
public:
    // `lines` lines a `period` at most.
    explicit log_budget(std::chrono::milliseconds period = std::chrono::seconds(1), std::size_t lines = 1)
        : m_period(period), m_lines(lines == 0 ? 1 : lines)
    {
    }
    log_budget(const log_budget&) = delete;
    log_budget& operator=(const log_budget&) = delete;

    // True when a line may be written now; `left_out` is then the number of
    // lines refused since the last one written.
    bool allow(std::size_t& left_out)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_written == 0 || now - m_window_began >= m_period) {
            m_window_began = now;
            m_written = 0;
        }
        if (m_written >= m_lines) {
            ++m_left_out;
            return false;
        }
        ++m_written;
        left_out = m_left_out;
        m_left_out = 0;
        return true;
    }

private:
    const std::chrono::milliseconds m_period;
    const std::size_t m_lines;
    std::mutex m_mutex;
    // Lines written in the window that began then.
    std::size_t m_written = 0;
    std::chrono::steady_clock::time_point m_window_began{};
    std::size_t m_left_out = 0;
};

}  // namespace vyro::util
