#pragma once
// Waiting on conditions in tests: short polls, generous limits, no fixed sleeps
// standing in for synchronisation.

#include <chrono>
#include <thread>

namespace vyro::kit::testing {

template <typename predicate_t>
bool eventually(predicate_t predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vyro::kit::testing
