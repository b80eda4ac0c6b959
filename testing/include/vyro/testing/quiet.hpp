#pragma once
// Showing that nothing more happens. An absence has no event to wait on, so
// a test watches for a quiet period instead, and this is the one place that
// says how long: `periods` of the rhythm under test, so that a timer that
// goes on when it should not would fire several times within the watch, plus
// `quiet_margin`, so that a wrong event that a loaded machine delays still
// falls inside it. An absence with no rhythm (a blocked thread stays
// blocked, a lock keeps a reader out) is watched for `quiet_margin` alone.
// A test that waits for something to happen uses `eventually`
// (eventually.hpp), never a quiet period.

#include <chrono>
#include <thread>

namespace vyro::testing {

constexpr std::chrono::milliseconds quiet_margin{200};

// How long to watch for an event of a rhythm of `rhythm` that must not come.
constexpr std::chrono::milliseconds quiet_period(std::chrono::milliseconds rhythm, int periods = 3)
{
    return periods * rhythm + quiet_margin;
}

// True when `predicate()` held at every look during `period`; false as soon
// as it failed.
template <typename predicate_t>
bool stays(predicate_t predicate, std::chrono::milliseconds period)
{
    const auto end = std::chrono::steady_clock::now() + period;
    do {
        if (!predicate())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return predicate();
}

}  // namespace vyro::testing
