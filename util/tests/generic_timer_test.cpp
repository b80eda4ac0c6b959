/*
 * Runs repeating and single-shot timers against a log of their callbacks and checks spacing,
 * threads and the number of calls. Lower time bounds come from recorded time points, expected
 * events are polled for, and the absence of further calls is watched for a quiet period, which
 * keeps the tests steady on a loaded machine. The callbacks hold a pointer to the log, so each
 * test declares the log before the timer and the timer is destroyed first.
 */
#include "vyro/util/generic_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::testing::eventually;
using vyro::testing::quiet_period;
using vyro::testing::stays;
using vyro::util::generic_timer;
using vyro::util::single_shot_timer;
using steady = std::chrono::steady_clock;

constexpr auto interval = 20ms;

// Records when each callback began and ended, and on which thread.
class call_log {
public:
    // The end stays at its default value until the callback has finished, so it may be used just
    // for calls that wait_for() has covered.
    struct call {
        steady::time_point begin;
        steady::time_point end;
        std::thread::id thread;
    };

    // A callback that records itself around `work`.
    std::function<void()> callback(std::function<void(int)> work = {})
    {
        // The number handed to `work` is the position of the call in the log, starting at 0, which
        // lets a test act on the first call alone.
        return [this, work] {
            call c{steady::now(), {}, std::this_thread::get_id()};
            int index;
            {
                // The lock is released before `work` runs. A slow callback would otherwise block
                // count() and calls(), and with them the checks made while it is running.
                std::lock_guard<std::mutex> lock(m_mutex);
                index = static_cast<int>(m_calls.size());
                m_calls.push_back(c);
            }
            if (work)
                work(index);
            std::lock_guard<std::mutex> lock(m_mutex);
            // The entry is looked up again by index, because the vector may have moved its
            // elements since. If `work` throws, this part is skipped: the call counts as begun but
            // not as finished.
            m_calls[index].end = steady::now();
            ++m_finished;
        };
    }

    std::vector<call> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Counts calls that have begun, including one still running, unlike finished().
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    int finished() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finished;
    }
    // Waits for finished calls and not for begun ones, so the end times of the first `count` calls
    // can be read afterwards.
    bool wait_for(int count) const
    {
        return eventually([&] { return finished() >= count; });
    }
    // No further call begins within a quiet period of `rhythm`.
    bool stays_at(std::size_t calls, std::chrono::milliseconds rhythm) const
    {
        return stays([&] { return count() == calls; }, quiet_period(rhythm));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<call> m_calls;
    int m_finished = 0;
};

TEST(generic_timer, single_shot_calls_back_once_one_interval_after_start)
{
    call_log log;
    // Taken before the constructor, which already starts the timer, so the measured gap cannot
    // come out shorter than the real wait.
    const auto started = steady::now();
    single_shot_timer timer(interval, log.callback(), true);
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_GE(log.calls()[0].begin - started, interval);
    // The timer becomes idle some time after its callback has returned, so the state is polled and
    // not checked once.
    EXPECT_TRUE(eventually([&] { return !timer.is_running(); }));
    EXPECT_TRUE(log.stays_at(1, interval));
}

// The second start comes half an interval after the first: a timer that kept
// the first wait would call back half an interval after the second start,
// one that restarts it a whole interval after. The interval is long enough
// that the first wait cannot end before the second start on a loaded
// machine; the assertion says so if it ever did.
TEST(generic_timer, each_start_of_a_single_shot_timer_owes_one_more_callback)
{
    constexpr auto long_interval = 400ms;
    call_log log;
    single_shot_timer timer(long_interval, log.callback(), false);
    const auto first_start = steady::now();
    timer.start();
    std::this_thread::sleep_for(long_interval / 2);  // the gap under test, not a wait for an event
    const auto second_start = steady::now();
    timer.start();
    ASSERT_LT(second_start - first_start, long_interval) << "this thread was held past the first wait";
    ASSERT_TRUE(log.wait_for(2));
    const auto calls = log.calls();
    EXPECT_GE(calls[0].begin - second_start, long_interval) << "the second start did not restart the wait";
    // The wait for the second owed call begins when the first callback ends, not when it begins.
    EXPECT_GE(calls[1].begin - calls[0].end, long_interval);
    EXPECT_TRUE(log.stays_at(2, long_interval));
}

TEST(generic_timer, a_single_shot_callback_starting_its_timer_is_called_once_more)
{
    call_log log;
    // The callback needs the timer, which does not exist yet when the callback is built. The
    // pointer is filled in before start(), and the timer does not start by itself, so the callback
    // never sees null.
    generic_timer* self = nullptr;
    single_shot_timer timer(interval, log.callback([&](int index) {
        // Restarting on the first call alone limits the total to two; a restart in each call would
        // go on without end.
        if (index == 0)
            self->start();
    }),
                            false);
    self = &timer;
    timer.start();
    ASSERT_TRUE(log.wait_for(2));
    const auto calls = log.calls();
    EXPECT_GE(calls[1].begin - calls[0].end, interval);
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_TRUE(log.stays_at(2, interval));
}

TEST(generic_timer, a_start_during_a_callback_waits_for_it_and_keeps_the_owed_shot)
{
    call_log log;
    std::atomic<bool> inside{false};
    single_shot_timer timer(interval, log.callback([&](int index) {
        if (index == 0) {
            inside = true;
            std::this_thread::sleep_for(60ms);
        }
    }),
                            true);
    // Makes sure that start() below meets a callback in progress, which sleeps for 60 ms.
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    timer.start();
    // Called from another thread, start() blocks until the running callback is over, so exactly
    // one has finished when it returns.
    EXPECT_EQ(1, log.finished()) << "start returned before the running callback ended";
    // Three calls in total: the interrupted one and two more. The shot in progress is still owed
    // when start() adds its own, unlike a start from inside the callback, which gives two calls in
    // all.
    ASSERT_TRUE(log.wait_for(3));
    const auto calls = log.calls();
    EXPECT_GE(calls[1].begin - calls[0].end, interval);
    EXPECT_GE(calls[2].begin - calls[1].end, interval);
    EXPECT_TRUE(log.stays_at(3, interval));
}

