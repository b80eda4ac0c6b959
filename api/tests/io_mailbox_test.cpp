// The mailbox's standing job: asked for from any thread without allocating,
// run on the thread that runs the I/O service; one that throws is run again
// at the next turn, since its work is still there. A posted job that runs
// out of memory leaves the jobs behind it to the next turn, though nothing
// can be allocated while its failure unwinds. And the lost-answer list it
// serves: a connection listed once, however often it is added.
//
// This file also replaces the program's operator new and delete with ones
// that fail on request (allocations_fail_after below; codec_turns_test.cpp
// uses them too).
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

#include "lost_answers.hpp"

// Failed allocations on demand: once armed on a thread, that thread's
// allocations through operator new succeed `allowed` more times, then each
// throws std::bad_alloc until disarmed; other threads are untouched. Every
// form is replaced, each through malloc and free, so that no block of ours
// meets a sanitizer's own operator delete.
namespace {

thread_local bool t_failing = false;
thread_local std::size_t t_allowed = 0;
thread_local std::size_t t_failed = 0;

bool injected_failure() noexcept
{
    if (!t_failing)
        return false;
    if (t_allowed > 0) {
        --t_allowed;
        return false;
    }
    ++t_failed;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment)
{
    if (injected_failure())
        throw std::bad_alloc();
    if (size == 0)
        size = 1;
    for (;;) {
        void* block = nullptr;
        if (alignment <= alignof(std::max_align_t))
            block = std::malloc(size);
        else if (::posix_memalign(&block, alignment, size) != 0)
            block = nullptr;
        if (block)
            return block;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept
{
    try {
        return allocate(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, plain); }
void* operator new[](std::size_t size) { return allocate(size, plain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, plain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, plain); }
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

namespace vyro::api::testing {

// From now on, the calling thread's allocations throw std::bad_alloc once
// `allowed` more have been made.
void allocations_fail_after(std::size_t allowed)
{
    t_allowed = allowed;
    t_failed = 0;
    t_failing = true;
}

// No more failures on the calling thread; how many allocations failed since
// allocations_fail_after.
std::size_t allocations_fail_no_more()
{
    t_failing = false;
    return t_failed;
}

}  // namespace vyro::api::testing

namespace vyro::api::detail {
namespace {

using namespace std::chrono_literals;

// Turns like the server's I/O thread (the mailbox first, then a handler of
// the I/O service) until `done` holds or the deadline passes.
template <class Done>
bool run_until(boost::asio::io_context& io, io_mailbox& mailbox, Done done,
               std::chrono::steady_clock::duration limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        try {
            mailbox.run_ready();
            io.run_one_for(10ms);
        } catch (const std::runtime_error&) {
            // A standing job that threw; the loop goes on, as the server's.
        }
        if (io.stopped())
            io.restart();
    }
    return done();
}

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
    mailbox.post([&] {
        ran.push_back(0);
        // More than the batch holds, so that putting them behind the rest
        // of it would grow it.
        for (int i = 0; i < posted_meanwhile; ++i)
            mailbox.post([&ran, i] { ran.push_back(100 + i); });
    });
    mailbox.post([] {
        testing::allocations_fail_after(0);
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
        failed_while_unwinding = testing::allocations_fail_no_more();
        thrown = true;
    }
    testing::allocations_fail_no_more();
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
