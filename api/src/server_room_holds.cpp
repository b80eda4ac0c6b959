// Flow control: requests that wait for their user's room, and connections
// whose reading is held until room comes back.
#include "server_impl.hpp"

#include <algorithm>

#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

const char* const no_room_text = "this user's clients hold as much of the server as they may";

// Whether room can come for a parked request. One that was charged as it
// arrived goes past its user's share once it goes (as it would have had
// nothing waited before it): unless its user has all the waiting requests
// it may, it waits only for the server's total, and room can come there
// as for the codec jobs' line (some of what the server holds comes back by
// itself). Any other waits for its user's own room: what its user holds
// must come back by itself.
bool room_can_come(const detail::user_account& account, std::size_t cost, bool paid)
{
    if (!paid || account.pending_full())
        return account.refills();
    return account.could_hold(cost) && account.total_refills();
}

// What tells that room came back for it: its user's returns, and for a
// request that waits for the total, any user's.
std::uint64_t returns_seen(const detail::user_account& account, bool paid)
{
    return account.room_returns() + (paid ? account.waker().returns() : 0);
}

}  // namespace

void server::impl::_park(const state_ptr& state, const std::shared_ptr<message_protocol>& codec,
                         vyro::protocol::Message message, std::size_t size, detail::byte_charge paid)
{
    // Waiting is for room that comes back by itself. Room may have come
    // since _inject looked: looked at again once nothing else is coming.
    const auto& account = state->account;
    if (state->parked.empty() && account && !account->refills() && _inject(state, codec, message, size, &paid))
        return;
    // Its bytes were read: held as they were charged when they arrived, or
    // else past the share (a connection parks at most what one read brought
    // in).
    const bool arrived_paid = account && paid.bytes() >= size;
    auto charge = arrived_paid ? std::move(paid) : detail::byte_charge::hold_waiting(account, size + request_overhead);
    charge.count_waiting(true);
    if (!charge.held() || (account && !room_can_come(*account, size + request_overhead, arrived_paid))) {
        _refuse(codec, state->handle, message, vyro::protocol::Result_Code_NOT_READY, no_room_text);
        return;
    }
    state->parked.push_back({codec, std::move(message), size, std::move(charge), std::chrono::steady_clock::now(),
                             account ? returns_seen(*account, arrived_paid) : 0, arrived_paid});
}

void server::impl::_inject_parked(const state_ptr& state)
{
    while (!state->parked.empty()) {
        auto& first = state->parked.front();
        // What it holds while it waits makes way for what it will hold once
        // taken: waiting requests alone never keep their user full. One
        // charged as it arrived keeps its charge, which becomes its
        // request's: it needs room only for what passes it.
        if (!first.paid)
            first.charge.reset();
        if (!_inject(state, first.codec, first.message, first.size, first.paid ? &first.charge : nullptr)) {
            const auto& account = state->account;
            if (first.paid)
                first.charge.count_waiting(true);
            else
                first.charge = detail::byte_charge::hold_waiting(account, first.size + request_overhead);
            const auto now = std::chrono::steady_clock::now();
            if (const auto returns = returns_seen(*account, first.paid); returns != first.returns) {
                first.returns = returns;
                first.since = now;
            }
            if (first.charge.held() && room_can_come(*account, first.size + request_overhead, first.paid) &&
                now - first.since < m_limits.room_timeout)
                return;
            // No room is coming, or none came back for a while (what holds
            // it may be the user's own clients that do not read), or the
            // total is spent: refused, so that the connection is read on.
            _refuse(first.codec, state->handle, first.message, vyro::protocol::Result_Code_NOT_READY, no_room_text);
        }
        state->parked.pop_front();
    }
}

// --- flow control --------------------------------------------------------------

namespace {

// How long a held connection may go unlooked at, whatever wakes it: what
// the wakes do not tell (a request forwarded to a connection held for its
// user's waiting requests, a parked request refused) is looked at this
// often at most. A fraction of the room time-out, which bounds what waits.
std::chrono::milliseconds room_backstop(std::chrono::milliseconds room_timeout)
{
    return std::max(room_timeout / 4, std::chrono::milliseconds(10));
}

}  // namespace

