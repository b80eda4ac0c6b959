#include "vyro/kit/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "job_runner.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/exception.hpp"
#include "vyro/kit/job_queue.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/system_info.hpp"

namespace vyro::kit {

using clock = std::chrono::steady_clock;

namespace detail {

// Shared between a timer, the pool's schedule and queued alarms, so that
// neither of the latter ever touches a destroyed timer: they check
// `generation` under the mutex, and every stop, restart or destruction moves
// it on.
struct timer_state {
    std::mutex mutex;
    std::condition_variable alarms_done;
    kit::timer* owner = nullptr;
    kit::timer::callback* callback = nullptr;
    bool reentrant = false;
    std::uint64_t generation = 0;
    bool armed = false;
    bool periodic = false;
    std::chrono::nanoseconds interval{0};
    unsigned queued = 0;
    unsigned running = 0;
    // A one-shot expiry that fell due while an alarm was queued or running
    // (a restart from inside the alarm, typically): it runs once they end,
    // unless the timer was stopped or started again meanwhile.
    bool deferred = false;
    // Set while the pool could not schedule or hand over an expiry for lack
    // of memory; the pool's own mutex guards these.
    std::shared_ptr<timer_state> retry_next;
    clock::time_point retry_due;
    std::uint64_t retry_generation = 0;
    bool retrying = false;
};

namespace {

thread_local const timer_state* t_current_alarm = nullptr;

// The process-wide timer pool: one thread keeps the deadlines, a job queue
// runs the alarms. Never destroyed: timers may fire while static objects go.
//
// Memory may run out in the process the pool serves: scheduling an expiry
// and handing one to a worker allocate. Neither may end the keeping thread
// nor lose a timer, so an expiry that could not be scheduled or handed over
// waits on a list linked through the timers' own states (which allocates
// nothing) and is tried again a little later.
class timer_pool {
public:
    static timer_pool& instance()
    {
        static timer_pool* pool = new timer_pool();
        return *pool;
    }

    void arm(const std::shared_ptr<timer_state>& state, std::uint64_t generation, clock::time_point due)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_schedule.push(entry{due, m_sequence++, state, generation});
        }
        m_changed.notify_one();
    }

private:
    struct entry {
        clock::time_point due;
        std::uint64_t sequence;
        std::weak_ptr<timer_state> state;
        std::uint64_t generation;
        bool operator>(const entry& other) const
        {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    // The queue starts one worker now and the others as alarms come due at
    // once, so arming the first timer costs one thread.
    timer_pool() : m_workers("timer pool", std::max(4u, system_info::cpu_count())), m_thread([this] { _keep_time(); })
    {
    }

    static constexpr std::chrono::milliseconds retry_pause{10};

    void _keep_time() noexcept
    {
        name_this_thread("timer pool");
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!_schedule_retries()) {
                m_changed.wait_for(lock, retry_pause);
                continue;
            }
            if (m_schedule.empty()) {
                m_changed.wait(lock);
                continue;
            }
            const auto now = clock::now();
            if (m_schedule.top().due > now) {
                // A copy: wait_until reads its deadline again after waking,
                // when a push may have moved the heap's storage.
                const clock::time_point next = m_schedule.top().due;
                m_changed.wait_until(lock, next);
                continue;
            }
            // One at a time: a list of the due ones would have to grow.
            const entry e = m_schedule.top();
            m_schedule.pop();
            lock.unlock();
            _fire(e, now);
            lock.lock();
        }
    }

    // Moves the waiting expiries into the schedule; false when memory is
    // still short (the rest stay listed). m_mutex held.
    bool _schedule_retries() noexcept
    {
        while (m_retries) {
            timer_state& state = *m_retries;
            try {
                m_schedule.push(entry{state.retry_due, m_sequence++, m_retries, state.retry_generation});
            } catch (const std::bad_alloc&) {
                return false;
            }
            state.retrying = false;
            std::shared_ptr<timer_state> next = std::move(state.retry_next);
            m_retries = std::move(next);
        }
        return true;
    }

