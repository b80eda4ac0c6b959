#pragma once
// Timers whose alarms run on the kit's shared timer pool.
//
// start(interval, periodic) makes the timer fall due one interval later and,
// when periodic, every interval after that on a fixed rhythm, whatever the
// alarms take. Each expiry runs callback::alarm() on a worker of the pool.
// A timer that is not re-entrant never lets its alarms overlap: a periodic
// expiry that comes while one of its alarms is waiting or running is dropped
// (the rhythm goes on), a one-shot expiry runs as soon as they have ended, so
// a one-shot started from its own alarm always fires. A re-entrant timer
// lets alarms run side by side.
//
// stop() ends the rhythm: after it returns no further alarm of this timer
// begins (an expiry already handed to the pool is dropped); an alarm already
// running completes. start() on an armed timer starts the count afresh.
// Both may be called from any thread, including the timer's own alarm.
//
// Destruction stops the timer and waits for its running alarms; it must not
// happen inside the timer's own alarm (assertion "!_in_own_alarm()"). The
// callback object outlives the timer. An alarm that throws is logged under
// "global"; the timer goes on.

#include <chrono>
#include <memory>
#include <string>

namespace vyro::kit {

namespace detail {
struct timer_state;
}

class timer {
public:
    class callback {
    public:
        virtual ~callback();
        virtual void alarm(timer& timer) = 0;
    };

    timer(callback& callback, std::string name = {}, bool reentrant = false);
    ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    // Throws vyro::kit::exception for a negative interval, a zero interval
    // with `periodic`, or one beyond a century.
    void start(std::chrono::nanoseconds interval, bool periodic = false);
    void stop();

    // Armed: started and, unless periodic, its alarm not yet handed to the
    // pool (a one-shot waiting for a running alarm to end is still armed).
    bool is_running() const;
    // Waits until none of this timer's alarms runs (not from its own alarm).
    void wait_for_alarms();

    const std::string& name() const { return m_name; }

private:
    bool _in_own_alarm() const;

    std::string m_name;
    std::shared_ptr<detail::timer_state> m_state;
};

}  // namespace vyro::kit
