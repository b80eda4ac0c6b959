#pragma once
// Counting work in flight, so that its owner can wait for it before it goes.
//
// An owner keeps one reference_counter. Each piece of work that finishes
// later on another thread raises the count when it starts and lowers it when
// it ends, directly (increment / decrement, exactly once each, also on
// failure paths) or through a reference_holder that does both by its
// lifetime. The owner's destructor calls wait_for_zero() before it releases
// what the work uses, once nothing can start new work.
//
// All operations may be called from any thread; every change of the count
// wakes every waiter. The counter's own destructor does not wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vyro/util/non_copyable.hpp"

namespace vyro::util {

class reference_holder;

class reference_counter : private non_copyable {
public:
    reference_counter();
    ~reference_counter() override;

    void increment();
    // Throws std::out_of_range "Attempt to decrement past zero." at 0, and
    // the count stays 0.
    void decrement();

    // Returns once the count is 0 (at once when it is); no time limit.
    void wait_for_zero();
    // True at once when the count is 0; otherwise waits once, at most
    // `timeout`, and answers whether the count is 0 then. Any change of the
    // count ends the wait, so it can answer false before `timeout`.
    bool wait_for_zero(const std::chrono::milliseconds& timeout);
    // How many threads are inside a wait_for_zero at this moment, waiting
    // for a change: one counted here gets the next change's wake-up. A test
    // that must change the count during a wait waits for this first.
    int waiters();

    // reference_holder::create_shared(*this).
    std::shared_ptr<vyro::util::reference_holder> reference_holder();

private:
    bool _is_zero() const;

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::int32_t m_count = 0;
    int m_waiters = 0;
};

// Raises its counter for as long as it lives. Copies of the shared pointer
// travel with the functions of one piece of work; the count drops when the
// last copy goes.
class reference_holder : private non_copyable {
public:
    explicit reference_holder(reference_counter& counter);
    // Lowers the count; lets no exception out (a count already at 0 is
    // logged under "util").
    ~reference_holder() override;

    static std::shared_ptr<reference_holder> create_shared(reference_counter& counter);

private:
    reference_counter& m_counter;
};

}  // namespace vyro::util
