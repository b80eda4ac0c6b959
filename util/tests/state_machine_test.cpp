/*
 * Drives a state machine through its public calls and compares the work it runs, its current state
 * and its log with what is expected. The fixture builds a machine with two children whose entry
 * and exit work append to one trace, so the order of the work can be read as a list of strings.
 * Tests add their transitions before start(), then move the machine by sending a trigger directly,
 * by stepping, or by posting triggers that later steps consume. Some tests involve further
 * threads, and the last one makes wrong building calls in child processes that must die on an
 * assertion.
 */
#include "vyro/util/state_machine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using vyro::util::state;
using vyro::util::state_machine;

// A machine with children A (initial) and B whose work is written to `trace`.
class state_machine_test : public ::testing::Test {
protected:
    // States and the machine's own work have to be in place before start(), because adding them to
    // a started machine is an assertion. Starting also needs the initial state set here.
    void SetUp() override
    {
        m_a = m_machine.add_state("A", note("enter A"), note("exit A"));
        m_b = m_machine.add_state("B", note("enter B"), note("exit B"));
        m_machine.set_entry_work(note("enter machine"));
        m_machine.set_exit_work(note("exit machine"));
        m_machine.set_initial_state(m_a);
    }

    // The text is captured by value because the argument may be a temporary that is gone when the
    // work runs. The closure also holds `this`, so it must not be run after the fixture is gone.
    std::function<void()> note(const std::string& what)
    {
        return [this, what] { m_trace.push_back(what); };
    }

