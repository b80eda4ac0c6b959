/*
 * Checks a counter that threads can wait on until it reaches zero, and the holder that keeps one
 * count for its lifetime. Where a change must fall inside a wait, the test polls waiters() first,
 * since a decrement made too early would go unseen. Waits of 20 s are judged against 10 s, which
 * leaves room for a loaded machine. Threads are joined before the counter they use goes out of
 * scope.
 */
#include "vyro/util/reference_counter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::testing::eventually;
using vyro::testing::quiet_margin;
using vyro::testing::stays;
using vyro::util::reference_counter;
using vyro::util::reference_holder;
using steady = std::chrono::steady_clock;

TEST(reference_counter, a_new_counter_is_zero_and_waits_return_at_once)
{
    reference_counter counter;
    const auto before = steady::now();
    counter.wait_for_zero();
    // A limit far beyond what a loaded machine takes to return at once.
    EXPECT_TRUE(counter.wait_for_zero(20s));
    EXPECT_LT(steady::now() - before, 10s);
}

TEST(reference_counter, decrement_past_zero_throws_and_leaves_zero)
{
    reference_counter counter;
    try {
        counter.decrement();
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("Attempt to decrement past zero.", e.what());
    }
    EXPECT_TRUE(counter.wait_for_zero(0ms));
    // Had the failed call stored -1, this would only bring the count back to 0 and the next
    // decrement would throw.
    counter.increment();
    counter.decrement();
    EXPECT_THROW(counter.decrement(), std::out_of_range);
}

TEST(reference_counter, timed_wait_ends_at_any_change_and_answers_for_that_moment)
{
    reference_counter counter;
    counter.increment();
    counter.increment();
    // The change comes once the wait has begun: one made before it is no
    // change the wait could see, and the wait would last its 20 s.
    std::thread one_down([&] {
        EXPECT_TRUE(eventually([&] { return counter.waiters() == 1; }, 60s)) << "the wait did not begin";
        counter.decrement();
    });
    const auto before = steady::now();
    // The count goes from 2 to 1, so the wait ends early and still answers false: false does not
    // mean that the time ran out.
    EXPECT_FALSE(counter.wait_for_zero(20s));
    EXPECT_LT(steady::now() - before, 10s) << "the change did not end the wait";
    one_down.join();
    EXPECT_EQ(0, counter.waiters());

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        counter.wait_for_zero();
        returned = true;
    });
    EXPECT_TRUE(stays([&] { return !returned.load(); }, quiet_margin)) << "the wait ended above zero";
    // Checked after the quiet period because `stays` would also hold if the thread had not yet
    // reached its wait.
    EXPECT_TRUE(eventually([&] { return counter.waiters() == 1; }, 60s)) << "the wait did not begin";
    counter.decrement();
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST(reference_counter, timed_wait_without_change_lasts_its_timeout)
{
    reference_counter counter;
    counter.increment();
    const auto before = steady::now();
    EXPECT_FALSE(counter.wait_for_zero(100ms));
    EXPECT_GE(steady::now() - before, 100ms);
    counter.decrement();
}

TEST(reference_counter, holders_keep_the_count_up_until_the_last_copy_goes)
{
    reference_counter counter;
    auto holder = reference_holder::create_shared(counter);
    auto again = counter.reference_holder();
    EXPECT_FALSE(counter.wait_for_zero(0ms));

    std::atomic<bool> released{false};
    std::thread waiter([&] {
        counter.wait_for_zero();
        EXPECT_TRUE(released);
    });
    // The copy shares the first holder's count rather than adding one, so that count lasts until
    // both the copy and `holder` are gone.
    std::thread worker([copy = holder] { std::this_thread::sleep_for(10ms); });
    holder.reset();
    worker.join();
    EXPECT_FALSE(counter.wait_for_zero(0ms));
    // Set before the last holder goes, so a waiter woken too early would still read false.
    released = true;
    again.reset();
    waiter.join();
    EXPECT_TRUE(counter.wait_for_zero(0ms));
}

TEST(reference_counter, a_holder_finding_zero_logs_instead_of_throwing)
{
    auto log = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(log);
    reference_counter counter;
    {
        reference_holder holder(counter);
        // Uses up the holder's count, so its destructor finds zero. Destructors are noexcept by
        // default, and an exception leaving one would end the program.
        counter.decrement();  // a direct decrement too many
    }
    vyro::kit::logger_manager::instance().remove_sink(log);
    EXPECT_TRUE(log->contains("Attempt to decrement past zero."));
    EXPECT_EQ("util", log->entries().at(0).subsystem);
}

}  // namespace
