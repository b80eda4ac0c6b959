#pragma once
// The requests waiting for one link (a connection that answers the GET and
// SET requests routed to it, such as a remote router), in fair turns.
//
// Each request belongs to a user (its sender's) and has a size (the bytes
// of its frame). The link's slots hold its requests from the moment they are
// routed to it until they are answered: waiting to be sent, then in flight
// (sent, waiting for the answer). Users with requests waiting take turns,
// one request each (round robin), so one user's backlog puts at most one
// request of its own before another user's next one, whatever its length.
// A request may carry a load (its frame, ready to write), handed out with it
// by next() and let go with it by take_waiting().
//
// Bounds (link_limits):
// - slots: all requests at the link; slots_per_user: one user's, but for
//   the owner and root (their own clients are bounded by their shares).
// - in_flight_per_user: one user's requests sent and not yet answered;
//   in_flight_others: those of every user but the link's owner and root,
//   together. A user at its bound is passed over until an answer comes.
// - in_flight_others_bytes: the bytes of those requests in flight together.
//   A request that would pass it waits until it fits, or goes alone when
//   none of the others' requests is in flight; meanwhile the turn is held for
//   it: no other user but the owner and root sends until it has gone, so a
//   stream of small requests cannot starve a large one.
// - Room kept: the owner and root each keep slots_per_user slots (at most
//   half the link's together) and in_flight_per_user requests in flight that
//   no other user can take, however many of them flood the link.
// So a request of the owner or root waits behind at most
// in_flight_others + 2 * in_flight_per_user requests in flight, of which
// the others' hold at most in_flight_others_bytes or a single larger
// request, and one request of each other user with requests waiting.
//
// Not thread-safe: the caller holds its own lock around every call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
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
    std::size_t in_flight_others_bytes = std::numeric_limits<std::size_t>::max();
};

template <typename item_t, typename load_t = std::nullptr_t>
class link_queue {
public:
    // A request next() gave: it counts as in flight until done().
    struct sent {
        std::uint32_t user = 0;
        item_t item;
        load_t load;
        std::size_t bytes = 0;
    };

    link_queue(std::uint32_t owner, const link_limits& limits) : m_owner(owner), m_limits(limits)
    {
        const std::size_t kept = owner == 0 ? 1 : 2;
        m_others_slots = m_limits.slots - std::min(m_limits.slots / 2, kept * m_limits.slots_per_user);
    }

    // Takes `item` of `user`, of `bytes`, at the end of that user's line;
    // false (nothing taken, `load` let go) when the link, the user's part of
    // it or, for a user other than the owner and root, the others' part is
    // full.
    bool push(std::uint32_t user, item_t item, std::size_t bytes = 0, load_t load = load_t())
    {
        auto& part = m_users[user];
        const bool room = m_size < m_limits.slots &&
                          (_kept(user) || (part.waiting.size() + part.in_flight.size() < m_limits.slots_per_user &&
                                           m_others < m_others_slots));
        if (!room) {
            _forget_if_idle(user, part);
            return false;
        }
        if (part.waiting.empty())
            m_turns.push_back(user);
        part.waiting.push_back(waiting_item{std::move(item), std::move(load), bytes});
        ++m_size;
        if (!_kept(user))
            ++m_others;
        return true;
    }

    // The next request to send, with its user: the first user in turn that
    // may have one more in flight gives its oldest, then goes to the back of
    // the turns. None when nobody waits or everybody waiting is at an
    // in-flight bound.
    std::optional<sent> next()
    {
        for (std::size_t looked = 0, turns = m_turns.size(); looked < turns; ++looked) {
            const std::uint32_t user = m_turns.front();
            m_turns.pop_front();
            auto& part = m_users[user];
            if (!_may_fly(user, part, m_held_for)) {
                if (!m_held_for && _waits_for_bytes(user, part))
                    m_held_for = user;
                m_turns.push_back(user);
                continue;
            }
            auto& front = part.waiting.front();
            sent taken{user, std::move(front.item), std::move(front.load), front.bytes};
            part.waiting.pop_front();
            part.in_flight.emplace_back(taken.item, taken.bytes);
            if (!_kept(user)) {
                ++m_others_in_flight;
                m_others_bytes += taken.bytes;
            }
            if (m_held_for == user)
                m_held_for.reset();
            if (!part.waiting.empty())
                m_turns.push_back(user);
            return taken;
        }
        return std::nullopt;
    }