    state_machine m_machine;
    state* m_a = nullptr;
    state* m_b = nullptr;
    std::vector<std::string> m_trace;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

using trace_t = std::vector<std::string>;

TEST_F(state_machine_test, a_trigger_moves_the_machine_once)
{
    m_machine.add_triggered_transition(m_a, m_b, "go");
    EXPECT_EQ("(N:state_machine cur:<no state; nullptr>)", m_machine.description());
    m_machine.start();
    // The machine's own entry work runs before that of its initial child.
    EXPECT_EQ((trace_t{"enter machine", "enter A"}), m_trace);
    EXPECT_EQ("(N:state_machine cur:A)", m_machine.description());

    m_trace.clear();
    EXPECT_TRUE(m_machine.send_trigger("go"));
    // A move between children leaves the machine's own entry and exit work out.
    EXPECT_EQ((trace_t{"exit A", "enter B"}), m_trace);
    EXPECT_EQ("B", m_machine.current_state_name());
    EXPECT_EQ(m_b, m_machine.current_state());
    // The transition for "go" starts at A. The machine is on B now, so nothing matches and the
    // call returns false.
    EXPECT_FALSE(m_machine.send_event("go"));
}

TEST_F(state_machine_test, triggers_match_exactly_and_never_when_empty)
{
    // A transition with an empty trigger can be added, but sending "" below does not fire it.
    m_machine.add_triggered_transition(m_a, m_b, "");
    m_machine.add_triggered_transition(m_a, m_b, "Go");
    EXPECT_FALSE(m_machine.send_trigger("Go")) << "fired on a stopped machine";
    m_machine.start();
    // Near misses: empty, wrong case, a trailing space and a mere prefix. The machine stays on A,
    // so the last line can show that the exact text fires from the same state.
    for (const char* trigger : {"", "go", "Go ", "G"}) {
        SCOPED_TRACE(trigger);
        EXPECT_FALSE(m_machine.send_trigger(trigger));
    }
    EXPECT_EQ("A", m_machine.current_state_name());
    EXPECT_TRUE(m_machine.send_trigger("Go"));
}

TEST_F(state_machine_test, the_first_matching_transition_added_fires)
{
    state* c = m_machine.add_state("C");
    // C was added after B as a state, but its transition is added first. Reaching C therefore
    // shows that the order of the transitions decides, not that of the states.
    m_machine.add_triggered_transition(m_a, c, "go");
    m_machine.add_triggered_transition(m_a, m_b, "go");
    m_machine.start();
    EXPECT_TRUE(m_machine.send_trigger("go"));
    EXPECT_EQ("C", m_machine.current_state_name());
}

TEST_F(state_machine_test, a_transition_to_the_current_state_runs_no_work)
{
    m_machine.add_triggered_transition(m_a, m_a, "stay");
    m_machine.start();
    m_trace.clear();
    // The trigger counts as handled and the call returns true, although neither "exit A" nor
    // "enter A" is run.
    EXPECT_TRUE(m_machine.send_trigger("stay"));
    EXPECT_TRUE(m_trace.empty());
}

TEST_F(state_machine_test, start_without_initial_state_logs_and_stays_stopped)
{
    // A separate machine is used because the fixture's own already has an initial state.
    state_machine bare;
    bare.add_state("lonely");
    bare.start();
    EXPECT_EQ(nullptr, bare.current_state());
    ASSERT_EQ(1u, m_log.entries().size());
    EXPECT_EQ(vyro::kit::log_error, m_log.entries()[0].level);
    EXPECT_EQ("util", m_log.entries()[0].subsystem);
    EXPECT_EQ("can not start a state machine without initial state!\n", m_log.entries()[0].message);
    // With no current state there is nothing to step, which is reported as false.
    EXPECT_FALSE(bare.step_once());
}

TEST_F(state_machine_test, stop_leaves_the_child_before_the_machine_and_start_again_reenters)
{
    m_machine.add_triggered_transition(m_a, m_b, "go");
    m_machine.start();
    m_machine.send_trigger("go");
    m_trace.clear();
    m_machine.stop();
    EXPECT_EQ((trace_t{"exit B", "exit machine"}), m_trace);
    EXPECT_EQ("<no state; nullptr>", m_machine.current_state_name());

    m_trace.clear();
    // On a stopped machine reset() still runs the machine's exit work, but no child's, since no
    // child is current. After that it enters as start() does.
    m_machine.reset();
    EXPECT_EQ((trace_t{"exit machine", "enter machine", "enter A"}), m_trace);

    // Moves to B first, so that the return to A can be seen and a missing "exit B" means
    // something.
    m_machine.send_trigger("go");
    m_trace.clear();
    m_machine.start();  // already started: no exit work, back on A
    EXPECT_EQ((trace_t{"enter machine", "enter A"}), m_trace);
    EXPECT_EQ("A", m_machine.current_state_name());
}

TEST_F(state_machine_test, each_step_consumes_one_posted_trigger)
{
    // The message about an unused trigger is logged at debug level, so that level has to be on.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_debug);
    m_machine.add_triggered_transition(m_a, m_b, "go");
    m_machine.start();
    // Posting only queues a trigger; the machine moves when a step takes it from the queue.
    m_machine.post_trigger("go");
    m_machine.post_trigger("other");
    EXPECT_EQ("A", m_machine.current_state_name()) << "posting moved the machine";
    EXPECT_TRUE(m_machine.step_once());
    EXPECT_EQ("B", m_machine.current_state_name());
    // The log is still empty, which shows that the first step left "other" in the queue.
    EXPECT_TRUE(m_log.entries().empty());
    // The step returns true although no transition fired: the result tells that the machine is
    // still running, not that it moved.
    EXPECT_TRUE(m_machine.step_once());
    ASSERT_EQ(1u, m_log.entries().size());
    EXPECT_EQ(vyro::kit::log_debug, m_log.entries()[0].level);
    EXPECT_EQ("ate current trigger 'other', since there was no associated transition in state 'state_machine'.\n",
              m_log.entries()[0].message);
}

TEST_F(state_machine_test, a_plain_transition_listed_first_swallows_a_posted_trigger)
{
    state* c = m_machine.add_state("C");
    // A plain transition needs no trigger and stands before the one to C, so the first step takes
    // it and uses up "go" on the way.
    m_machine.add_transition(m_a, m_b);
    m_machine.add_triggered_transition(m_a, c, "go");
    // This one exposes a trigger that was kept: if "go" were still there, the second step would go
    // from B to C.
    m_machine.add_triggered_transition(m_b, c, "go");
    m_machine.start();
    m_machine.post_trigger("go");
    m_machine.step_once();
    EXPECT_EQ("B", m_machine.current_state_name());
    m_machine.step_once();  // the trigger is gone
    EXPECT_EQ("B", m_machine.current_state_name());
}

TEST_F(state_machine_test, a_timed_transition_fires_on_the_first_step_after_its_time_and_rearms)
{
    // Long enough that the step right after re-entering A comes before it on
    // a loaded machine (the assertion below says so if it ever did not).
    constexpr auto time = 300ms;
    m_machine.add_timed_transition(m_a, m_b, time);
    m_machine.add_triggered_transition(m_b, m_a, "back");
    // A loaded machine may delay a step past the time: only a change seen
    // less than the time after the state was entered (at the latest when
    // start() was called) is early.
    const auto before_start = std::chrono::steady_clock::now();
    // Entering A falls between the two clock readings around this call. Time counted from
    // before_start is thus at least the time spent in A, and a check against it can not wrongly
    // report an early change.
    m_machine.start();
    const auto entered = std::chrono::steady_clock::now();
    // Steps for 4/5 of the time, 240 of the 300 ms, while the machine should stay on A. Leaving A
    // is accepted here only when the full time has passed since before_start.
    while (std::chrono::steady_clock::now() - entered < time * 4 / 5) {
        m_machine.step_once();
        if (m_machine.current_state_name() != "A") {
            ASSERT_GE(std::chrono::steady_clock::now() - before_start, time) << "fired early";
            break;
        }
        std::this_thread::sleep_for(5ms);  // steps spread over the wait
    }
    // The limit of 10 s turns a timer that does not fire into a failed check below instead of an
    // endless loop.
    while (m_machine.current_state_name() == "A" && std::chrono::steady_clock::now() - entered < 10s)
        m_machine.step_once();
    EXPECT_GE(std::chrono::steady_clock::now() - before_start, time);
    EXPECT_EQ("B", m_machine.current_state_name());

    // Re-entering A re-arms its timer: a step right after it stays in A.
    m_machine.send_trigger("back");
    const auto reentered = std::chrono::steady_clock::now();
    m_machine.step_once();
    // The state is read before the clock is checked. If this thread was held for 300 ms or longer,
    // the next line reports that and does not blame the timer.
    const std::string state = m_machine.current_state_name();
    ASSERT_LT(std::chrono::steady_clock::now() - reentered, time) << "this thread was held past the timer";
    EXPECT_EQ("A", state) << "re-entering A did not re-arm its timer";
}

TEST_F(state_machine_test, conditions_are_asked_at_each_step)
{
    bool open = false;
    int asked = 0;
    // Captured by reference, so the condition sees `open` change later and the test can count how
    // often it is asked.
    m_machine.add_conditional_transition(m_a, m_b, [&] {
        ++asked;
        return open;
    });
    m_machine.add_conditional_transition(m_b, m_a, {});  // an empty condition never holds
    m_machine.start();
    m_machine.step_once();
    m_machine.step_once();
    // Two steps give two questions, so start() did not ask the condition itself.
    EXPECT_EQ(2, asked);
    EXPECT_EQ("A", m_machine.current_state_name());
    open = true;
    m_machine.step_once();
    EXPECT_EQ("B", m_machine.current_state_name());
    m_machine.step_once();
    EXPECT_EQ("B", m_machine.current_state_name());
}

TEST_F(state_machine_test, run_returns_once_the_final_state_is_current)
{
    state* done = m_machine.add_state("done");
    // Plain transitions fire on a step without any trigger, so run() gets from A over B to the
    // final state by itself.
    m_machine.add_transition(m_a, m_b);
    m_machine.add_transition(m_b, done);
    m_machine.set_final_state(done);
    m_machine.start();
    m_machine.run();
    EXPECT_EQ("done", m_machine.current_state_name());
    // On the final state a step returns false although a state is still current, unlike after
    // stop().
    EXPECT_FALSE(m_machine.step_once());
    m_machine.run();  // returns at once
    EXPECT_EQ("done", m_machine.current_state_name());
}

TEST_F(state_machine_test, run_returns_when_another_thread_stops_the_machine)
{
    // No transition was added and no final state set, so stop() is what ends run() here.
    m_machine.start();
    std::thread stopper([&] {
        // The pause gives run() time to get going before the machine is stopped under it.
        std::this_thread::sleep_for(20ms);
        m_machine.stop();
    });
    m_machine.run();
    stopper.join();
    EXPECT_EQ(nullptr, m_machine.current_state());
}

TEST_F(state_machine_test, triggers_posted_from_many_threads_are_all_consumed_in_order)
{
    state_machine counter;
    state* s0 = counter.add_state("0");
    state* s1 = counter.add_state("1");
    counter.add_triggered_transition(s0, s1, "flip");
    counter.add_triggered_transition(s1, s0, "flip");
    counter.set_initial_state(s0);
    counter.start();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            // Four threads post 25 triggers each, 100 in total. All have the same text, so it does
            // not matter how the threads interleave.
            for (int i = 0; i < 25; ++i)
                counter.post_trigger("flip");
        });
    for (auto& t : posters)
        t.join();
    // One step consumes one trigger, so 100 steps empty the queue. An even number of flips ends on
    // "0" again, while a single lost trigger would leave 99 flips and end on "1".
    for (int i = 0; i < 100; ++i)
        counter.step_once();
    EXPECT_EQ("0", counter.current_state_name());  // 100 flips
    // One step more than there are triggers: a leftover would flip the machine to "1".
    counter.step_once();
    EXPECT_EQ("0", counter.current_state_name()) << "a trigger was consumed twice or left over";
}

