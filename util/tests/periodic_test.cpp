/*
 * Runs timers with short real intervals and watches their callbacks through atomics shared with
 * the test thread. Waits are of two kinds: one for a condition to come true, and one for a
 * condition to hold through a quiet period. Together the tests cover starting, stopping and
 * one-shot use, destruction during a callback, slow and throwing callbacks, and a zero interval.
 */
#include "vyro/util/periodic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vyro/kit/exception.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::testing::eventually;
using vyro::testing::quiet_period;
using vyro::testing::stays;
using vyro::util::periodic;
using steady = std::chrono::steady_clock;

TEST(periodic, repeats_until_stopped_and_fires_once_when_one_shot)
{
    constexpr auto interval = 5ms;
    std::atomic<int> calls{0};
    // The last argument is false, so the timer stays idle until start() is called.
    auto timer = periodic::create_periodic_with_interval(
        interval, [&] { ++calls; }, false);
    EXPECT_TRUE(stays([&] { return calls.load() == 0; }, quiet_period(interval))) << "started without start_now";

    timer->start(false);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    timer->stop();
    // A callback that began before stop() returned may still count itself;
    // nothing after it.
    const int at_stop = calls.load();
    EXPECT_TRUE(stays([&] { return calls.load() <= at_stop + 1; }, quiet_period(interval)));

    calls = 0;
    // True asks for a single shot; start(false) above repeated. The quiet period after the first
    // call would expose a second one.
    timer->start(true);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_TRUE(stays([&] { return calls.load() == 1; }, quiet_period(interval)));
}

TEST(periodic, destruction_returns_only_after_a_running_callback)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto timer = std::make_unique<periodic>(
        2ms,
        [&] {
            // Only the first call sees false from the exchange and goes on to sleep; later calls
            // return at once.
            if (inside.exchange(true))
                return;
            std::this_thread::sleep_for(50ms);
            finished = true;
        },
        true);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    // The first callback has been seen inside and still has most of its 50 ms sleep ahead. If
    // destruction did not wait for it, finished would normally still be false at the check below.
    timer.reset();
    EXPECT_TRUE(finished);
}

// Many short-lived periodics destroyed at every point of their alarms: no
// callback may reach a destroyed object (ASan and TSan watch this one).
TEST(periodic, no_callback_starts_once_destruction_has_begun)
{
    // Holds the counters past the life of their timers, so that calls made after destruction can
    // still be counted at the end.
    std::vector<std::shared_ptr<std::atomic<int>>> after_end;
    for (int i = 0; i < 40; ++i) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto late = std::make_shared<std::atomic<int>>(0);
        after_end.push_back(late);
        {
            // The lambda copies both shared pointers instead of referring to locals, so its flag
            // and counter stay valid even in a call after this round has ended.
            periodic timer(
                1ms,
                [alive, late] {
                    if (!alive->load())
                        ++*late;
                    // Keeps each callback busy for part of the 1 ms interval, so that destruction
                    // can also land in the middle of one. The delays before destruction step
                    // through 0, 0.5, 1, 1.5 and 2 ms.
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                },
                true);
            // Destruction at a different point of the rhythm in each round.
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 5)));
        }
        // A callback from now on counts itself (and touches a destroyed
        // periodic, which the sanitizers report).
        alive->store(false);
    }
    const auto none_late = [&] {
        for (const auto& late : after_end)
            if (late->load() != 0)
                return false;
        return true;
    };
    EXPECT_TRUE(stays(none_late, quiet_period(1ms)));
    for (std::size_t i = 0; i < after_end.size(); ++i)
        EXPECT_EQ(0, after_end[i]->load()) << "round " << i;
}

TEST(periodic, a_slow_callback_skips_the_expiries_it_overlaps)
{
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    const auto started = steady::now();
    {
        periodic timer(
            5ms,
            [&] {
                // The count of callbacks inside exceeds 1 only if two run at the same time.
                if (++inside > 1)
                    overlapped = true;
                std::this_thread::sleep_for(25ms);
                ++calls;
                --inside;
            },
            true);
        ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    }
    // Taken after the timer is gone, so the span covers every counted call. A call is counted only
    // after its 25 ms sleep, so calls that never overlap fit the bound: 80 ms allows 80 / 25 + 1 =
    // 4.
    const auto elapsed = steady::now() - started;
    EXPECT_FALSE(overlapped);
    // Queued expiries would make the calls follow back to back at 5 ms
    // intervals' worth of backlog; skipped ones keep them at most one per 25 ms.
    EXPECT_LE(calls.load(), static_cast<int>(elapsed / 25ms) + 1);
}

TEST(periodic, a_throwing_callback_is_logged_and_the_rhythm_goes_on)
{
    auto sink = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(sink);
    std::atomic<int> calls{0};
    {
        periodic timer(
            5ms,
            [&] {
                // Only the first call throws, so reaching three calls shows that the timer
                // outlived the exception.
                if (++calls == 1)
                    throw std::runtime_error("sample failed");
            },
            true);
        ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    }
    // The logger manager is a shared instance, so the sink is taken out again before the checks.
    // The timer has already been destroyed, so its callbacks are over by then.
    vyro::kit::logger_manager::instance().remove_sink(sink);
    ASSERT_FALSE(sink->entries().empty());
    EXPECT_EQ("global", sink->entries()[0].subsystem);
    EXPECT_TRUE(sink->contains("sample failed"));
}

TEST(periodic, a_zero_interval_reaches_the_caller_as_the_kit_exception)
{
    EXPECT_THROW(periodic(
                     0ms, [] {}, true),
                 vyro::kit::exception);
    // Building an idle timer with a zero interval does not throw; the exception comes from
    // start(). With an immediate start, the constructor itself throws.
    periodic idle(
        0ms, [] {}, false);
    EXPECT_THROW(idle.start(false), vyro::kit::exception);
}

}  // namespace
