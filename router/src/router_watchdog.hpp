#pragma once
// Reports requests that stay incomplete for a long time.
//
// A request deferred by its handler is watched until it completes. Each
// period (5 s in the router) the alarm switches between two generations of
// watched requests and reports, once, every request still in the generation
// it switches to: a request is reported after between one and two periods,
// as an error log line and a crash-reporting breadcrumb, and then forgotten.
// The watchdog never touches the requests it reports.
//
// A flood of stuck requests (a client's requests to a main process that
// never answers) must not flood the log: at most `report_lines_a_second`
// requests a second get their line and breadcrumb; the others are counted,
// and an alarm that finds some counted writes one line (at most one a
// second) saying how many were left out since the last such line. stop_all
// writes what is still counted.
//
// watch, unwatch and the alarm take the writer lock for their whole run;
// stop_all stops the timer and waits for a running alarm before it empties
// the generations, without holding the lock while it waits.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "vyro/kit/timer.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/log_budget.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::router {

class router_watchdog : public vyro::kit::timer::callback, public vyro::util::rw_lockable {
public:
    static constexpr std::chrono::seconds default_period{5};
    static constexpr std::size_t report_lines_a_second = 5;

    // `each_period`, when given, also runs at each alarm, after the reports
    // and outside the lock (the router's turn to ask again for what memory
    // failures left owed); it must not throw.
    explicit router_watchdog(std::chrono::nanoseconds period = default_period,
                             std::function<void()> each_period = nullptr);
    ~router_watchdog() override;

    void alarm(vyro::kit::timer& timer) override;

    void watch(std::shared_ptr<request> request);
    void unwatch(std::shared_ptr<request> request);
    void stop_all();

    // Requests watched in either generation (for tests).
    std::size_t watched_count();
    // Alarms begun so far; counted before the alarm reports (for tests).
    std::size_t alarm_count() const { return m_alarms.load(); }

private:
    // Under the writer lock.
    void _report(const std::shared_ptr<request>& request);
    void _write_left_out();

    std::function<void()> m_each_period;
    vyro::kit::timer m_timer;
    std::array<std::set<std::shared_ptr<request>>, 2> m_generations;
    int m_current_generation = 0;
    vyro::util::log_budget m_report_budget{std::chrono::seconds(1), report_lines_a_second};
    vyro::util::log_budget m_left_out_budget{std::chrono::seconds(1), 1};
    // Reports left out since the last line that counted them.
    std::size_t m_left_out = 0;
    std::atomic<std::size_t> m_alarms{0};
};

}  // namespace vyro::router
