#include "vyro/util/periodic.hpp"

#include <exception>

#include "vyro/kit/logger.hpp"

namespace vyro::util {

periodic::periodic(const std::chrono::milliseconds& interval, std::function<void()> callback, bool start_now)
    : m_timer(*this, "", false), m_interval(interval), m_callback(std::move(callback))
{
    if (start_now)
        start(false);
}

periodic::~periodic()
{
    m_timer.stop();
    // An alarm the pool has already begun is counted by the kit timer before
    // it reaches alarm(); waiting for it closes the gap before m_in_flight
    // sees it.
    m_timer.wait_for_alarms();
    m_in_flight.wait_for_zero();
}

std::unique_ptr<periodic> periodic::create_periodic_with_interval(const std::chrono::milliseconds& interval,
                                                                  std::function<void()> callback, bool start_now)
{
    return std::make_unique<periodic>(interval, std::move(callback), start_now);
}

void periodic::start(bool one_shot) { m_timer.start(m_interval, !one_shot); }

void periodic::stop() { m_timer.stop(); }

void periodic::alarm(vyro::kit::timer&)
{
    m_in_flight.increment();
    try {
        if (m_callback)
            m_callback();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("global", "periodic callback threw an exception: %s\n", e.what());
    } catch (...) {
        VYRO_LOG_ERROR("global", "periodic callback threw an unknown exception\n");
    }
    m_in_flight.decrement();
}

}  // namespace vyro::util
