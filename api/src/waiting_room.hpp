#pragma once
// Requests that wait for their user's room, and connections held until room
// comes back: the rules, free of threads, clocks and accounts.
//
// Thread: the caller's, one call at a time (the server's I/O thread through
// room_holds.hpp; the tests' model of every order of events). The time is
// passed in, and what the rules read of a user comes from the environment
// as values (room_facts).
//
// What waits, and what wakes it:
// - A connection's parked requests, oldest first. Each goes on into the
//   router or is refused, exactly once and in order; the first that cannot
//   go waits while room can come for it and some came back within
//   `room_timeout`, and is refused otherwise. A connection that closes
//   drops what it parked (forget).
// - A connection whose read gate holds it for room (`parked`, `owed`,
//   `share`, `frame_room`) is watched until those reasons have gone. While
//   any is watched the looker counts itself as a waiter of the room waker
//   (room coming back, on any thread, posts a look) and keeps its timer
//   armed: a backstop for what no return of room tells, or the moment the
//   first parked request is to be refused, whichever is sooner. The first
//   connection to wait has the looker look once more at once: room that
//   came back after the look that held it, before the looker counted
//   itself, woke nobody. No later message of another connection is needed
//   to wake a waiting one.
//
// The environment `Env` (the server, or a test's model) provides:
//   using connection; using request;   what a connection is; what a parked
//                                      request keeps (message and charge)
//   read_gate& gate(connection&);
//   room_facts facts(connection&, const request*);  of the connection's
//                                      user, now (total_room_can_come: for
//                                      the request's cost, when one is
//                                      named)
//   std::size_t owed_answers(const std::shared_ptr<connection>&);
//                                      requests forwarded to it that wait
//                                      for its answer
//   bool take_on_arrival(const std::shared_ptr<connection>&, request&);
//   bool hold_waiting(connection&, request&, bool& paid);
//   bool take(const std::shared_ptr<connection>&, request&, bool paid);
//   bool hold_again(connection&, request&, bool paid);
//   void refuse(const std::shared_ptr<connection>&, request&);
//   bool charge_waiting_frame(const std::shared_ptr<connection>&);
//   bool stopping();
//   void count_waiter(bool counted); void wake(); void take_wake();
//   bool wake_room_jobs();             whether codec jobs wait for room
//   void arm(time_point); void disarm();
//   struct quiet;                      held while one connection is looked
//                                      at: what its tries give back is no
//                                      room coming back

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "read_gate.hpp"

namespace vyro::api::detail {

// What the rules read of a waiting request's user (user_shares.hpp).
struct room_facts {
    // Whether the connection has a user at all: without one nothing waits.
    bool accounted = true;
    // Holds its whole share of bytes (user_account::full).
    bool full = false;
    // Something it holds comes back without its clients sending more
    // (user_account::refills).
    bool refills = false;
    // Has as many requests waiting for answers as it may.
    bool pending_full = false;
    // Room can come at the server's total for the request's cost
    // (user_account::total_room_can_come, the rule's one place).
    bool total_room_can_come = true;
    // How often room came back to this user, and to anybody while someone
    // waited (room_waker::returns).
    std::uint64_t own_returns = 0;
    std::uint64_t any_returns = 0;
};

// Whether room can come for a parked request. One charged as it arrived
// (`paid`) goes past its user's share once it goes (as it would have had
// nothing waited before it): unless its user has all the waiting requests
// it may, it waits only for the server's total. Any other waits for its
// user's own room: what its user holds must come back by itself.
inline bool room_can_come(const room_facts& facts, bool paid)
{
    if (!facts.accounted)
        return true;
    if (!paid || facts.pending_full)
        return facts.refills;
    return facts.total_room_can_come;
}

// What tells that room came back for a parked request: its user's returns,
// and for one that waits for the total, anybody's.
inline std::uint64_t returns_seen(const room_facts& facts, bool paid)
{
    return facts.own_returns + (paid ? facts.any_returns : 0);
}

template <class Env>
class waiting_room {
public:
    using connection = typename Env::connection;
    using request = typename Env::request;
    using state_ptr = std::shared_ptr<connection>;
    using time_point = std::chrono::steady_clock::time_point;
    using reason = read_gate::reason;

