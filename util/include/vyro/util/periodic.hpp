#pragma once
// A callback called every interval on the kit's shared timer pool.
//
// The timer falls due one interval after start() and, when repeating, every
// interval after that whatever the callback takes. The callback runs on a
// worker of the pool; callbacks of one periodic never overlap: an expiry that
// comes while the previous callback still runs is skipped, not queued.
// start() and stop() may be called from any thread; stop() queues no further
// callback, one already running completes.
//
// Destruction stops the timer and waits for a running callback; no callback
// starts once it has begun. A callback must not destroy its own periodic
// (assertion). A callback that throws is logged under "global" and the
// rhythm goes on.

#include <chrono>
#include <functional>
#include <memory>

#include "vyro/kit/timer.hpp"
#include "vyro/util/reference_counter.hpp"

namespace vyro::util {

class periodic : private vyro::kit::timer::callback {
public:
    // With `start_now`, starts repeating at once. The kit's exception (a zero
    // interval, say) reaches the caller.
    periodic(const std::chrono::milliseconds& interval, std::function<void()> callback, bool start_now);
    ~periodic() override;
    periodic(const periodic&) = delete;
    periodic& operator=(const periodic&) = delete;

    static std::unique_ptr<periodic> create_periodic_with_interval(const std::chrono::milliseconds& interval,
                                                                   std::function<void()> callback, bool start_now);

    // Fires once when `one_shot`, otherwise every interval. Restarting counts
    // the interval afresh.
    void start(bool one_shot);
    void stop();

private:
    void alarm(vyro::kit::timer& timer) override;

    vyro::kit::timer m_timer;
    std::chrono::milliseconds m_interval;
    std::function<void()> m_callback;
    reference_counter m_in_flight;
};

}  // namespace vyro::util
