/*
 * Tracks unfinished requests in two sets that take turns being current, and logs those still
 * present when their set's turn comes round again. Watching adds to the current set, unwatching
 * removes from both, and each alarm flips the index and empties the set it lands on. The
 * rw_lockable base guards the sets and the left-out count, which the report helpers change while
 * their caller holds the writer lock.
 */
#include "router_watchdog.hpp"

#include "vyro/kit/logger.hpp"
#include "vyro/util/problem_reports.hpp"

namespace vyro::router {

router_watchdog::router_watchdog(std::chrono::nanoseconds period, std::function<void()> each_period)
    : m_each_period(std::move(each_period)), m_timer(*this, std::string(), false)
{
    // Started in the body because the generations, budgets and counters are declared after
    // m_timer, and an alarm needs them constructed.
    m_timer.start(period, true);
}

router_watchdog::~router_watchdog()
{
    // The alarm reads the generations: no alarm may run once they go.
    m_timer.stop();
    m_timer.wait_for_alarms();
}

void router_watchdog::alarm(vyro::kit::timer&)
{
    {
        // Released after the lock: dropping the last reference to a request
        // may reach code that watches or unwatches.
        std::set<std::shared_ptr<request>> expired;
        vyro::util::writer_lock_guard guard(*this);
        m_alarms.fetch_add(1);
        // With 5 s periods, a request watched in set 0 one second after an alarm survives the
        // switch to set 1 and is reported at the switch back, 9 s after it was watched.
        m_current_generation = (m_current_generation + 1) % 2;
        expired.swap(m_generations[m_current_generation]);
        for (const auto& request : expired)
            _report(request);
        // When the budget refuses, m_left_out stays as it is and carries over to a later alarm or
        // stop_all.
        std::size_t unused = 0;
        if (m_left_out > 0 && m_left_out_budget.allow(unused))
            _write_left_out();
    }
    if (m_each_period)
        m_each_period();
}

void router_watchdog::_report(const std::shared_ptr<request>& request)
{
    // The budget's own count is not used: the left-out line carries ours.
    std::size_t unused = 0;
    if (!m_report_budget.allow(unused)) {
        ++m_left_out;
        return;
    }
    const std::string description = request->description();
    VYRO_LOG_ERROR("router", "Request %s has not completed in a looooong time!\n", description.c_str());
    vyro::util::problem_reports::breadcrumb(vyro::crash_reporting::warning, "router_watchdog",
                                            "Request %s has not completed in a long time", description.c_str());
}

void router_watchdog::_write_left_out()
{
    VYRO_LOG_ERROR("router", "%zu more requests have not completed in a looooong time! (left out of the log)\n",
                   m_left_out);
    vyro::util::problem_reports::breadcrumb(vyro::crash_reporting::warning, "router_watchdog",
                                            "%zu more requests have not completed in a long time", m_left_out);
    m_left_out = 0;
}

void router_watchdog::watch(std::shared_ptr<request> request)
{
    vyro::util::writer_lock_guard guard(*this);
    m_generations[m_current_generation].insert(std::move(request));
}

void router_watchdog::unwatch(std::shared_ptr<request> request)
{
    vyro::util::writer_lock_guard guard(*this);
    // An alarm may have switched sets since the watch, so both are tried; erasing an absent
    // request does nothing.
    m_generations[0].erase(request);
    m_generations[1].erase(request);
    // `request` (the caller's copy) still holds the object past the lock.
}

void router_watchdog::stop_all()
{
    m_timer.stop();
    // Waiting under the writer lock would deadlock with an alarm that is waiting for it.
    m_timer.wait_for_alarms();
    std::array<std::set<std::shared_ptr<request>>, 2> released;
    {
        vyro::util::writer_lock_guard guard(*this);
        released[0].swap(m_generations[0]);
        released[1].swap(m_generations[1]);
        if (m_left_out > 0)
            _write_left_out();
    }
}

std::size_t router_watchdog::watched_count()
{
    vyro::util::reader_lock_guard guard(*this);
    return m_generations[0].size() + m_generations[1].size();
}

}  // namespace vyro::router
