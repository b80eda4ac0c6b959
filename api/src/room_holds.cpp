#include "room_holds.hpp"

#include <utility>

#include "server_impl.hpp"

namespace vyro::api::detail {

namespace {

const char* const no_room_text = "this user's clients hold as much of the server as they may";

}  // namespace

template <class State>
room_holds<State>::room_holds(boost::asio::io_context& io, room_waker& waker, std::chrono::milliseconds room_timeout,
                              std::size_t request_overhead, const std::atomic<bool>& stopping, hooks calls)
    : m_timer(io), m_waker(waker), m_request_overhead(request_overhead), m_stopping(stopping),
      m_hooks(std::move(calls)), m_room(m_side, room_timeout)
{
}

template <class State>
room_holds<State>::~room_holds()
{
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}

template <class State>
void room_holds<State>::park(const state_ptr& state, const codec_ptr& codec, vyro::protocol::Message message,
                             std::size_t size, byte_charge paid)
{
    m_room.park(state, typename server_side::request{codec, std::move(message), size, std::move(paid)},
                std::chrono::steady_clock::now());
}

template <class State>
void room_holds<State>::hold_for_room(const state_ptr& state, bool owed)
{
    m_room.hold_after_message(state, owed);
}

template <class State>
void room_holds<State>::hold_for_room(const state_ptr& state, read_gate::reason why)
{
    m_room.hold(state, why);
}

template <class State>
void room_holds<State>::look()
{
    if (m_stopping.load())
        return;
    m_room.look(std::chrono::steady_clock::now());
    m_looks.store(m_room.looks());
}

// --- the server's side of the rules ------------------------------------------

template <class State>
room_facts room_holds<State>::server_side::facts(connection& state, const request* item)
{
    room_facts facts;
    const auto& account = state.account;
    if (!account) {
        facts.accounted = false;
        return facts;
    }
    facts.full = account->full();
    facts.refills = account->refills();
    facts.pending_full = account->pending_full();
    facts.could_hold = !item || account->could_hold(item->size + holds.m_request_overhead);
    facts.total_refills = account->total_refills();
    facts.own_returns = account->room_returns();
    facts.any_returns = account->waker().returns();
    return facts;
}

template <class State>
std::size_t room_holds<State>::server_side::owed_answers(const std::shared_ptr<connection>& state)
{
    return holds.m_hooks.owed_answers(state);
}

template <class State>
bool room_holds<State>::server_side::take_on_arrival(const std::shared_ptr<connection>& state, request& item)
{
    return holds.m_hooks.inject(state, item.codec, item.message, item.size, &item.charge);
}

template <class State>
bool room_holds<State>::server_side::hold_waiting(connection& state, request& item, bool& paid)
{
    // Its bytes were read: held as they were charged when they arrived, or
    // else past the share (a connection parks at most what one read brought
    // in).
    paid = state.account && item.charge.bytes() >= item.size;
    if (!paid)
        item.charge = byte_charge::hold_waiting(state.account, item.size + holds.m_request_overhead);
    item.charge.count_waiting(true);
    return item.charge.held();
}

template <class State>
bool room_holds<State>::server_side::take(const std::shared_ptr<connection>& state, request& item, bool paid)
{
    // What it holds while it waits makes way for what it will hold once
    // taken: waiting requests alone never keep their user full. One charged
    // as it arrived keeps its charge, which becomes its request's: it needs
    // room only for what passes it.
    if (!paid)
        item.charge.reset();
    return holds.m_hooks.inject(state, item.codec, item.message, item.size, paid ? &item.charge : nullptr);
}

template <class State>
bool room_holds<State>::server_side::hold_again(connection& state, request& item, bool paid)
{
    if (paid)
        item.charge.count_waiting(true);
    else
        item.charge = byte_charge::hold_waiting(state.account, item.size + holds.m_request_overhead);
    return item.charge.held();
}

template <class State>
void room_holds<State>::server_side::refuse(const std::shared_ptr<connection>& state, request& item)
{
    holds.m_hooks.refuse(item.codec, state->handle, item.message, vyro::protocol::Result_Code_NOT_READY, no_room_text);
}

template <class State>
bool room_holds<State>::server_side::charge_waiting_frame(const std::shared_ptr<connection>& state)
{
    return holds.m_hooks.charge_waiting_frame(state);
}

template <class State>
bool room_holds<State>::server_side::stopping()
{
    return holds.m_stopping.load();
}

template <class State>
void room_holds<State>::server_side::count_waiter(bool counted)
{
    if (counted)
        holds.m_waker.add_waiter();
    else
        holds.m_waker.remove_waiter();
}

template <class State>
void room_holds<State>::server_side::wake()
{
    holds.m_waker.wake();
}

template <class State>
void room_holds<State>::server_side::take_wake()
{
    holds.m_waker.take_wake();
}

template <class State>
bool room_holds<State>::server_side::wake_room_jobs()
{
    return holds.m_hooks.wake_room_jobs();
}

template <class State>
void room_holds<State>::server_side::arm(std::chrono::steady_clock::time_point when)
{
    holds.m_timer.expires_at(when);
    holds.m_timer.async_wait([this](const boost::system::error_code& waited) {
        if (!waited)
            holds.look();
    });
}

template <class State>
void room_holds<State>::server_side::disarm()
{
    boost::system::error_code ignored;
    holds.m_timer.cancel(ignored);
}

// Made for the server's connections alone.
template class room_holds<server::impl::connection_state>;

}  // namespace vyro::api::detail