bool server::impl::_held_for_share(const state_ptr& state)
{
    const auto& account = state->account;
    if (!account)
        return false;
    // Held while room is coming. A user whose share is held by what stays
    // (its routes and subscriptions) is read on: what it sends is refused
    // or ignored, a message at a time per connection, rather than waited on
    // for ever.
    if (account->full() && account->refills())
        return true;
    if (!account->pending_full())
        return false;
    // Past its share of waiting requests, every further request of the user
    // would be refused, and refusing a flood of them took the I/O thread
    // from everybody else: its clients are not read until answers come.
    // A connection that owes answers is read all the same: its answers are
    // what gives the waiting requests back, its own user's included.
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    return state->pending_count == 0;
}

bool server::impl::_waits_for_room(const state_ptr& state)
{
    using reason = detail::read_gate::reason;
    return state->gate.holds(reason::parked) || state->gate.holds(reason::owed) || state->gate.holds(reason::share) ||
           state->gate.holds(reason::frame_room);
}

void server::impl::_hold_for_room(const state_ptr& state, bool owed)
{
    using reason = detail::read_gate::reason;
    if (!state->account)
        return;
    // Requests it sent already wait for room: nothing more of it is read.
    if (!state->parked.empty())
        _hold_for_room(state, reason::parked);
    // A message let in past the share: one per connection at a time.
    if (owed && state->account->refills())
        _hold_for_room(state, reason::owed);
    if (_held_for_share(state))
        _hold_for_room(state, reason::share);
}

void server::impl::_hold_for_room(const state_ptr& state, detail::read_gate::reason why)
{
    const bool watched = _waits_for_room(state);
    state->gate.hold(why);
    if (watched)
        return;
    m_share_waiting.push_back(state);
    if (m_room_counted)
        return;
    // The first one counts the I/O thread as waiting, then has it look once
    // more: room that came back after the look that held it, before it was
    // counted, woke nobody.
    m_room_counted = true;
    auto& waker = m_shares->waker();
    waker.add_waiter();
    waker.wake();
}

void server::impl::_check_share_holds()
{
    using reason = detail::read_gate::reason;
    if (m_stopping.load())
        return;
    auto& waker = m_shares->waker();
    // Room that comes back from here on wakes it again.
    waker.take_wake();
    ++m_room_checks;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::weak_ptr<connection_state>> watched = std::move(m_share_waiting);
    m_share_waiting.clear();
    std::vector<std::weak_ptr<connection_state>> still;
    auto next_look = now + room_backstop(m_limits.room_timeout);
    for (auto& weak : watched) {
        // Its tries may charge and give back (a request with no slot for it,
        // its user's one message past the share taken and let go): no room
        // came back, and that must not wake this look again. What an answer
        // made at once gives back wakes it once the answer is written.
        const detail::room_waker::quiet_scope own_tries;
        auto state = weak.lock();
        if (!state || state->gate.holds(reason::refused))
            continue;
        if (state->gate.holds(reason::frame_room) && !m_reader->charge_waiting_frame(state)) {
            still.push_back(state);
            continue;
        }
        _inject_parked(state);
        if (state->parked.empty())
            state->gate.release(reason::parked);
        else
            // Refused once it has waited its time with no room back.
            next_look = std::min(next_look, state->parked.front().since + m_limits.room_timeout);
        if (!_held_for_share(state)) {
            state->gate.release(reason::owed);
            state->gate.release(reason::share);
        }
        if (_waits_for_room(state))
            still.push_back(state);
    }
    // Held while this ran (a gate's release reads on at once).
    for (auto& weak : m_share_waiting)
        still.push_back(std::move(weak));
    m_share_waiting = std::move(still);
    if (m_room_counted && m_share_waiting.empty()) {
        m_room_counted = false;
        waker.remove_waiter();
    }
    // Codec jobs that wait for room go again in their users' turns.
    if (!_wake_room_jobs() && m_share_waiting.empty()) {
        boost::system::error_code ignored;
        m_share_timer->cancel(ignored);
        return;
    }
    m_share_timer->expires_at(next_look);
    m_share_timer->async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !m_stopping.load())
            _check_share_holds();
    });
}

}  // namespace vyro::api
