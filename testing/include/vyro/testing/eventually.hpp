#pragma once
// Waiting on a condition in a test. Where the code under test offers an
// event (a callback, a future, a condition variable), wait on that; where it
// does not, poll the condition with `eventually` and a deadline. The default
// deadline holds on a machine loaded at twice its core count; a condition
// that holds returns at once, so only a failing test pays for it.

#include <chrono>
#include <thread>

namespace vyro::testing {

constexpr std::chrono::milliseconds default_deadline{10000};

// True as soon as `predicate()` holds; false when `timeout` passed first.
template <typename predicate_t>
bool eventually(predicate_t predicate, std::chrono::milliseconds timeout = default_deadline)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vyro::testing
