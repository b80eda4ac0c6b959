/*
 * A state owns child states and acts as their machine: one child is current, and that child's own
 * transitions decide where to go next. Children, work and transitions are set up first, while no
 * child is current; start() then enters the initial child. Each step_once() takes at most one
 * posted trigger, picks the first ready transition in the order they were added, and runs the old
 * child's exit work before the new child's entry work. A recursive mutex covers the steps, a
 * separate lock the trigger queue.
 */
#include "vyro/util/state_machine.hpp"

#include <algorithm>

#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::util {

transition::transition(type_t type, state* to_state, std::string trigger, std::chrono::milliseconds duration,
                       std::function<bool()> condition)
    : m_type(type), m_to_state(to_state), m_trigger(std::move(trigger)), m_duration(duration),
      m_condition(std::move(condition))
{
}

bool transition::has_triggered(const std::string& trigger) const
{
    // An empty trigger matches nothing, because a step that finds the queue empty searches with an
    // empty string.
    return m_type == triggered && !trigger.empty() && trigger == m_trigger;
}

bool transition::has_expired() const { return m_type == timed && std::chrono::steady_clock::now() >= m_expiry; }

// A missing function counts as not ready instead of being called, which would throw.
bool transition::has_condition() const { return m_type == conditional && m_condition && m_condition(); }

void transition::start_timer()
{
    // The expiry is set afresh at each entry, so time spent in an earlier visit does not count.
    if (m_type == timed)
        m_expiry = std::chrono::steady_clock::now() + m_duration;
}

state::state(const std::string& name, std::function<void()> entry_work, std::function<void()> exit_work)
    : m_name(name), m_entry_work(std::move(entry_work)), m_exit_work(std::move(exit_work))
{
}

state::~state() = default;

state* state::add_state(const std::string& name, std::function<void()> entry_work, std::function<void()> exit_work)
{
    VYRO_ASSERT(!m_current_state);
    m_states.push_back(std::make_unique<state>(name, std::move(entry_work), std::move(exit_work)));
    // The pointer stays good as more children are added, since the vector moves only the owning
    // pointers and not the states.
    return m_states.back().get();
}

void state::set_entry_work(std::function<void()> work)
{
    VYRO_ASSERT(!m_current_state);
    m_entry_work = std::move(work);
}

void state::set_exit_work(std::function<void()> work)
{
    VYRO_ASSERT(!m_current_state);
    m_exit_work = std::move(work);
}

void state::set_entry_work(state* a_state, std::function<void()> work)
{
    VYRO_ASSERT(!m_current_state);
    VYRO_ASSERT(a_state);
    VYRO_ASSERT(_contains_state(a_state));
    a_state->m_entry_work = std::move(work);
}

void state::set_exit_work(state* a_state, std::function<void()> work)
{
    VYRO_ASSERT(!m_current_state);
    VYRO_ASSERT(a_state);
    VYRO_ASSERT(_contains_state(a_state));
    a_state->m_exit_work = std::move(work);
}

void state::set_initial_state(state* a_state)
{
    VYRO_ASSERT(!m_current_state);
    VYRO_ASSERT(_contains_state(a_state));
    m_initial_state = a_state;
}

void state::set_final_state(state* a_state)
{
    VYRO_ASSERT(!m_current_state);
    VYRO_ASSERT(_contains_state(a_state));
    m_final_state = a_state;
}

// The transition is stored in the state it leaves, while this state checks that both ends are its
// direct children; a grandchild does not pass.
void state::_add_transition_checked(state* from_state, state* to_state, std::unique_ptr<transition> a_transition)
{
    VYRO_ASSERT(!m_current_state);
    VYRO_ASSERT(from_state);
    VYRO_ASSERT(to_state);
    VYRO_ASSERT(_contains_state(from_state));
    VYRO_ASSERT(_contains_state(to_state));
    from_state->_add_transition(std::move(a_transition));
}

void state::add_transition(state* from_state, state* to_state)
{
    _add_transition_checked(from_state, to_state, std::make_unique<transition>(transition::plain, to_state));
}

void state::add_triggered_transition(state* from_state, state* to_state, const std::string& trigger)
{
    _add_transition_checked(from_state, to_state,
                            std::make_unique<transition>(transition::triggered, to_state, trigger));
}

void state::add_timed_transition(state* from_state, state* to_state, const std::chrono::milliseconds& duration)
{
    _add_transition_checked(from_state, to_state,
                            std::make_unique<transition>(transition::timed, to_state, std::string(), duration));
}

void state::add_conditional_transition(state* from_state, state* to_state, std::function<bool()> condition)
{
    _add_transition_checked(from_state, to_state,
                            std::make_unique<transition>(transition::conditional, to_state, std::string(),
                                                         std::chrono::milliseconds(0), std::move(condition)));
}

