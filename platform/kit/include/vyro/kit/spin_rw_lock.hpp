#pragma once
// Reader/writer spin lock that prefers writers, and its scoped guard.
//
// Any number of readers or one writer. A writer that starts waiting marks the
// lock as wanted: from then on new readers wait until every waiting writer
// has had its turn, while readers already inside finish first. (glibc's
// std::shared_mutex prefers readers and can starve a writer for ever.)
//
// A waiting thread spins with growing pauses, then yields up to
// `max_pending_yields` times, then sleeps until the lock changes hands, so a
// lock held for a long operation costs its waiters no processor time.
//
// Not re-entrant in either mode: a thread that holds the lock must not take
// it again (a second shared hold would wait for ever once a writer waits).
// Builds without NDEBUG, and the sanitizer builds, check this and stop the
// program with an assertion instead of deadlocking. Locks are released by the
// thread that took them. There is no time-out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vyro::kit {

class spin_rw_lock {
public:
    static constexpr unsigned default_max_pending_yields = 16;

    explicit spin_rw_lock(unsigned max_pending_yields = default_max_pending_yields);
    ~spin_rw_lock();
    spin_rw_lock(const spin_rw_lock&) = delete;
    spin_rw_lock& operator=(const spin_rw_lock&) = delete;

    // Exclusive hold.
    void lock();
    bool try_lock();
    void unlock();

    // Shared hold.
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // Snapshots for diagnostics and tests; stale as soon as they return.
    unsigned waiting_writers() const;
    unsigned readers() const;
    bool has_writer() const;

    // Whether this build checks re-entry by the holding thread.
    static bool reentry_checks_enabled();

private:
    template <typename blocked_t>
    void _park(blocked_t blocked);
    void _wake_sleepers();

    std::atomic<std::uint64_t> m_state{0};
    std::atomic<std::uint32_t> m_sleepers{0};
    const unsigned m_max_pending_yields;
    std::mutex m_park_mutex;
    std::condition_variable m_park_condition;
    std::uint64_t m_epoch = 0;  // guarded by m_park_mutex
};

// Holds a reader/writer lock, shared (`read` true) or exclusive, from
// construction (when `acquire`) to destruction.
template <typename lock_t>
class rw_lock_guard {
public:
    rw_lock_guard(lock_t& lock, bool read, bool acquire = true) : m_lock(lock), m_read(read)
    {
        if (acquire)
            this->acquire();
    }
    ~rw_lock_guard() { release(); }
    rw_lock_guard(const rw_lock_guard&) = delete;
    rw_lock_guard& operator=(const rw_lock_guard&) = delete;

    void acquire()
    {
        if (m_held)
            return;
        if (m_read)
            m_lock.lock_shared();
        else
            m_lock.lock();
        m_held = true;
    }

    void release()
    {
        if (!m_held)
            return;
        m_held = false;
        if (m_read)
            m_lock.unlock_shared();
        else
            m_lock.unlock();
    }

private:
    lock_t& m_lock;
    const bool m_read;
    bool m_held = false;
};

}  // namespace vyro::kit