TEST(generic_timer, a_repeating_callback_starting_its_timer_keeps_the_rhythm)
{
    call_log log;
    generic_timer* self = nullptr;
    generic_timer timer(interval, log.callback([&](int) { self->start(); }), false, false);
    self = &timer;
    timer.start();
    ASSERT_TRUE(log.wait_for(4));
    timer.stop();
    const auto calls = log.calls();
    for (std::size_t i = 1; i < calls.size(); ++i) {
        // Starting from inside the callback must not replace the timer's thread, so every call has
        // to report the same thread id.
        EXPECT_EQ(calls[0].thread, calls[i].thread) << "the timer was restarted on a new thread";
        EXPECT_GE(calls[i].begin - calls[i - 1].end, interval);
    }
}

TEST(generic_timer, a_callback_stopping_its_timer_is_not_called_again_until_restarted)
{
    call_log log;
    generic_timer* self = nullptr;
    generic_timer timer(interval, log.callback([&](int) { self->stop(); }), false, false);
    self = &timer;
    timer.start();
    ASSERT_TRUE(log.wait_for(1));
    // The stop comes from the timer's own thread, which still has to leave the callback, so the
    // idle state is waited for.
    EXPECT_TRUE(eventually([&] { return !timer.is_running(); }));
    EXPECT_TRUE(log.stays_at(1, interval));

    // Stopping from within is not final: a later start() brings a further call.
    timer.start();
    EXPECT_TRUE(log.wait_for(2));
}

TEST(generic_timer, stop_ends_a_long_wait_at_once_and_does_nothing_when_idle)
{
    call_log log;
    generic_timer idle(interval, log.callback(), false, false);
    idle.stop();
    EXPECT_FALSE(idle.is_running());

    // An interval of one hour means that the wait can end in time just by being woken. The 5
    // seconds allowed below are slack for a loaded machine.
    generic_timer timer(std::chrono::hours(1), log.callback(), true, false);
    ASSERT_TRUE(eventually([&] { return timer.is_running(); }));
    const auto before = steady::now();
    timer.stop();
    EXPECT_LT(steady::now() - before, 5s) << "stop missed its wake-up";
    EXPECT_FALSE(timer.is_running());
    EXPECT_TRUE(log.calls().empty());
}

TEST(generic_timer, a_slow_repeating_callback_never_overlaps)
{
    call_log log;
    generic_timer timer(10ms, log.callback([](int) { std::this_thread::sleep_for(30ms); }), true, false);
    ASSERT_TRUE(log.wait_for(3));
    timer.stop();
    const auto calls = log.calls();
    // The interval is counted from the end of a callback, so two beginnings lie at least 30 ms of
    // work plus 10 ms of waiting apart.
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].begin - calls[i - 1].begin, 40ms) << "call " << i;
}

TEST(generic_timer, single_shot_property_switches_only_while_idle)
{
    call_log log;
    single_shot_timer timer(interval, log.callback(), false);
    EXPECT_TRUE(timer.is_single_shot());
    timer.set_single_shot(true);  // owes nothing, still owes nothing
    EXPECT_TRUE(timer.is_single_shot());
    timer.set_single_shot(false);
    EXPECT_FALSE(timer.is_single_shot());

    timer.start();
    ASSERT_TRUE(eventually([&] { return timer.is_running(); }));
    // Changing the property while the timer runs throws, and the check after the handler shows
    // that the refused change left the value as it was.
    try {
        timer.set_single_shot(true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("You cannot set the single shot property of a running timer!", e.what());
    }
    EXPECT_FALSE(timer.is_single_shot());
    // Three calls after a single start() show that the timer repeats, although it was created as a
    // single-shot one.
    ASSERT_TRUE(log.wait_for(3)) << "a repeating timer stopped";
    timer.stop();
}

TEST(generic_timer, a_throwing_callback_is_logged_and_the_timer_goes_on)
{
    auto sink = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(sink);
    call_log log;
    {
        generic_timer timer(5ms, log.callback([](int index) {
            if (index == 0)
                throw std::runtime_error("tick failed");
        }),
                            true, false);
        // Counts begun calls, because the first one throws and is never recorded as finished.
        ASSERT_TRUE(eventually([&] { return log.calls().size() >= 3; }));
    }
    // The timer is already destroyed here, so no callback can still log while the sink is removed
    // and its entries are read.
    vyro::kit::logger_manager::instance().remove_sink(sink);
    ASSERT_FALSE(sink->entries().empty());
    EXPECT_EQ("global", sink->entries()[0].subsystem);
    EXPECT_TRUE(sink->contains("tick failed"));
}

TEST(generic_timer, destruction_waits_for_a_running_callback)
{
    call_log log;
    std::atomic<bool> inside{false};
    {
        // The block ends while the callback is still asleep. The destructor has to wait for it, so
        // one finished call must be on record right after; otherwise the callback could go on
        // using objects that are gone.
        single_shot_timer timer(1ms, log.callback([&](int) {
            inside = true;
            std::this_thread::sleep_for(40ms);
        }),
                                true);
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
    }
    EXPECT_EQ(1, log.finished());
}

}  // namespace
