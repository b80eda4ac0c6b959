/*
 * Puts reader and writer guards over a lockable object to the test from two sides. One test has
 * three threads reading a small derived class while a fourth writes to it, and counts how often a
 * reader sees a half-done update. The other walks two readers, a writer and a late reader through
 * one lock with atomic flags, so that it is known who is inside at the moment of a check.
 */
#include "vyro/util/rw_lockable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/quiet.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::util::reader_lock_guard;
using vyro::util::rw_lockable;
using vyro::util::writer_lock_guard;

using vyro::testing::eventually;
using vyro::testing::quiet_margin;
using vyro::testing::stays;

// A class following the locking convention: public operations guard, private
// twins do the work and may call each other.
class account : public rw_lockable {
public:
    void transfer(int amount)
    {
        writer_lock_guard guard(*this);
        _transfer(amount);
    }
    void transfer_twice(int amount)
    {
        // One guard spans both steps, so no reader gets in between them. The work goes through the
        // twin because transfer() would take the writer lock a second time on this thread.
        writer_lock_guard guard(*this);
        _transfer(amount);
        _transfer(amount);
    }
    bool balanced() const
    {
        // The cast lets a const query take the lock; the balances themselves are only read.
        reader_lock_guard guard(const_cast<account&>(*this));
        return _balanced();
    }

private:
    void _transfer(int amount)
    {
        m_from -= amount;
        // Yielding between the halves widens the window in which the sum is off: after taking 5,
        // the sum is -5 until the next line has run.
        std::this_thread::yield();
        m_to += amount;
    }
    bool _balanced() const { return m_from + m_to == 0; }

    long m_from = 0;
    long m_to = 0;
};

TEST(rw_lockable, guards_follow_the_convention_without_tearing)
{
    account acc;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            while (!stop)
                if (!acc.balanced())
                    ++torn;
        });
    std::thread writer([&] {
        // Even values of i go through transfer_twice() and odd ones through transfer(), so both
        // ways of calling the twin compete with the readers.
        for (int i = 0; i < 1000; ++i)
            (i % 2 ? acc.transfer(i) : acc.transfer_twice(i));
    });
    writer.join();
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_TRUE(acc.balanced());
}

TEST(rw_lockable, readers_share_and_writer_excludes)
{
    rw_lockable lock;
    std::atomic<bool> release_readers{false};
    std::atomic<int> readers_in{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            reader_lock_guard guard(lock);
            ++readers_in;
            // The reader polls inside the guard's scope, so the first reader is still holding the
            // lock when the second one arrives.
            eventually([&] { return release_readers.load(); });
        });
    ASSERT_TRUE(eventually([&] { return readers_in.load() == 2; })) << "readers did not share";

    std::atomic<bool> writer_in{false};
    std::atomic<bool> release_writer{false};
    std::thread writer([&] {
        writer_lock_guard guard(lock);
        writer_in = true;
        eventually([&] { return release_writer.load(); });
    });
    // Waiting for the count shows that the writer has reached the lock; without it, the next check
    // would also pass for a thread that had not started yet.
    ASSERT_TRUE(eventually([&] { return lock.waiting_writers() == 1; }));
    EXPECT_FALSE(writer_in);

    release_readers = true;
    for (auto& t : readers)
        t.join();
    ASSERT_TRUE(eventually([&] { return writer_in.load(); }));

    std::atomic<bool> late_reader_in{false};
    std::thread late_reader([&] {
        reader_lock_guard guard(lock);
        late_reader_in = true;
    });
    // That something does not happen can only be watched for a while. The writer is still inside
    // during this time, since its release flag is set afterwards.
    EXPECT_TRUE(stays([&] { return !late_reader_in.load(); }, quiet_margin)) << "a reader got in beside the writer";
    release_writer = true;
    writer.join();
    late_reader.join();
    EXPECT_TRUE(late_reader_in);
}

}  // namespace