    // The request `item` of `user` that next() gave is answered (or given
    // up): its slot and its room in flight come back. Nothing for an item
    // not in flight. `user` is where it is looked for first: a caller that
    // names users by their account may name another one for it than it did
    // at push() (the accounts were read again meanwhile), and the item is
    // then found under the user it was pushed as.
    void done(std::uint32_t user, const item_t& item)
    {
        const auto flying_of = [&](auto found) {
            auto& flying = found->second.in_flight;
            return std::find_if(flying.begin(), flying.end(), [&](const auto& one) { return one.first == item; });
        };
        auto found = m_users.find(user);
        if (found == m_users.end() || flying_of(found) == found->second.in_flight.end()) {
            found = m_users.begin();
            while (found != m_users.end() && flying_of(found) == found->second.in_flight.end())
                ++found;
            if (found == m_users.end())
                return;
            user = found->first;
        }
        auto& flying = found->second.in_flight;
        const auto it = flying_of(found);
        const std::size_t bytes = it->second;
        flying.erase(it);
        --m_size;
        if (!_kept(user)) {
            --m_others;
            --m_others_in_flight;
            m_others_bytes -= bytes;
        }
        _forget_if_idle(user, found->second);
    }

    // Every request still waiting, oldest of each user first, their loads
    // let go; the queue is left empty of them (requests in flight stay
    // counted until done()).
    std::vector<item_t> take_waiting()
    {
        std::vector<item_t> taken;
        for (auto it = m_users.begin(); it != m_users.end();) {
            auto& part = it->second;
            m_size -= part.waiting.size();
            if (!_kept(it->first))
                m_others -= part.waiting.size();
            for (auto& waiting : part.waiting)
                taken.push_back(std::move(waiting.item));
            part.waiting.clear();
            it = part.in_flight.empty() ? m_users.erase(it) : std::next(it);
        }
        m_turns.clear();
        m_held_for.reset();
        return taken;
    }

    // Requests at the link: waiting and in flight.
    std::size_t size() const { return m_size; }
    // Bytes of the requests in flight of users other than the owner and root.
    std::size_t others_bytes_in_flight() const { return m_others_bytes; }
    // Whether next() would give one now.
    bool ready() const
    {
        std::optional<std::uint32_t> held_for = m_held_for;
        for (const auto user : m_turns) {
            const auto& part = m_users.at(user);
            if (_may_fly(user, part, held_for))
                return true;
            if (!held_for && _waits_for_bytes(user, part))
                held_for = user;
        }
        return false;
    }

private:
    struct waiting_item {
        item_t item;
        load_t load;
        std::size_t bytes = 0;
    };
    struct user_part {
        std::deque<waiting_item> waiting;
        // Each request in flight with its bytes: a few per user.
        std::vector<std::pair<item_t, std::size_t>> in_flight;
    };

    bool _kept(std::uint32_t user) const { return user == m_owner || user == 0; }
    // Whether the others' bytes in flight leave room for `bytes` more.
    bool _fits(std::size_t bytes) const
    {
        return m_others_bytes == 0 || (m_others_bytes <= m_limits.in_flight_others_bytes &&
                                       bytes <= m_limits.in_flight_others_bytes - m_others_bytes);
    }
    bool _counts_allow(std::uint32_t user, const user_part& part) const
    {
        return part.in_flight.size() < m_limits.in_flight_per_user &&
               (_kept(user) || m_others_in_flight < m_limits.in_flight_others);
    }
    // `held_for`: the user other than the owner and root whose large request
    // alone may go next of the others'.
    bool _may_fly(std::uint32_t user, const user_part& part, const std::optional<std::uint32_t>& held_for) const
    {
        if (!_counts_allow(user, part))
            return false;
        if (_kept(user))
            return true;
        return (!held_for || *held_for == user) && _fits(part.waiting.front().bytes);
    }
    // Only the others' bytes in flight keep the user's next request back.
    bool _waits_for_bytes(std::uint32_t user, const user_part& part) const
    {
        return !_kept(user) && _counts_allow(user, part) && !_fits(part.waiting.front().bytes);
    }
    void _forget_if_idle(std::uint32_t user, const user_part& part)
    {
        if (part.waiting.empty() && part.in_flight.empty())
            m_users.erase(user);
    }

    const std::uint32_t m_owner;
    const link_limits m_limits;
    std::size_t m_others_slots = 0;
    std::unordered_map<std::uint32_t, user_part> m_users;
    // Users with requests waiting, in turn; each once.
    std::deque<std::uint32_t> m_turns;
    // The user whose request waits for the others' bytes in flight to leave
    // it room: the others' turns wait for it.
    std::optional<std::uint32_t> m_held_for;
    std::size_t m_size = 0;
    std::size_t m_others = 0;
    std::size_t m_others_in_flight = 0;
    std::size_t m_others_bytes = 0;
};

}  // namespace vyro::api::detail
