#pragma once
// The reader/writer lock that classes with shared mutable state derive from,
// and the guards that hold it.
//
// Convention: a public operation takes the object's lock for its whole run, a
// writer_lock_guard when it changes state and a reader_lock_guard for a query:
//
//     void pipeline::download_updates() {
//         writer_lock_guard guard(*this);
//         _download_updates();
//     }
//
// Work also needed inside another locked operation lives in a private twin
// whose name starts with an underscore and runs unlocked. The lock is not
// re-entrant: code already inside a public operation calls the twins, never
// the public operations (test builds assert on re-entry), and a callback
// called with the lock held does not call back into the object; post such
// follow-up work to a dispatch queue instead.
//
// The lock prefers writers: once a writer waits, new readers wait too.

#include "vyro/kit/spin_rw_lock.hpp"

namespace vyro::util {

class rw_lockable : public vyro::kit::spin_rw_lock {
public:
    // The lock is free; waiters yield at most 16 times before they sleep.
    rw_lockable();
};

// Holds `lock` shared from construction to destruction; no early release.
class reader_lock_guard {
public:
    explicit reader_lock_guard(vyro::kit::spin_rw_lock& lock);
    reader_lock_guard(const reader_lock_guard&) = delete;
    reader_lock_guard& operator=(const reader_lock_guard&) = delete;

private:
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> m_guard;
};

// Holds `lock` exclusively from construction to destruction; no early release.
class writer_lock_guard {
public:
    explicit writer_lock_guard(vyro::kit::spin_rw_lock& lock);
    writer_lock_guard(const writer_lock_guard&) = delete;
    writer_lock_guard& operator=(const writer_lock_guard&) = delete;

private:
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> m_guard;
};

}  // namespace vyro::util
