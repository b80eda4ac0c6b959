// What runs on the server's I/O thread and codec workers when memory has run
// out (util/tests/allocations/failing_allocations.hpp, every allocation of
// the thread failing from a point on): a mailbox job that runs out of memory
// leaves the jobs behind it to the next turn, though nothing can be
// allocated while its failure unwinds; a stop of the codec workers' turns,
// or of the workers, takes what waits without allocating (stops come from
// destructors, which may not throw).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "allocations/failing_allocations.hpp"
#include "codec_turns.hpp"
#include "codec_workers.hpp"
#include "io_mailbox.hpp"
#include "io_turns.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api::detail {
namespace {

using exhausted = vyro::testing::failing_allocations;
using testing::run_until;

// A job runs out of memory: the jobs behind it in its batch, and those
// posted while it ran, run at the next turn in order, although nothing can
// be allocated while its failure unwinds. They were put back by a copy that
// itself allocated: when that failed too, the rest of the batch was
// destroyed unrun (a link's turn among them left the link without another,
// its "turn posted" mark never cleared).
TEST(io_mailbox, a_job_that_runs_out_of_memory_leaves_the_jobs_behind_it_to_the_next_turn)
{
    boost::asio::io_context io;
    io_mailbox mailbox(io);
    constexpr int posted_meanwhile = 64;
    std::vector<int> ran;
    // Recording allocates nothing while allocations fail.
    ran.reserve(2 * posted_meanwhile);
    bool link_turn_posted = true;
    std::optional<exhausted> failing;
    mailbox.post([&] {
        ran.push_back(0);
        // More than the batch holds, so that putting them behind the rest
        // of it would grow it.
        for (int i = 0; i < posted_meanwhile; ++i)
            mailbox.post([&ran, i] { ran.push_back(100 + i); });
    });
    mailbox.post([&failing] {
        failing.emplace(0, exhausted::then_t::fail);
        throw std::bad_alloc();
    });
    mailbox.post([&] { ran.push_back(2); });
    mailbox.post([&] {
        ran.push_back(3);
        link_turn_posted = false;
    });

    std::size_t failed_while_unwinding = 0;
    bool thrown = false;
    try {
        mailbox.run_ready();
    } catch (const std::bad_alloc&) {
        failed_while_unwinding = failing ? failing->count() : 0;
        failing.reset();
        thrown = true;
    }
    failing.reset();
    ASSERT_TRUE(thrown) << "the job's failure leaves run_ready";
    EXPECT_EQ(0u, failed_while_unwinding) << "keeping the rest of the batch allocates";
    ASSERT_EQ((std::vector<int>{0}), ran);

    boost::asio::steady_timer keep(io, std::chrono::hours(1));
    keep.async_wait([](const boost::system::error_code&) {});
    mailbox.start();
    ASSERT_TRUE(run_until(io, mailbox, [&] { return ran.size() == 3 + posted_meanwhile; })) << ran.size();
    std::vector<int> expected{0, 2, 3};
    for (int i = 0; i < posted_meanwhile; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(expected, ran);
    EXPECT_FALSE(link_turn_posted);
    // The job that threw is not run again.
    EXPECT_FALSE(mailbox.run_ready());
}

// A stop takes every job not yet taken, in order, with nothing left to
// run, and allocates nothing to do it: a stop comes from destructors, which
// may not throw, when memory has run out too. Every allocation fails while
// it takes them (moving them into a container of its own, which had to
// grow, lost those moved so far and ended a destructor in terminate).
TEST(codec_turns, a_stop_takes_the_jobs_not_taken_without_allocating)
{
    codec_turns<std::string> turns(1);
    for (const char* job : {"A1", "A2", "A3", "A4"})
        turns.push(1, false, false, job);
    turns.push(2, false, true, "B1");
    turns.push(3, false, false, "C1");
    auto first = turns.next();
    ASSERT_TRUE(first);
    EXPECT_EQ("A1", first->job);
    EXPECT_EQ(5u, turns.waiting());

    std::optional<exhausted> failing(std::in_place, 0, exhausted::then_t::fail);
    auto left = turns.take_waiting();
    const std::size_t allocated = failing->count();
    failing.reset();
    EXPECT_EQ(0u, allocated);

    std::vector<std::string> taken;
    for (auto& entry : left)
        taken.push_back(std::move(entry.job));
    EXPECT_EQ((std::vector<std::string>{"A2", "A3", "A4", "B1", "C1"}), taken);
    EXPECT_EQ(0u, turns.waiting());
    EXPECT_FALSE(turns.next());
    // The job under way ends as any other, and nothing is left after it.
    turns.done(first->user, first->is_long);
    EXPECT_FALSE(turns.next());
    turns.push(2, false, false, "B2");
    auto again = turns.next();
    ASSERT_TRUE(again);
    EXPECT_EQ("B2", again->job);
}

// Workers stopped while every allocation of the stopping thread fails:
// the stop returns (it ran from the destructor too, which ended the process
// when the stop threw), the job under way ends, and the jobs waiting behind
// it are each destroyed once, unrun. A user's jobs run one at a time, so
// its second and third wait for its first, which lasts until the stop has
// taken them.
TEST(codec_workers, a_stop_under_memory_exhaustion_drops_the_waiting_jobs_and_returns)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool first_started = false;
    bool first_saw_them_taken = false;
    std::atomic<int> later_ran{0};
    auto token = std::make_shared<int>(0);
    {
        codec_workers workers(2);
        workers.post(1, false, false, [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                first_started = true;
                changed.notify_all();
            }
            first_saw_them_taken =
                vyro::testing::eventually([&] { return workers.waiting() == 0; }, std::chrono::minutes(2));
        });
        for (int i = 0; i < 2; ++i)
            workers.post(1, false, false, [&later_ran, token] { ++later_ran; });
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return first_started; }));
        }
        EXPECT_EQ(2u, workers.waiting());
        EXPECT_EQ(3, token.use_count());

        std::optional<exhausted> failing(std::in_place, 0, exhausted::then_t::fail);
        bool threw = false;
        try {
            workers.stop();
        } catch (...) {
            threw = true;
        }
        const std::size_t failed = failing->count();
        failing.reset();
        EXPECT_FALSE(threw);
        EXPECT_EQ(0u, failed) << "the stop allocated";
    }
    EXPECT_TRUE(first_saw_them_taken);
    EXPECT_EQ(0, later_ran.load());
    EXPECT_EQ(1, token.use_count()) << "a waiting job was not destroyed";
}

}  // namespace
}  // namespace vyro::api::detail
