#include "flow_control_log.hpp"

#include "vyro/kit/logger.hpp"

namespace vyro::router {

flow_control_log::flow_control_log(std::string queue_name, std::chrono::milliseconds period, std::size_t lines)
    : m_queue_name(std::move(queue_name)), m_period(period), m_budget(period, lines), m_flush_timer(*this)
{
}

flow_control_log::~flow_control_log()
{
    m_flush_timer.stop();
    m_flush_timer.wait_for_alarms();
    flush();
}

void flow_control_log::pause(std::size_t waiting, std::uint32_t wait_ms)
{
    std::size_t unused = 0;
    if (!m_budget.allow(unused)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_left_out;
        // The first pause left out in a while starts the wait for the
        // period's end; later ones ride on it.
        if (!m_flush_armed) {
            m_flush_armed = true;
            m_flush_timer.start(m_period);
        }
        return;
    }
    // Written under the lock, as the flush's line is: once a flush has
    // returned, every count taken before it is in the log.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t left_out = m_left_out;
    m_left_out = 0;
    if (left_out == 0)
        VYRO_LOG_INFO("router", "Flow control %s has %zu items, waiting %u milliseconds\n", m_queue_name.c_str(),
                      waiting, wait_ms);
    else
        VYRO_LOG_INFO("router",
                      "Flow control %s has %zu items, waiting %u milliseconds (%zu more pauses left out of the "
                      "log)\n",
                      m_queue_name.c_str(), waiting, wait_ms, left_out);
}

void flow_control_log::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_left_out > 0)
        VYRO_LOG_INFO("router", "Flow control %s (%zu more pauses left out of the log)\n", m_queue_name.c_str(),
                      m_left_out);
    m_left_out = 0;
}

void flow_control_log::alarm(vyro::kit::timer&)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_flush_armed = false;
    }
    flush();
}

}  // namespace vyro::router
