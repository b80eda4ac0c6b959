// The codec service's line for room, against a model of the server around
// it: each user's worker turns run in order (a job's own turn, then the
// turns its line posts), room comes back from outside and from jobs that
// ran, and room coming back while anything waits wakes the I/O thread,
// which gives the lines their turns. Whatever the order of those events,
// after every step each job runs or is refused once, a user's jobs end in
// their order, one at a time, and nothing waits without a wake-up that will
// come; once the events run out, every job has ended and nothing is held.
#include "room_line.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vyro::api::detail {
namespace {

struct job_spec {
    std::size_t user;
    // Room its work needs; what it holds from the start (its message);
    // more room its work asks for once it has run (0: none), waiting again.
    std::size_t need;
    std::size_t holds;
    std::size_t more;
};

struct scenario {
    const char* name;
    std::size_t users;
    std::size_t total;
    // Held by others at the start, given back one byte a step; held by
    // others for good.
    std::size_t returnable;
    std::size_t lasting;
    std::vector<job_spec> jobs;
    std::size_t depth;
};

enum class ending { none, ran, refused, failed };

struct job_state {
    job_spec spec;
    ending end = ending::none;
    bool started = false;
    bool waited_again = false;
    // Room it holds for its work, and what it holds while it waits.
    std::size_t charge = 0;
    std::size_t holds = 0;
    bool in_line = false;
};

// A task of one user's worker turns.
struct task {
    bool is_turn = false;
    int job = -1;
};

struct world {
    const scenario* s = nullptr;
    room_line<int> line;
    std::vector<job_state> jobs;
    std::vector<std::deque<task>> workers;
    // What the pool holds; of it, what stays until room comes.
    std::size_t bytes = 0;
    std::size_t staying = 0;
    std::size_t returnable = 0;
    std::size_t waiters = 0;
    bool wake_posted = false;
    // Jobs that ran and hold their room until their frame has gone.
    std::deque<int> finished;
    std::string fault;
    std::string trace;

    explicit world(const scenario& sc) : s(&sc), workers(sc.users)
    {
        returnable = sc.returnable;
        bytes = sc.returnable + sc.lasting;
        staying = sc.lasting;
        for (std::size_t i = 0; i < sc.jobs.size(); ++i) {
            jobs.push_back({sc.jobs[i]});
            jobs.back().holds = sc.jobs[i].holds;
            bytes += sc.jobs[i].holds;
            workers[sc.jobs[i].user].push_back({false, static_cast<int>(i)});
        }
    }

    // The line's view of the room, as the service's accounts give it.
    struct room_view {
        world& w;
        bool try_now(int job)
        {
            auto& j = w.jobs[job];
            if (w.bytes + j.spec.need > w.s->total)
                return false;
            w.bytes += j.spec.need;
            j.charge += j.spec.need;
            return true;
        }
        bool can_come(int job) const { return w.jobs[job].spec.need <= w.s->total && w.bytes > w.staying; }
        void entered(int job)
        {
            auto& j = w.jobs[job];
            if (j.in_line)
                w.fault += "entered twice; ";
            j.in_line = true;
            w.staying += j.holds;
            ++w.waiters;
        }
        void left(int job)
        {
            auto& j = w.jobs[job];
            if (!j.in_line)
                w.fault += "left a line it was not in; ";
            j.in_line = false;
            w.staying -= j.holds;
            --w.waiters;
        }
    };

    void room_returned(std::size_t amount)
    {
        bytes -= amount;
        if (amount != 0 && waiters != 0)
            wake_posted = true;
    }

    // The job may end now only if its user's earlier jobs have.
    void check_order(int job)
    {
        for (int k = 0; k < job; ++k)
            if (jobs[k].spec.user == jobs[job].spec.user && jobs[k].end == ending::none)
                fault += "job " + std::to_string(job) + " before job " + std::to_string(k) + "; ";
    }

    void end(int job, ending how)
    {
        auto& j = jobs[job];
        if (j.end != ending::none)
            fault += "job " + std::to_string(job) + " ended twice; ";
        check_order(job);
        j.end = how;
    }

