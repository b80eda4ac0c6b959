#pragma once
// A log line that a peer can provoke at will (a refused connection, a failed
// accept, a refused announcement) is written at most once per period; the
// next one that gets through says how many were left out meanwhile.
//
// Thread-safe: a cause may be met on the I/O thread and on router threads.

#include <chrono>
#include <cstddef>
#include <mutex>

namespace vyro::api::detail {

class log_budget {
public:
    explicit log_budget(std::chrono::milliseconds period = std::chrono::seconds(1)) : m_period(period) {}

    // True when a line may be written now; `left_out` is then the number of
    // lines refused since the last one written.
    bool allow(std::size_t& left_out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (m_written && now - m_last < m_period) {
            ++m_left_out;
            return false;
        }
        m_written = true;
        m_last = now;
        left_out = m_left_out;
        m_left_out = 0;
        return true;
    }

private:
    std::mutex m_mutex;
    const std::chrono::milliseconds m_period;
    bool m_written = false;
    std::chrono::steady_clock::time_point m_last{};
    std::size_t m_left_out = 0;
};

}  // namespace vyro::api::detail