    struct parked_request {
        request item;
        // Since when no room came back for it, and the returns seen then.
        time_point since{};
        std::uint64_t returns = 0;
        // Charged as it arrived: it waits only for the server's total (or a
        // waiting request's place).
        bool paid = false;
    };

    waiting_room(Env& env, std::chrono::milliseconds room_timeout) : m_env(env), m_room_timeout(room_timeout) {}
    waiting_room(const waiting_room&) = delete;
    waiting_room& operator=(const waiting_room&) = delete;

    // How long a watched connection may go unlooked at, whatever wakes it:
    // what the wakes do not tell (a request forwarded to a connection held
    // for its user's waiting requests, a parked request refused) is looked
    // at this often at most. A fraction of the room time-out, which bounds
    // what waits.
    std::chrono::milliseconds backstop() const { return std::max(m_room_timeout / 4, std::chrono::milliseconds(10)); }

    bool parks(const state_ptr& state) const { return m_parked.count(state) != 0; }
    std::size_t parked_count(const state_ptr& state) const
    {
        const auto found = m_parked.find(state);
        return found == m_parked.end() ? 0 : found->second.size();
    }
    const parked_request* first_parked(const state_ptr& state) const
    {
        const auto found = m_parked.find(state);
        return found == m_parked.end() ? nullptr : &found->second.front();
    }

    // A request of the connection that could not go on now (or that must
    // wait behind its parked ones). Waiting is for room that comes back by
    // itself: room may have come since the caller looked, so with none
    // parked and nothing else coming it is tried once more. Refused when its
    // wait's charge cannot be held or no room can come for it; else parked.
    void park(const state_ptr& state, request item, time_point now)
    {
        const bool first = !parks(state);
        if (first) {
            const auto facts = m_env.facts(*state, &item);
            if (facts.accounted && !facts.refills && m_env.take_on_arrival(state, item))
                return;
        }
        bool paid = false;
        const bool held = m_env.hold_waiting(*state, item, paid);
        const auto facts = m_env.facts(*state, &item);
        if (!held || !room_can_come(facts, paid)) {
            m_env.refuse(state, item);
            return;
        }
        m_parked[state].push_back({std::move(item), now, returns_seen(facts, paid), paid});
    }

    // Sends the connection's parked requests on, in order, while they go;
    // refuses the first that cannot once no room is coming for it or none
    // came back for the time-out, and goes on after it.
    void hand_on(const state_ptr& state, time_point now)
    {
        auto found = m_parked.find(state);
        if (found == m_parked.end())
            return;
        auto& line = found->second;
        while (!line.empty()) {
            auto& first = line.front();
            if (!m_env.take(state, first.item, first.paid)) {
                const bool held = m_env.hold_again(*state, first.item, first.paid);
                const auto facts = m_env.facts(*state, &first.item);
                if (const auto returns = returns_seen(facts, first.paid); returns != first.returns) {
                    first.returns = returns;
                    first.since = now;
                }
                if (held && room_can_come(facts, first.paid) && now - first.since < m_room_timeout)
                    return;
                // No room is coming, or none came back for a while (what
                // holds it may be the user's own clients that do not read),
                // or the total is spent: refused, so that the connection is
                // read on.
                m_env.refuse(state, first.item);
            }
            line.pop_front();
        }
        m_parked.erase(found);
    }

    // After a message of the connection was handled: held while requests
    // it sent wait, while its message let in past the share (`owed`) has
    // room coming, or while its user holds its share (held_for_share).
    void hold_after_message(const state_ptr& state, bool owed)
    {
        const auto facts = m_env.facts(*state, nullptr);
        if (!facts.accounted)
            return;
        if (parks(state))
            hold(state, reason::parked);
        if (owed && facts.refills)
            hold(state, reason::owed);
        if (held_for_share(state))
            hold(state, reason::share);
    }