    void follow(std::size_t user, room_line<int>::step step, bool failed_turn = false)
    {
        if (step.turn)
            workers[user].push_back({true, *step.turn});
        if (!step.job)
            return;
        const int job = *step.job;
        auto& j = jobs[job];
        using verdict = room_line<int>::step::verdict;
        if (step.what == verdict::run) {
            check_order(job);
            if (j.started && !j.waited_again)
                fault += "job " + std::to_string(job) + " ran twice; ";
            j.started = true;
            work(user, job);
        } else if (step.what == verdict::refuse) {
            // What it held and what its work had goes with it.
            end(job, failed_turn ? ending::failed : ending::refused);
            room_returned(j.holds + j.charge);
            j.holds = 0;
            j.charge = 0;
        }
    }

    // The job's work, on its worker: it asks once for more room if its spec
    // says so, holding what it has (the service's encode of a text larger
    // than its work held), or it is done.
    void work(std::size_t user, int job)
    {
        auto& j = jobs[job];
        if (j.spec.more != 0 && !j.waited_again) {
            j.waited_again = true;
            j.holds += j.charge;
            j.charge = 0;
            j.spec.need = j.spec.more;
            room_view room{*this};
            follow(user, line.wait_again(static_cast<std::uint32_t>(user), job, room));
            return;
        }
        end(job, ending::ran);
        finished.push_back(job);
    }

    // --- events ---
    bool worker(std::size_t user, bool fail)
    {
        if (workers[user].empty())
            return false;
        const task t = workers[user].front();
        if (fail && !t.is_turn)
            return false;
        workers[user].pop_front();
        room_view room{*this};
        if (!t.is_turn)
            follow(user, line.arrive(static_cast<std::uint32_t>(user), t.job, room));
        else if (fail)
            follow(user, line.fail_turn(static_cast<std::uint32_t>(user), room), true);
        else
            follow(user, line.turn(static_cast<std::uint32_t>(user), room));
        return true;
    }
    bool give_back()
    {
        if (returnable == 0)
            return false;
        --returnable;
        room_returned(1);
        return true;
    }
    bool io_wake()
    {
        if (!wake_posted)
            return false;
        wake_posted = false;
        bool waiting = false;
        for (const auto& turn : line.wake(waiting))
            workers[turn.first].push_back({true, turn.second});
        return true;
    }
    bool release()
    {
        if (finished.empty())
            return false;
        auto& j = jobs[finished.front()];
        finished.pop_front();
        room_returned(j.charge + j.holds);
        j.charge = 0;
        j.holds = 0;
        return true;
    }

    // After every step: the line's turns are the workers' posted turns, and
    // a job waits only while a wake-up will come for it.
    void check_waits()
    {
        for (std::size_t user = 0; user < workers.size(); ++user) {
            std::size_t posted = 0;
            for (const auto& t : workers[user])
                posted += t.is_turn ? 1 : 0;
            const auto u = static_cast<std::uint32_t>(user);
            if (posted != line.turns_posted(u))
                fault += "turns posted " + std::to_string(posted) + " but counted " +
                         std::to_string(line.turns_posted(u)) + "; ";
            if (posted > 1)
                fault += "two turns posted for one line; ";
            const auto waiting = line.waiting(u);
            for (const int job : waiting)
                if (!jobs[job].in_line)
                    fault += "a job in the line not counted as waiting; ";
            if (waiting.empty() || posted != 0 || wake_posted)
                continue;
            const auto& front = jobs[waiting.front()];
            if (bytes + front.spec.need <= s->total)
                fault += "job " + std::to_string(waiting.front()) + " waits with room there and no turn; ";
            else if (bytes <= staying)
                fault += "job " + std::to_string(waiting.front()) + " waits for room that cannot come; ";
        }
    }

