#pragma once
// The requests waiting for one link (a connection that answers the GET and
// SET requests routed to it, such as a remote router), in fair turns.
//
// Each request belongs to a user (its sender's). The link's slots hold its
// requests from the moment they are routed to it until they are answered:
// waiting to be sent, then in flight (sent, waiting for the answer). Users
// with requests waiting take turns, one request each (round robin), so one
// user's backlog puts at most one request of its own before another user's
// next one, whatever its length.
//
// Bounds (link_limits):
// - slots: all requests at the link; slots_per_user: one user's, but for
//   the owner and root (their own clients are bounded by their shares).
// - in_flight_per_user: one user's requests sent and not yet answered;
//   in_flight_others: those of every user but the link's owner and root,
//   together. A user at its bound is passed over until an answer comes.
// - Room kept: the owner and root each keep slots_per_user slots (at most
//   half the link's together) and in_flight_per_user requests in flight that
//   no other user can take, however many of them flood the link.
// So a request of the owner or root waits behind at most
// in_flight_others + 2 * in_flight_per_user requests in flight, and one
// request of each other user with requests waiting.
//
// Not thread-safe: the caller holds its own lock around every call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyro::api::detail {

struct link_limits {
    std::size_t slots = 0;
    std::size_t slots_per_user = 0;
    std::size_t in_flight_per_user = 0;
    std::size_t in_flight_others = 0;
};

template <typename item_t>
class link_queue {
public:
    link_queue(std::uint32_t owner, const link_limits& limits) : m_owner(owner), m_limits(limits)
    {
        const std::size_t kept = owner == 0 ? 1 : 2;
        m_others_slots = m_limits.slots - std::min(m_limits.slots / 2, kept * m_limits.slots_per_user);
    }

    // Takes `item` of `user` at the end of that user's line; false (nothing
    // taken) when the link, the user's part of it or, for a user other than
    // the owner and root, the others' part is full.
    bool push(std::uint32_t user, item_t item)
    {
        auto& part = m_users[user];
        const bool room = m_size < m_limits.slots &&
                          (_kept(user) || (part.waiting.size() + part.in_flight < m_limits.slots_per_user &&
                                           m_others < m_others_slots));
        if (!room) {
            _forget_if_idle(user, part);
            return false;
        }
        if (part.waiting.empty())
            m_turns.push_back(user);
        part.waiting.push_back(std::move(item));
        ++m_size;
        if (!_kept(user))
            ++m_others;
        return true;
    }

    // The next request to send, with its user: the first user in turn that
    // may have one more in flight gives its oldest, then goes to the back of
    // the turns. It counts as in flight until done(). None when nobody
    // waits or everybody waiting is at an in-flight bound.
    std::optional<std::pair<std::uint32_t, item_t>> next()
    {
        for (std::size_t looked = 0, turns = m_turns.size(); looked < turns; ++looked) {
            const std::uint32_t user = m_turns.front();
            m_turns.pop_front();
            auto& part = m_users[user];
            if (!_may_fly(user, part)) {
                m_turns.push_back(user);
                continue;
            }
            std::pair<std::uint32_t, item_t> taken(user, std::move(part.waiting.front()));
            part.waiting.pop_front();
            ++part.in_flight;
            if (!_kept(user))
                ++m_others_in_flight;
            if (!part.waiting.empty())
                m_turns.push_back(user);
            return taken;
        }
        return std::nullopt;
    }

    // A request of `user` that next() gave is answered (or given up): its
    // slot comes back.
    void done(std::uint32_t user)
    {
        auto found = m_users.find(user);
        if (found == m_users.end() || found->second.in_flight == 0)
            return;
        --found->second.in_flight;
        --m_size;
        if (!_kept(user)) {
            --m_others;
            --m_others_in_flight;
        }
        _forget_if_idle(user, found->second);
    }

    // Every request still waiting, oldest of each user first; the queue is
    // left empty of them (requests in flight stay counted until done()).
    std::vector<item_t> take_waiting()
    {
        std::vector<item_t> taken;
        for (auto it = m_users.begin(); it != m_users.end();) {
            auto& part = it->second;
            m_size -= part.waiting.size();
            if (!_kept(it->first))
                m_others -= part.waiting.size();
            for (auto& item : part.waiting)
                taken.push_back(std::move(item));
            part.waiting.clear();
            it = part.in_flight == 0 ? m_users.erase(it) : std::next(it);
        }
        m_turns.clear();
        return taken;
    }

    // Requests at the link: waiting and in flight.
    std::size_t size() const { return m_size; }
    // Whether next() would give one now.
    bool ready() const
    {
        for (const auto user : m_turns)
            if (_may_fly(user, m_users.at(user)))
                return true;
        return false;
    }

private:
    struct user_part {
        std::deque<item_t> waiting;
        std::size_t in_flight = 0;
    };

    bool _kept(std::uint32_t user) const { return user == m_owner || user == 0; }
    bool _may_fly(std::uint32_t user, const user_part& part) const
    {
        return part.in_flight < m_limits.in_flight_per_user &&
               (_kept(user) || m_others_in_flight < m_limits.in_flight_others);
    }
    void _forget_if_idle(std::uint32_t user, const user_part& part)
    {
        if (part.waiting.empty() && part.in_flight == 0)
            m_users.erase(user);
    }

    const std::uint32_t m_owner;
    const link_limits m_limits;
    std::size_t m_others_slots = 0;
    std::unordered_map<std::uint32_t, user_part> m_users;
    // Users with requests waiting, in turn; each once.
    std::deque<std::uint32_t> m_turns;
    std::size_t m_size = 0;
    std::size_t m_others = 0;
    std::size_t m_others_in_flight = 0;
};

}  // namespace vyro::api::detail
