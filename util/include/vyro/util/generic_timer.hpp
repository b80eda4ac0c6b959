#pragma once
// Timers with a thread of their own.
//
// A generic_timer calls its callback on its own thread one interval after
// start(), either once per requested shot (single-shot) or again and again
// (repeating). The wait is measured afresh after each callback returns, so a
// repeating timer's period is the interval plus the callback's run time, and
// callbacks never overlap.
//
// Single-shot: every start() owes one more callback. start() from another
// thread also restarts the wait (a running callback is allowed to finish
// first); start() from the callback only adds the owed shot (a repeating
// timer keeps its rhythm). stop() from another thread cancels what is owed
// and returns once the timer thread has ended; stop() from the callback ends
// the timer after the callback returns.
//
// The callback may start or stop its own timer, but must not destroy it
// (assertion "!_on_timer_thread()"). A callback that throws is logged under
// "global"; the shot counts as fired. The destructor stops the timer.
//
// single_shot_timer is a generic_timer fixed to single-shot at construction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vyro::util {

class generic_timer {
public:
    // With `start_now`, the errors of start() reach the constructor's caller.
    generic_timer(const std::chrono::milliseconds& interval, std::function<void()> callback, bool start_now,
                  bool single_shot);
    virtual ~generic_timer();
    generic_timer(const generic_timer&) = delete;
    generic_timer& operator=(const generic_timer&) = delete;

    // Throws std::system_error when the thread cannot be created; the timer
    // then owns none.
    void start();
    void stop();

    // Throws std::runtime_error "You cannot set the single shot property of a
    // running timer!" while the timer thread runs. Switching a single-shot
    // timer to single-shot keeps the shots it owes.
    void set_single_shot(bool single_shot);
    bool is_single_shot() const;
    // Set by the timer thread itself, so false for a moment after start().
    bool is_running() const;

private:
    void _run();
    bool _on_timer_thread() const;

    std::recursive_mutex m_lock;  // held by start() and stop()
    std::atomic<bool> m_running{false};
    std::atomic<std::int32_t> m_shots{-1};  // -1 repeating; otherwise shots owed
    std::atomic<bool> m_enabled{false};
    std::unique_ptr<std::thread> m_thread;
    std::atomic<std::thread::id> m_thread_id{};
    std::chrono::milliseconds m_interval;
    std::function<void()> m_callback;
    std::mutex m_wait_mutex;  // held while waiting, never during the callback
    std::condition_variable m_wait_condition;
};

class single_shot_timer : public generic_timer {
public:
    single_shot_timer(const std::chrono::milliseconds& interval, std::function<void()> callback, bool start_now);
};

}  // namespace vyro::util
