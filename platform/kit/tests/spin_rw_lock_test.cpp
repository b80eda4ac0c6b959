/*
 * Exercises a reader-writer lock from several threads: readers share it, a writer has it alone,
 * and a waiting writer goes ahead of readers that come later. Most holds are taken through
 * rw_lock_guard, whose second argument picks shared (true) or exclusive (false). The tests order
 * their threads by polling the lock's own readers(), waiting_writers() and has_writer() and by
 * setting release flags. That a thread is kept out has no event to wait for, so it is checked with
 * stays over quiet_margin.
 */
#include "vyro/kit/spin_rw_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::kit::rw_lock_guard;
using vyro::kit::spin_rw_lock;

using vyro::testing::eventually;
using vyro::testing::quiet_margin;
using vyro::testing::stays;

// Puts the steps of several threads into one order. Threads that log while holding the lock under
// test thereby record the order of their holds.
class event_log {
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    // Returns a copy, so callers can search it while other threads go on adding.
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

TEST(spin_rw_lock, readers_hold_the_lock_together)
{
    spin_rw_lock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> both_seen{false};
    auto reader = [&] {
        rw_lock_guard<spin_rw_lock> guard(lock, true);
        ++inside;
        // Each reader stays until it has seen the other inside.
        if (eventually([&] { return inside.load() == 2; }))
            both_seen = true;
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_TRUE(both_seen);
    // Both guards are gone after the joins, so the count of readers must be back at zero.
    EXPECT_EQ(0u, lock.readers());
}

TEST(spin_rw_lock, writer_waits_for_every_reader_inside)
{
    spin_rw_lock lock;
    // One flag per reader, so that they can be let out one at a time.
    std::atomic<bool> release[2] = {false, false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            rw_lock_guard<spin_rw_lock> guard(lock, true);
            eventually([&] { return release[i].load(); });
        });
    }
    // Both readers must be inside before the writer starts, or it could take a free lock.
    ASSERT_TRUE(eventually([&] { return lock.readers() == 2; }));

    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        rw_lock_guard<spin_rw_lock> guard(lock, false);
        writer_in = true;
    });
    // The first reader is let go only once the writer is known to be waiting; otherwise the quiet
    // check below could pass merely because the writer had not got that far.
    ASSERT_TRUE(eventually([&] { return lock.waiting_writers() == 1; }));
    release[0] = true;
    readers[0].join();
    // One reader of two has left: the writer must wait for the count to reach zero, not just for
    // it to drop.
    EXPECT_TRUE(stays([&] { return !writer_in.load(); }, quiet_margin))
        << "the writer got in while a reader was still inside";
    release[1] = true;
    readers[1].join();
    writer.join();
    EXPECT_TRUE(writer_in);
    EXPECT_FALSE(lock.has_writer());
}

// The property glibc's shared_mutex lacks: a waiting writer keeps new
// readers out, so the writer goes before readers that arrive after it.
TEST(spin_rw_lock, waiting_writer_blocks_later_readers)
{
    spin_rw_lock lock;
    event_log log;
    std::atomic<bool> release_writer{false};

    // Taken without a guard, because the hold has to end in the middle of the test, at a chosen
    // step.
    lock.lock_shared();  // the reader already inside
    std::thread writer([&] {
        lock.lock();
        log.add("writer in");
        eventually([&] { return release_writer.load(); });
        log.add("writer out");
        lock.unlock();
    });
    ASSERT_TRUE(eventually([&] { return lock.waiting_writers() == 1; }));

    // Tried from another thread because this one already holds the lock shared, and re-entry by a
    // holder is an assertion where those checks are on. It fails although only a reader is inside,
    // since a writer waits.
    std::thread([&] { EXPECT_FALSE(lock.try_lock_shared()); }).join();
    std::thread late_reader([&] {
        rw_lock_guard<spin_rw_lock> guard(lock, true);
        log.add("late reader in");
    });
    EXPECT_TRUE(stays([&] { return log.events().empty(); }, quiet_margin))
        << "the late reader passed the waiting writer";

    // Logged before the unlock; the other way round, the writer could get in and log first.
    log.add("first reader out");
    lock.unlock_shared();
    ASSERT_TRUE(eventually([&] { return lock.has_writer(); }));
    // The late reader stays out while the writer is inside.
    EXPECT_TRUE(stays(
        [&] {
            const auto events = log.events();
            // Only the late reader's entry is looked for, as the writer's may appear at any moment
            // here.
            return std::find(events.begin(), events.end(), "late reader in") == events.end();
        },
        quiet_margin));
    release_writer = true;
    writer.join();
    late_reader.join();

    const std::vector<std::string> expected = {"first reader out", "writer in", "writer out", "late reader in"};
    EXPECT_EQ(expected, log.events());
}

