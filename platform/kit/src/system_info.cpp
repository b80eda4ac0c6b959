/*
 * Answers how many processors are online, unless a process-wide override, set directly or for a
 * scope, replaces the number.
 */
#include "vyro/kit/system_info.hpp"

#include <unistd.h>

#include <atomic>

namespace vyro::kit::system_info {

namespace {

// Zero means no override.
std::atomic<unsigned> g_override{0};

}  // namespace

unsigned cpu_count()
{
    const unsigned forced = g_override.load(std::memory_order_relaxed);
    if (forced != 0)
        return forced;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void set_cpu_count_override(unsigned count) { g_override.store(count, std::memory_order_relaxed); }

scoped_cpu_count::scoped_cpu_count(unsigned count) : m_previous(g_override.exchange(count)) {}

// Puts back the earlier override, so nested scopes must end in reverse order.
scoped_cpu_count::~scoped_cpu_count() { g_override.store(m_previous); }

}  // namespace vyro::kit::system_info
