// The mailbox's standing job: asked for from any thread without allocating,
// run on the thread that runs the I/O service; one that throws is run again
// at the next turn, since its work is still there. A posted job that runs
// out of memory leaves the jobs behind it to the next turn
// (allocations/io_paths_allocation_test.cpp). And the lost-answer list it
// serves: a connection listed once, however often it is added.
#include "io_mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io_turns.hpp"
#include "lost_answers.hpp"

namespace vyro::api::detail {
namespace {

using testing::run_until;

using namespace std::chrono_literals;

TEST(io_mailbox, the_standing_job_runs_on_the_io_thread_once_per_wake_and_again_after_it_threw)
{
    boost::asio::io_context io;
    io_mailbox mailbox(io);
    const auto io_thread = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<int> failures_left{1};
    std::atomic<bool> on_other_thread{false};
    mailbox.set_standing([&] {
        on_other_thread = on_other_thread || std::this_thread::get_id() != io_thread;
        ++runs;
        if (failures_left.fetch_sub(1) > 0)
            throw std::runtime_error("no memory yet");
    });
    // An idle I/O service stays in run_one_for while the guard holds it.
    boost::asio::steady_timer keep(io, 1h);
    keep.async_wait([](const boost::system::error_code&) {});
    mailbox.start();

    std::thread waker([&] { mailbox.wake_standing(); });
    waker.join();
    // The first run throws; its work is still due, so the next turn runs it
    // again without another wake.
    ASSERT_TRUE(run_until(io, mailbox, [&] { return runs.load() >= 2; })) << runs.load();
    EXPECT_FALSE(on_other_thread.load());

    // Not run again without a wake.
    run_until(
        io, mailbox, [] { return false; }, 100ms);
    EXPECT_EQ(2, runs.load());
    mailbox.wake_standing();
    ASSERT_TRUE(run_until(io, mailbox, [&] { return runs.load() >= 3; }));
    EXPECT_EQ(3, runs.load());
}

TEST(lost_answers, a_connection_is_listed_once_and_the_list_empties_when_taken)
{
    lost_answers lost;
    auto first = std::make_shared<connection_record>();
    auto second = std::make_shared<connection_record>();
    lost.add(first);
    lost.add(second);
    lost.add(first);
    const auto taken = lost.take();
    ASSERT_EQ(2u, taken.size());
    EXPECT_TRUE((taken[0] == first && taken[1] == second) || (taken[0] == second && taken[1] == first));
    EXPECT_TRUE(lost.take().empty());
    // Taken off the list, it can be listed again, and holds no link that
    // would keep another record alive.
    EXPECT_EQ(nullptr, first->next_lost);
    EXPECT_EQ(nullptr, second->next_lost);
    lost.add(first);
    EXPECT_EQ(1u, lost.take().size());
}

}  // namespace
}  // namespace vyro::api::detail