TEST(spin_rw_lock, try_forms_respect_every_hold)
{
    spin_rw_lock lock;
    ASSERT_TRUE(lock.try_lock());
    // The tries run on a second thread, since a try by the holder itself would be re-entry. An
    // exclusive hold turns both forms away.
    std::thread([&] {
        EXPECT_FALSE(lock.try_lock());
        EXPECT_FALSE(lock.try_lock_shared());
    }).join();
    lock.unlock();

    ASSERT_TRUE(lock.try_lock_shared());
    std::thread([&] {
        // Beside a shared hold, an exclusive try fails and a shared one succeeds.
        EXPECT_FALSE(lock.try_lock());
        ASSERT_TRUE(lock.try_lock_shared());
        lock.unlock_shared();
    }).join();
    lock.unlock_shared();
    // Succeeds only if the failed tries above left no trace of a hold or of a waiting writer.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// Waiters that run out of spins and yields sleep; every one of them must be
// woken when the long hold ends.
TEST(spin_rw_lock, sleeping_waiters_wake_when_a_long_hold_ends)
{
    spin_rw_lock lock(0);
    lock.lock();
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            // Waiters 0 and 3 ask for the lock exclusively, the other four shared, so that both
            // kinds are among those to be woken.
            rw_lock_guard<spin_rw_lock> guard(lock, i % 3 != 0);
            ++done;
        });
    }
    EXPECT_TRUE(stays([&] { return done.load() == 0; }, quiet_margin)) << "a waiter got in beside the writer";
    lock.unlock();
    // A waiter that was not woken would keep its join from returning, so a lost wake-up shows as a
    // hang here.
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(6, done.load());
}

// Readers check an invariant that writers break and restore inside their
// hold; any overlap shows up as a mismatch (and as a race under TSan).
TEST(spin_rw_lock, readers_never_see_a_writer_half_way)
{
    spin_rw_lock lock(2);
    // Plain longs on purpose: the lock is their only protection while the threads run, so a race
    // detector can see a hold that fails to exclude.
    long first = 0, second = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> mismatches{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                // Taken anew on each round, so that writers get their turn between two looks.
                rw_lock_guard<spin_rw_lock> guard(lock, true);
                if (first != second)
                    ++mismatches;
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                rw_lock_guard<spin_rw_lock> guard(lock, false);
                ++first;
                // Yielding between the two increments makes it likelier that a reader runs while
                // first is one ahead of second.
                std::this_thread::yield();
                ++second;
            }
        });
    }
    // Threads 0 to 3 are the readers, 4 and 5 the writers. The writers are joined before stop is
    // set, so the readers keep checking for as long as anything is written.
    threads[4].join();
    threads[5].join();
    stop = true;
    for (int r = 0; r < 4; ++r)
        threads[r].join();
    EXPECT_EQ(0, mismatches.load());
    // Two writers of 1000 rounds each make 2000; a smaller sum would mean two writers overlapped
    // and lost an increment.
    EXPECT_EQ(2000, first);
    EXPECT_EQ(2000, second);
}

TEST(spin_rw_lock_death, reentry_by_the_holder_is_an_assertion)
{
    if (!spin_rw_lock::reentry_checks_enabled())
        GTEST_SKIP() << "re-entry checks are off in this build";
    // This style runs the death test in a freshly started process instead of going on from a bare
    // fork, which matters in a program that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* name;
        bool first_read;
        bool second_read;
    };
    // The four ways to pair a first hold with a second by the same thread; each must be caught,
    // even shared after shared.
    const row rows[] = {{"shared twice", true, true},
                        {"exclusive then shared", false, true},
                        {"shared then exclusive", true, false},
                        {"exclusive twice", false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Lock and guards are made inside the statement, so they exist only in the child process
        // that dies. The expected text is a regular expression, hence the escaped parentheses.
        EXPECT_DEATH(
            {
                spin_rw_lock lock;
                rw_lock_guard<spin_rw_lock> outer(lock, r.first_read);
                rw_lock_guard<spin_rw_lock> inner(lock, r.second_read);
            },
            "Assertion failed: !held_by_this_thread\\(this\\)");
    }
}

}  // namespace
