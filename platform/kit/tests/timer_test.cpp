#include "vyro/kit/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "vyro/kit/exception.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::kit::timer;
using vyro::testing::eventually;
using vyro::testing::quiet_margin;
using vyro::testing::quiet_period;
using vyro::testing::stays;
using clock_t_ = std::chrono::steady_clock;

// Counts alarms and how many ran at once; each alarm runs `work`.
class counting_callback : public timer::callback {
public:
    explicit counting_callback(std::function<void()> work = {}) : m_work(std::move(work)) {}

    void alarm(timer&) override
    {
        const int now_inside = ++m_inside;
        int seen = m_most_inside.load();
        while (now_inside > seen && !m_most_inside.compare_exchange_weak(seen, now_inside)) {
        }
        if (m_count.load() == 0)
            m_first = clock_t_::now();
        if (m_work)
            m_work();
        ++m_count;
        --m_inside;
    }

    int count() const { return m_count.load(); }
    int most_inside() const { return m_most_inside.load(); }
    clock_t_::time_point first() const { return m_first; }

private:
    std::function<void()> m_work;
    std::atomic<int> m_count{0};
    std::atomic<int> m_inside{0};
    std::atomic<int> m_most_inside{0};
    clock_t_::time_point m_first;
};

TEST(timer, one_shot_falls_due_once_after_its_interval)
{
    counting_callback callback;
    timer t(callback, "once");
    const auto started = clock_t_::now();
    t.start(30ms, false);
    ASSERT_TRUE(eventually([&] { return callback.count() == 1; }));
    EXPECT_GE(callback.first() - started, 30ms);
    EXPECT_TRUE(stays([&] { return callback.count() == 1; }, quiet_period(30ms)));
    EXPECT_FALSE(t.is_running());
}

// An interval that no test outlasts: the timer stays armed until stopped.
TEST(timer, a_timer_reads_as_running_from_start_until_stop)
{
    counting_callback callback;
    timer t(callback, "armed");
    EXPECT_FALSE(t.is_running());
    for (const bool periodic : {false, true}) {
        SCOPED_TRACE(periodic ? "periodic" : "one shot");
        t.start(std::chrono::hours(1), periodic);
        EXPECT_TRUE(t.is_running());
        t.stop();
        EXPECT_FALSE(t.is_running());
    }
    EXPECT_EQ(0, callback.count());
}

TEST(timer, periodic_keeps_falling_due_until_stopped)
{
    counting_callback callback;
    timer t(callback, "periodic");
    t.start(5ms, true);
    ASSERT_TRUE(eventually([&] { return callback.count() >= 4; }));
    t.stop();
    t.wait_for_alarms();
    const int at_stop = callback.count();
    EXPECT_TRUE(stays([&] { return callback.count() == at_stop; }, quiet_period(5ms)))
        << "an alarm began after stop returned";
    EXPECT_FALSE(t.is_running());
}

// The restart follows the first start at once, and the first start's
// expiry lies two seconds later: however loaded the machine, the restart
// comes first (the assertion says so if it ever did not). A timer that kept
// the first deadline calls back after two seconds, one that kept both calls
// back twice. The first timer of a process builds the shared pool (over a
// second under a race detector): a timer run to its expiry before the
// measured starts has built it.
TEST(timer, restart_counts_the_interval_afresh)
{
    {
        counting_callback warm_up;
        timer pool_builder(warm_up, "pool builder");
        pool_builder.start(1ms, false);
        ASSERT_TRUE(eventually([&] { return warm_up.count() == 1; }));
    }
    constexpr auto first_interval = 2000ms;
    counting_callback callback;
    timer t(callback, "restart");
    const auto first_start = clock_t_::now();
    t.start(first_interval, false);
    const auto restarted = clock_t_::now();
    t.start(40ms, false);
    ASSERT_LT(restarted - first_start, first_interval) << "this thread was held past the first deadline";
    ASSERT_TRUE(eventually([&] { return callback.count() == 1; }));
    EXPECT_GE(callback.first() - restarted, 40ms);
    EXPECT_LT(callback.first() - first_start, first_interval) << "the restart kept the first deadline";
    const auto past_first_deadline = first_start + first_interval + quiet_margin - clock_t_::now();
    EXPECT_TRUE(stays([&] { return callback.count() == 1; },
                      std::chrono::duration_cast<std::chrono::milliseconds>(past_first_deadline)))
        << "the first start still fell due";
}