TEST_F(state_machine_test, exceptions_from_work_reach_the_caller_and_free_the_lock)
{
    state* c = m_machine.add_state("C", [] { throw std::runtime_error("entry failed"); });
    m_machine.add_transition(m_a, c);
    m_machine.start();
    // The machine is already on C when its entry work throws and it stays there, as the next line
    // shows.
    EXPECT_THROW(m_machine.step_once(), std::runtime_error);
    // Asked from another thread on purpose, since a lock still held by this thread would block
    // that one, while this thread might pass a recursive lock.
    std::thread([&] { EXPECT_EQ("C", m_machine.current_state_name()); }).join();
}

TEST(state_machine_death, building_wrongly_is_an_assertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The functions get a started machine, its state `a`, and `f`, which belongs to another
    // machine. The text is the asserted expression written as a regular expression.
    struct row {
        const char* name;
        std::function<void(state_machine&, state*, state*)> act;
        const char* text;
    };
    const row rows[] = {
        {"add_state while started", [](state_machine& m, state*, state*) { m.add_state("x"); }, "!m_current_state"},
        {"own work while started", [](state_machine& m, state*, state*) { m.set_entry_work([] {}); },
         "!m_current_state"},
        {"null child work",
         [](state_machine&, state*, state*) {
             // The machine passed in is already started, so rows about wrong arguments build a
             // fresh one, which keeps the check for a started machine out of the way.
             state_machine o;
             o.set_exit_work(nullptr, [] {});
         },
         "a_state"},
        {"foreign child work",
         [](state_machine&, state*, state* f) {
             state_machine o;
             o.set_entry_work(f, [] {});
         },
         "_contains_state\\(a_state\\)"},
        {"foreign initial",
         [](state_machine&, state*, state* f) {
             state_machine o;
             o.set_initial_state(f);
         },
         "_contains_state\\(a_state\\)"},
        {"null source",
         [](state_machine&, state* a, state*) {
             state_machine o;
             o.add_transition(nullptr, a);
         },
         "from_state"},
        {"null target",
         [](state_machine&, state* a, state*) {
             state_machine o;
             o.add_timed_transition(a, nullptr, 1ms);
         },
         "to_state"},
        {"foreign source",
         [](state_machine&, state* a, state*) {
             // The target is a state of this machine, so only the source is foreign and the
             // assertion has to name from_state. The next row turns this round.
             state_machine o;
             state* x = o.add_state("x");
             o.add_triggered_transition(a, x, "t");
         },
         "_contains_state\\(from_state\\)"},
        {"foreign target",
         [](state_machine&, state* a, state*) {
             state_machine o;
             state* x = o.add_state("x");
             o.add_conditional_transition(x, a, {});
         },
         "_contains_state\\(to_state\\)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The machines are built inside the statement, so they exist in the child process. The
        // prefix and the closing comma pin the whole expression: a row expecting "a_state" is not
        // satisfied by a failure of "_contains_state(a_state)".
        EXPECT_DEATH(
            {
                state_machine machine;
                state* a = machine.add_state("a");
                machine.set_initial_state(a);
                state_machine foreign;
                state* f = foreign.add_state("f");
                machine.start();
                r.act(machine, a, f);
            },
            std::string("Assertion failed: ") + r.text + ",");
    }
}

}  // namespace