    static constexpr std::size_t fixed_kinds = 3;
    std::size_t kinds() const { return fixed_kinds + 2 * workers.size(); }
    // Event `e`: give back, wake, release, then each user's next turn, then
    // each user's posted turn failing before it runs.
    bool apply(std::size_t e)
    {
        bool done = false;
        if (e == 0)
            done = give_back();
        else if (e == 1)
            done = io_wake();
        else if (e == 2)
            done = release();
        else if (e < fixed_kinds + workers.size())
            done = worker(e - fixed_kinds, false);
        else
            done = worker(e - fixed_kinds - workers.size(), true);
        if (done)
            trace += name_of(e) + " ";
        return done;
    }

    // "back" (room given back from outside), "wake", "release" (a job's
    // frame has gone), "A" (user A's worker turn), "A!" (A's posted turn
    // failing before it runs).
    std::string name_of(std::size_t e) const
    {
        static const char* const fixed[] = {"back", "wake", "release"};
        if (e < fixed_kinds)
            return fixed[e];
        const std::size_t user = (e - fixed_kinds) % workers.size();
        return std::string(1, static_cast<char>('A' + user)) + (e >= fixed_kinds + workers.size() ? "!" : "");
    }

    // Runs what is left, no turn failing, until nothing is.
    void settle()
    {
        for (bool any = true; any;) {
            any = false;
            for (std::size_t e = 0; e < fixed_kinds + workers.size(); ++e)
                if (apply(e)) {
                    any = true;
                    check_waits();
                }
        }
    }
};

struct sweep {
    std::size_t leaves = 0;
    std::size_t failures = 0;
    std::string first_failure;

    void fail(const world& w, const std::string& what)
    {
        if (failures++ == 0)
            first_failure = what + " after events " + w.trace + ": " + w.fault;
    }

    void run(const world& w, std::size_t depth)
    {
        bool any = false;
        if (depth != 0) {
            for (std::size_t e = 0; e < w.kinds(); ++e) {
                world next = w;
                if (!next.apply(e))
                    continue;
                any = true;
                next.check_waits();
                if (!next.fault.empty()) {
                    fail(next, "step");
                    continue;
                }
                run(next, depth - 1);
            }
        }
        if (any)
            return;
        ++leaves;
        world last = w;
        last.settle();
        for (std::size_t i = 0; i < last.jobs.size(); ++i)
            if (last.jobs[i].end == ending::none)
                last.fault += "job " + std::to_string(i) + " never ended; ";
        if (last.waiters != 0 || last.staying != last.s->lasting || last.bytes != last.s->lasting)
            last.fault +=
                "left held: " + std::to_string(last.bytes) + " bytes, " + std::to_string(last.waiters) + " waiting; ";
        if (!last.fault.empty())
            fail(last, "end");
    }
};

// Each: users (A, B, C), the total, what others hold that comes back and
// what they hold for good, the jobs as {user, need, holds, more} in the
// order their users posted them, and the depth of the sweep. The total is
// small so that the jobs meet it.
const scenario scenarios[] = {
    {"two users, the second's job larger than the total and refused",
     2,
     4,
     3,
     0,
     {{0, 2, 0, 0}, {0, 1, 0, 2}, {0, 1, 0, 0}, {1, 5, 0, 0}, {1, 2, 1, 0}},
     9},
    {"three users waiting behind others' room, one job waiting again",
     3,
     4,
     2,
     1,
     {{0, 2, 0, 0}, {0, 1, 0, 1}, {1, 3, 0, 0}, {2, 1, 1, 0}},
     8},
    {"all held stays: what waits is refused once its holdings stay too",
     2,
     4,
     0,
     2,
     {{0, 3, 0, 0}, {1, 1, 1, 2}, {1, 1, 0, 0}},
     10},
};

TEST(room_line, every_order_of_arrivals_returns_wakes_and_turns)
{
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        sweep sw;
        sw.run(world(s), s.depth);
        EXPECT_EQ(0u, sw.failures) << sw.first_failure;
        EXPECT_GT(sw.leaves, 10u);
    }
}

}  // namespace
}  // namespace vyro::api::detail