    // Holds the connection for `why`, watched until its room reasons go.
    void hold(const state_ptr& state, reason why)
    {
        const bool watched = waits_for_room(*state);
        m_env.gate(*state).hold(why);
        if (watched)
            return;
        m_waiting.push_back(state);
        if (m_counted)
            return;
        m_counted = true;
        m_env.count_waiter(true);
        m_env.wake();
    }

    // Whether the connection's user holds what keeps it unread: its whole
    // share while room is coming back (a user whose share is held by what
    // stays, its routes and subscriptions, is read on: what it sends is
    // refused or ignored, a message at a time per connection, rather than
    // waited on for ever); or its share of waiting requests, every further
    // one of which would be refused, unless the connection owes answers,
    // which are what gives waiting requests back.
    bool held_for_share(const state_ptr& state)
    {
        const auto facts = m_env.facts(*state, nullptr);
        if (!facts.accounted)
            return false;
        if (facts.full && facts.refills)
            return true;
        if (!facts.pending_full)
            return false;
        return m_env.owed_answers(state) == 0;
    }

    bool waits_for_room(connection& state)
    {
        const auto& gate = m_env.gate(state);
        return gate.holds(reason::parked) || gate.holds(reason::owed) || gate.holds(reason::share) ||
               gate.holds(reason::frame_room);
    }

    // A look at every watched connection (room came back, a connection
    // began to wait, or the timer): charges waiting frames, hands parked
    // requests on, releases the reasons that went; then counts the looker
    // out once none waits, and arms the timer while any does or codec jobs
    // wait for room.
    void look(time_point now)
    {
        if (m_env.stopping())
            return;
        // Room that comes back from here on wakes it again.
        m_env.take_wake();
        ++m_looks;
        auto watched = std::move(m_waiting);
        m_waiting.clear();
        std::vector<std::weak_ptr<connection>> still;
        auto next_look = now + backstop();
        for (auto& weak : watched) {
            const typename Env::quiet own_tries;
            auto state = weak.lock();
            if (!state) {
                m_parked.erase(weak);
                continue;
            }
            if (m_env.gate(*state).holds(reason::refused))
                continue;
            auto& gate = m_env.gate(*state);
            // A frame still waiting keeps the connection unread, but its
            // parked requests are handed on or refused on time all the same.
            if (gate.holds(reason::frame_room))
                m_env.charge_waiting_frame(state);
            hand_on(state, now);
            if (const auto* first = first_parked(state))
                next_look = std::min(next_look, first->since + m_room_timeout);
            else
                gate.release(reason::parked);
            if (!held_for_share(state)) {
                gate.release(reason::owed);
                gate.release(reason::share);
            }
            if (waits_for_room(*state))
                still.push_back(state);
        }
        // Held while this ran (a gate's release reads on at once).
        for (auto& weak : m_waiting)
            still.push_back(std::move(weak));
        m_waiting = std::move(still);
        if (m_counted && m_waiting.empty()) {
            m_counted = false;
            m_env.count_waiter(false);
        }
        if (!m_env.wake_room_jobs() && m_waiting.empty()) {
            m_env.disarm();
            return;
        }
        m_env.arm(next_look);
    }

    // The connection closed: what it parked goes, unanswered.
    void forget(const state_ptr& state) { m_parked.erase(state); }

    // Looks taken so far; whether the looker counts as a waiter; the
    // connections watched (some perhaps gone).
    std::uint64_t looks() const { return m_looks; }
    bool counted() const { return m_counted; }
    bool watches(const state_ptr& state) const
    {
        return std::any_of(m_waiting.begin(), m_waiting.end(),
                           [&](const std::weak_ptr<connection>& weak) { return weak.lock() == state; });
    }

private:
    Env& m_env;
    const std::chrono::milliseconds m_room_timeout;
    std::map<std::weak_ptr<connection>, std::deque<parked_request>, std::owner_less<std::weak_ptr<connection>>>
        m_parked;
    std::vector<std::weak_ptr<connection>> m_waiting;
    bool m_counted = false;
    std::uint64_t m_looks = 0;
};

}  // namespace vyro::api::detail