// Not re-entrant: expiries during a slow alarm are dropped, never queued;
// re-entrant: they run beside it. The first alarm of the re-entrant timer
// holds on until another has begun (on a loaded machine the pool may be late
// for expiries, so a fixed sleep might never see two at once).
TEST(timer, reentrance_decides_whether_slow_alarms_overlap)
{
    struct row {
        bool reentrant;
    };
    for (const row r : {row{false}, row{true}}) {
        SCOPED_TRACE(r.reentrant ? "re-entrant" : "not re-entrant");
        std::atomic<int> begun{0};
        counting_callback callback([&] {
            if (++begun == 1 && r.reentrant)
                eventually([&] { return begun.load() >= 2; });
            else
                std::this_thread::sleep_for(25ms);
        });
        timer t(callback, "slow", r.reentrant);
        const auto started = clock_t_::now();
        t.start(5ms, true);
        ASSERT_TRUE(eventually([&] { return callback.count() >= 3; }));
        t.stop();
        t.wait_for_alarms();
        const auto elapsed = clock_t_::now() - started;
        if (r.reentrant) {
            EXPECT_GE(callback.most_inside(), 2);
        } else {
            EXPECT_EQ(1, callback.most_inside());
            // Three 25 ms alarms back to back would need 75 ms at least.
            EXPECT_GE(elapsed, 75ms);
        }
    }
}

TEST(timer, destruction_waits_for_a_running_alarm)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    counting_callback callback([&] {
        inside = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    {
        timer t(callback, "busy");
        t.start(1ms, false);
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
    }
    EXPECT_TRUE(finished);
}

TEST(timer, a_throwing_alarm_is_logged_and_the_rhythm_goes_on)
{
    auto log = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(log);
    std::atomic<int> calls{0};
    counting_callback callback([&] {
        if (++calls == 1)
            throw std::runtime_error("alarm failed");
    });
    {
        timer t(callback, "thrower");
        t.start(5ms, true);
        ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    }
    vyro::kit::logger_manager::instance().remove_sink(log);
    ASSERT_FALSE(log->entries().empty());
    EXPECT_EQ("global", log->entries()[0].subsystem);
    EXPECT_TRUE(log->contains("alarm failed"));
    EXPECT_TRUE(log->contains("thrower"));
}

TEST(timer, invalid_intervals_are_refused)
{
    counting_callback callback;
    timer t(callback, "invalid");
    EXPECT_THROW(t.start(-1ms, false), vyro::kit::exception);
    EXPECT_THROW(t.start(0ms, true), vyro::kit::exception);
    EXPECT_FALSE(t.is_running());
    t.start(0ms, false);  // falls due at once
    EXPECT_TRUE(eventually([&] { return callback.count() == 1; }));
}

TEST(timer, an_alarm_may_stop_and_restart_its_own_timer)
{
    std::atomic<int> calls{0};
    timer* self = nullptr;
    counting_callback callback([&] {
        const int n = ++calls;
        if (n == 1)
            self->start(5ms, false);  // one more
        else
            self->stop();
    });
    timer t(callback, "self");
    self = &t;
    t.start(5ms, false);
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
    EXPECT_TRUE(stays([&] { return calls.load() == 2; }, quiet_period(5ms)));
}

// The alarm restarts its own one-shot timer, then holds on until a second
// timer, started after the restart with the same interval, has rung: the pool
// hands out expiries in the order they fall due, so the restart's expiry has
// certainly come while the alarm was still running. It must still fire.
TEST(timer, a_one_shot_restarted_by_its_alarm_fires_though_it_falls_due_before_the_alarm_returns)
{
    constexpr int restarts = 1000;
    std::mutex mutex;
    std::condition_variable rung;
    bool marker_rang = false;
    counting_callback marker_callback([&] {
        std::lock_guard<std::mutex> lock(mutex);
        marker_rang = true;
        rung.notify_all();
    });
    timer marker(marker_callback, "marker");

    std::atomic<int> calls{0};
    std::atomic<int> marker_waits_timed_out{0};
    timer* self = nullptr;
    counting_callback callback([&] {
        if (++calls > restarts)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            marker_rang = false;
        }
        self->start(1ms, false);
        marker.start(1ms, false);
        std::unique_lock<std::mutex> lock(mutex);
        if (!rung.wait_for(lock, std::chrono::milliseconds(vyro::testing::default_deadline),
                           [&] { return marker_rang; }))
            ++marker_waits_timed_out;
    });
    timer t(callback, "restarts itself");
    self = &t;
    t.start(1ms, false);
    ASSERT_TRUE(eventually([&] { return calls.load() == restarts + 1; }, 60s))
        << "lost after " << calls.load() << " alarms; running: " << t.is_running();
    EXPECT_EQ(0, marker_waits_timed_out.load());
    EXPECT_TRUE(eventually([&] { return !t.is_running(); }));
    EXPECT_TRUE(stays([&] { return calls.load() == restarts + 1; }, quiet_period(1ms)));
}

TEST(timer_death, destroying_a_timer_from_its_own_alarm_is_an_assertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            timer* t = nullptr;
            counting_callback callback([&] { delete t; });
            t = new timer(callback, "suicidal");
            t->start(1ms, false);
            std::this_thread::sleep_for(10s);
        },
        "Assertion failed: !_in_own_alarm\\(\\)");
}

}  // namespace
