/*
 * A count and a number of waiters share one mutex, and each change of the count wakes the threads
 * waiting for zero. A holder ties one count to its own lifetime, adding it when built and giving
 * it back when destroyed, so the counter must outlive its holders.
 */
#include "vyro/util/reference_counter.hpp"

#include <stdexcept>

#include "vyro/kit/logger.hpp"

namespace vyro::util {

reference_counter::reference_counter() = default;

reference_counter::~reference_counter() = default;

void reference_counter::increment()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_condition.notify_all();
}

void reference_counter::decrement()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked before the subtraction, so a throw leaves the count at zero.
    if (m_count == 0)
        throw std::out_of_range("Attempt to decrement past zero.");
    --m_count;
    m_condition.notify_all();
}

void reference_counter::wait_for_zero()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiters;
    // The wait releases the mutex while it sleeps, which lets decrement() in, and tests the count
    // again at each wake-up.
    m_condition.wait(lock, [this] { return _is_zero(); });
    --m_waiters;
}

bool reference_counter::wait_for_zero(const std::chrono::milliseconds& timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (_is_zero())
        return true;
    ++m_waiters;
    m_condition.wait_for(lock, timeout);
    --m_waiters;
    return _is_zero();
}

int reference_counter::waiters()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiters;
}

std::shared_ptr<vyro::util::reference_holder> reference_counter::reference_holder()
{
    return vyro::util::reference_holder::create_shared(*this);
}

bool reference_counter::_is_zero() const { return m_count == 0; }

reference_holder::reference_holder(reference_counter& counter) : m_counter(counter) { m_counter.increment(); }

reference_holder::~reference_holder()
{
    // An exception leaving a destructor would end the program, so a refused decrement is only
    // logged.
    try {
        m_counter.decrement();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("util", "reference_holder: %s\n", e.what());
    }
}

std::shared_ptr<reference_holder> reference_holder::create_shared(reference_counter& counter)
{
    return std::make_shared<reference_holder>(counter);
}

}  // namespace vyro::util