void state::start()
{
    // The mutex is recursive because entry work runs under it and may call back into this state,
    // for instance current_state().
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_initial_state) {
        VYRO_LOG_ERROR("util", "can not start a state machine without initial state!\n");
        return;
    }
    // Set before any entry work runs, so that work already sees the initial child as current. The
    // machine's own entry work comes first, then the child's; stop() leaves in the opposite order.
    m_current_state = m_initial_state;
    _enter_state();
    m_current_state->_enter_state();
}

void state::stop()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_current_state)
        m_current_state->_exit_state();
    _exit_state();
    m_current_state = nullptr;
}

void state::reset()
{
    // Triggers still queued are kept, since neither call clears them.
    stop();
    start();
}

// Acts at once on the current child, past the queue. True means a transition matched, even one
// leading back to the current child, which changes nothing.
bool state::send_trigger(const std::string& trigger)
{
    if (!m_current_state)
        return false;
    for (const auto& candidate : m_current_state->m_transitions) {
        if (candidate->has_triggered(trigger)) {
            _handle_transition(candidate.get());
            return true;
        }
    }
    return false;
}

bool state::send_event(const std::string& trigger) { return send_trigger(trigger); }

void state::post_trigger(const std::string& trigger)
{
    // The queue has its own lock, so a trigger can be posted while a step holds the mutex, from
    // another thread or from the work it runs.
    writer_lock_guard guard(m_trigger_lock);
    m_triggers.push_back(trigger);
}

bool state::step_once()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_current_state)
        return false;
    _handle_transition(_find_next_transition());
    // False once the final child is current: with B final, the step that moves from A to B already
    // returns false. Without a final child the answer is true.
    return m_current_state != m_final_state || !m_final_state;
}

void state::run()
{
    // Ends at the final child, or after stop() leaves no current one; the mutex is free between
    // steps, so another thread can call it.
    while (step_once()) {
    }
}

std::string state::name() const { return m_name; }

state* state::current_state() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_current_state;
}

std::string state::current_state_name() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_current_state ? m_current_state->name() : "<no state; nullptr>";
}

std::string state::description() const { return "(N:" + name() + " cur:" + current_state_name() + ")"; }

bool state::_contains_state(const state* a_state) const
{
    return std::any_of(m_states.begin(), m_states.end(),
                       [&](const std::unique_ptr<state>& child) { return child.get() == a_state; });
}

void state::_add_transition(std::unique_ptr<transition> a_transition)
{
    m_transitions.push_back(std::move(a_transition));
}

void state::_enter_state()
{
    // Timers start after the entry work, so its running time is not part of the duration: with 200
    // ms of work and a 500 ms timer, the transition is ready 700 ms after entry began.
    if (m_entry_work)
        m_entry_work();
    for (auto& each : m_transitions)
        each->start_timer();
}

void state::_exit_state()
{
    if (m_exit_work)
        m_exit_work();
}

transition* state::_find_next_transition()
{
    std::string trigger;
    {
        // The lock is dropped before the search, so a condition may itself post a trigger.
        writer_lock_guard guard(m_trigger_lock);
        if (!m_triggers.empty()) {
            // One trigger is used up per step, matched or not. With "a" and "b" queued and a
            // transition only for "b", the first step drops "a" and the second moves on.
            trigger = std::move(m_triggers.front());
            m_triggers.pop_front();
        }
    }
    // The first ready one wins, so a plain transition hides those added after it.
    for (const auto& candidate : m_current_state->m_transitions) {
        bool ready = false;
        switch (candidate->type()) {
        case transition::plain:
            ready = true;
            break;
        case transition::triggered:
            ready = candidate->has_triggered(trigger);
            break;
        case transition::timed:
            ready = candidate->has_expired();
            break;
        case transition::conditional:
            ready = candidate->has_condition();
            break;
        default:
            break;
        }
        if (ready)
            return candidate.get();
    }
    if (!trigger.empty())
        VYRO_LOG_DEBUG("util", "ate current trigger '%s', since there was no associated transition in state '%s'.\n",
                       trigger.c_str(), m_name.c_str());
    return nullptr;
}

void state::_handle_transition(transition* a_transition)
{
    // No ready transition arrives here as null. A move to the current child is ignored too: its
    // exit and entry work do not run and its timers are not restarted.
    if (!a_transition || !a_transition->to_state() || a_transition->to_state() == m_current_state)
        return;
    // The exit work still sees the old child as current, the entry work the new one.
    m_current_state->_exit_state();
    m_current_state = a_transition->to_state();
    m_current_state->_enter_state();
}

state_machine::state_machine() : state("state_machine") {}

}  // namespace vyro::util