    // Lists an expiry to be scheduled again at `due` (a later generation
    // replaces a listed one).
    void _retry(const std::shared_ptr<timer_state>& state, std::uint64_t generation, clock::time_point due) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            state->retry_due = due;
            state->retry_generation = generation;
            if (!state->retrying) {
                state->retrying = true;
                state->retry_next = std::move(m_retries);
                m_retries = state;
            }
        }
        m_changed.notify_one();
    }

    void _fire(const entry& e, clock::time_point now) noexcept
    {
        std::shared_ptr<timer_state> state = e.state.lock();
        if (!state)
            return;
        bool rearm = false;
        clock::time_point next;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->generation != e.generation || !state->armed)
                return;
            const bool busy = state->queued != 0 || state->running != 0;
            if (state->periodic) {
                // Keep the rhythm; expiries the pool was too late for, or
                // that a slow alarm covers, are skipped.
                const auto behind = (now - e.due) / state->interval;
                next = e.due + (behind + 1) * state->interval;
                rearm = true;
                // An alarm not handed over is skipped like one the pool was
                // late for: the rhythm goes on.
                if (state->reentrant || !busy)
                    (void)_dispatch(state);
            } else if (state->reentrant || !busy) {
                if (!_dispatch(state)) {
                    _retry(state, e.generation, now + retry_pause);
                    return;
                }
                state->armed = false;
            } else {
                // Dropping it would lose the timer for good: no later expiry
                // follows a one-shot.
                state->deferred = true;
            }
        }
        if (rearm) {
            try {
                arm(state, e.generation, next);
            } catch (const std::bad_alloc&) {
                _retry(state, e.generation, next);
            }
        }
    }

    // Hands the current generation's alarm to a worker, or returns false when
    // memory ran out and nothing changed; state->mutex held (the worker takes
    // it before it counts the alarm off).
    bool _dispatch(const std::shared_ptr<timer_state>& state) noexcept
    {
        const std::uint64_t generation = state->generation;
        try {
            if (!m_workers.enqueue([state, generation] { instance()._run_alarm(state, generation); }))
                return false;
        } catch (const std::exception&) {
            return false;
        }
        ++state->queued;
        return true;
    }

    // An alarm has ended or was dropped; state->mutex held.
    void _after_alarm(const std::shared_ptr<timer_state>& state)
    {
        state->alarms_done.notify_all();
        if (!state->deferred || state->queued != 0 || state->running != 0)
            return;
        state->deferred = false;
        if (!state->armed || state->owner == nullptr)
            return;
        if (_dispatch(state))
            state->armed = false;
        else
            _retry(state, state->generation, clock::now() + retry_pause);
    }

    void _run_alarm(const std::shared_ptr<timer_state>& state, std::uint64_t generation)
    {
        kit::timer* owner = nullptr;
        kit::timer::callback* callback = nullptr;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->queued;
            if (state->generation != generation || state->owner == nullptr) {
                _after_alarm(state);
                return;
            }
            ++state->running;
            owner = state->owner;
            callback = state->callback;
        }
        const timer_state* outer = t_current_alarm;
        t_current_alarm = state.get();
        try {
            callback->alarm(*owner);
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("global", "timer '%s': alarm threw an exception: %s\n", owner->name().c_str(), e.what());
        } catch (...) {
            VYRO_LOG_ERROR("global", "timer '%s': alarm threw an unknown exception\n", owner->name().c_str());
        }
        t_current_alarm = outer;
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->running;
        _after_alarm(state);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::priority_queue<entry, std::vector<entry>, std::greater<entry>> m_schedule;
    std::uint64_t m_sequence = 0;
    std::shared_ptr<timer_state> m_retries;
    job_queue m_workers;
    std::thread m_thread;
};

}  // namespace

}  // namespace detail

timer::callback::~callback() = default;

timer::timer(callback& callback, std::string name, bool reentrant)
    : m_name(std::move(name)), m_state(std::make_shared<detail::timer_state>())
{
    m_state->owner = this;
    m_state->callback = &callback;
    m_state->reentrant = reentrant;
}

timer::~timer()
{
    VYRO_ASSERT(!_in_own_alarm());
    std::unique_lock<std::mutex> lock(m_state->mutex);
    ++m_state->generation;
    m_state->armed = false;
    m_state->deferred = false;
    m_state->owner = nullptr;
    m_state->callback = nullptr;
    m_state->alarms_done.wait(lock, [&] { return m_state->running == 0; });
}

void timer::start(std::chrono::nanoseconds interval, bool periodic)
{
    constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
    if (interval.count() < 0 || (periodic && interval.count() == 0) || interval > longest)
        throw exception("timer '" + m_name + "': invalid interval of " + std::to_string(interval.count()) + " ns" +
                        (periodic ? " (periodic)" : ""));
    std::uint64_t generation = 0;
    const auto due = clock::now() + interval;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        generation = ++m_state->generation;
        m_state->armed = true;
        m_state->deferred = false;
        m_state->periodic = periodic;
        m_state->interval = interval;
    }
    detail::timer_pool::instance().arm(m_state, generation, due);
}

void timer::stop()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->generation;
    m_state->armed = false;
    m_state->deferred = false;
}

bool timer::is_running() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->armed;
}

void timer::wait_for_alarms()
{
    VYRO_ASSERT(!_in_own_alarm());
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->alarms_done.wait(lock, [&] { return m_state->running == 0; });
}

bool timer::_in_own_alarm() const { return detail::t_current_alarm == m_state.get(); }

}  // namespace vyro::kit
