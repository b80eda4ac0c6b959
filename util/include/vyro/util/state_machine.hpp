#pragma once
// Hierarchical state machine.
//
// A `state` is named, has entry and exit work, and may hold child states,
// one of which is current while it is started: a state with children is a
// machine. Build it while stopped (add_state hands back the child's pointer,
// used to name it in later building calls), then start() it on its initial
// child and move it by
//   - send_trigger: fires the first triggered transition of the current child
//     whose trigger matches byte for byte (never an empty trigger), at once;
//   - post_trigger + step_once / run: a posted trigger is consumed by the
//     next step, which fires the first ready transition of the current child
//     in the order they were added (plain: always; triggered: on that
//     trigger; timed: once its time since the child was entered has passed;
//     conditional: when its condition answers true). A consumed trigger is
//     gone even when another kind of transition fired.
// A transition to the current child runs no exit or entry work. Entering a
// child does not start its own children.
//
// Threads: start, stop, step_once (so run, once per step), current_state and
// current_state_name serialise on a recursive mutex, and the work they run
// holds it (so work may call them again). send_trigger takes no lock: the
// caller serialises it with the others. post_trigger may come from any
// thread; triggers are consumed on the stepping thread in posting order.
//
// Errors: building wrongly is an assertion ("!m_current_state", "a_state",
// "from_state", "to_state", "_contains_state(...)"). start() without an
// initial child logs and stays stopped. Exceptions from work and conditions
// reach the caller of the operation that ran them.
//
// Ownership: a state owns the children and transitions it created.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyro/kit/spin_rw_lock.hpp"

namespace vyro::util {

class state;

class transition {
public:
    enum type_t : int { plain = 0, triggered = 1, timed = 2, conditional = 3 };

    transition(type_t type, state* to_state, std::string trigger = {},
               std::chrono::milliseconds duration = std::chrono::milliseconds(0), std::function<bool()> condition = {});

    int type() const { return m_type; }
    state* to_state() const { return m_to_state; }

    // A triggered transition whose trigger equals a non-empty `trigger`.
    bool has_triggered(const std::string& trigger) const;
    // A timed transition whose time has come.
    bool has_expired() const;
    // A conditional transition whose condition exists and answers true.
    bool has_condition() const;
    // Arms a timed transition: due its duration from now.
    void start_timer();

private:
    int m_type;
    state* m_to_state;
    std::string m_trigger;
    std::chrono::milliseconds m_duration;
    std::chrono::steady_clock::time_point m_expiry;
    std::function<bool()> m_condition;
};

class state {
public:
    explicit state(const std::string& name, std::function<void()> entry_work = {},
                   std::function<void()> exit_work = {});
    ~state();
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    // Building (only while stopped).
    state* add_state(const std::string& name, std::function<void()> entry_work = {},
                     std::function<void()> exit_work = {});
    void set_entry_work(std::function<void()> work);
    void set_exit_work(std::function<void()> work);
    void set_entry_work(state* a_state, std::function<void()> work);
    void set_exit_work(state* a_state, std::function<void()> work);
    void set_initial_state(state* a_state);
    void set_final_state(state* a_state);
    void add_transition(state* from_state, state* to_state);
    void add_triggered_transition(state* from_state, state* to_state, const std::string& trigger);
    void add_timed_transition(state* from_state, state* to_state, const std::chrono::milliseconds& duration);
    void add_conditional_transition(state* from_state, state* to_state, std::function<bool()> condition);

    // Running.
    // Enters this state, then the initial child. On a started machine it runs
    // the entry work again and goes back to the initial child without exit work.
    void start();
    // Leaves the current child, then this state (also when not started).
    void stop();
    void reset();
    bool send_trigger(const std::string& trigger);
    bool send_event(const std::string& trigger);
    void post_trigger(const std::string& trigger);
    // False when stopped or once the final child is current.
    bool step_once();
    // Steps without pause until step_once answers false.
    void run();

    // Queries.
    std::string name() const;
    state* current_state() const;
    // "<no state; nullptr>" when stopped.
    std::string current_state_name() const;
    // "(N:<name> cur:<current_state_name>)"
    std::string description() const;

private:
    bool _contains_state(const state* a_state) const;
    void _add_transition(std::unique_ptr<transition> a_transition);
    void _add_transition_checked(state* from_state, state* to_state, std::unique_ptr<transition> a_transition);
    void _enter_state();
    void _exit_state();
    transition* _find_next_transition();
    void _handle_transition(transition* a_transition);

    std::string m_name;
    std::function<void()> m_entry_work;
    std::function<void()> m_exit_work;
    state* m_initial_state = nullptr;
    state* m_final_state = nullptr;
    mutable std::recursive_mutex m_mutex;
    state* m_current_state = nullptr;
    std::vector<std::unique_ptr<state>> m_states;
    vyro::kit::spin_rw_lock m_trigger_lock;
    std::deque<std::string> m_triggers;
    std::vector<std::unique_ptr<transition>> m_transitions;
};

// The root of a machine: a state named "state_machine" without work.
class state_machine : public state {
public:
    state_machine();
};

}  // namespace vyro::util
