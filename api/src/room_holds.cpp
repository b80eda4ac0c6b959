/*
 * Holds the requests and connections that must wait for their user's room, by driving the rules in
 * `m_room` with the server's own means. The entry points pass their work to `m_room`; its rules
 * reach back through `server_side` for the account's figures, the byte charges, the hooks, the
 * waker and the single timer. A parked request carries its codec, message, size and charge until
 * it is injected or refused. Apart from `look`, which first gives up when the server is stopping,
 * the entry points begin by checking that they run on the I/O thread.
 */
#include "room_holds.hpp"

#include <utility>

#include "connection_reader.hpp"
#include "io_thread.hpp"

namespace vyro::api::detail {

namespace {

// Sent with NOT_READY to the client whose parked request is refused.
const char* const no_room_text = "this user's clients hold as much of the server as they may";

}  // namespace

room_holds::room_holds(boost::asio::io_context& io, room_waker& waker, connection_reader& reader,
                       std::chrono::milliseconds room_timeout, std::size_t request_overhead,
                       const std::atomic<bool>& stopping, hooks calls)
    : m_timer(io), m_waker(waker), m_reader(reader), m_request_overhead(request_overhead), m_stopping(stopping),
      m_hooks(std::move(calls)), m_room(m_side, room_timeout)
{
}

room_holds::~room_holds()
{
    // With an error_code, a failing cancel cannot throw out of the destructor.
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
}

void room_holds::park(const state_ptr& state, const codec_ptr& codec, vyro::protocol::Message message, std::size_t size,
                      byte_charge paid)
{
    VYRO_API_IO_THREAD_ONLY();
    // The charge moves in with the message, so what was paid on arrival stays with the request;
    // `hold_waiting` later compares it with `size`.
    m_room.park(state, server_side::request{codec, std::move(message), size, std::move(paid)},
                std::chrono::steady_clock::now());
}

void room_holds::hold_for_room(const state_ptr& state, bool owed)
{
    VYRO_API_IO_THREAD_ONLY();
    m_room.hold_after_message(state, owed);
}

void room_holds::hold_for_room(const state_ptr& state, read_gate::reason why)
{
    VYRO_API_IO_THREAD_ONLY();
    m_room.hold(state, why);
}

bool room_holds::waits_for_room(const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    return m_room.waits_for_room(*state);
}

void room_holds::forget(const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    m_room.forget(state);
}

void room_holds::look()
{
    // Tested before anything else: once the server is stopping, a late timer neither touches
    // `m_room` nor arms another wait.
    if (m_stopping.load())
        return;
    VYRO_API_IO_THREAD_ONLY();
    m_room.look(std::chrono::steady_clock::now());
    m_looks.store(m_room.looks());
}

// --- the server's side of the rules ------------------------------------------

room_facts room_holds::server_side::facts(connection& state, const request* item)
{
    room_facts facts;
    const auto& account = state.account;
    if (!account) {
        // Without an account there are no figures to read: the other facts keep their defaults.
        facts.accounted = false;
        return facts;
    }
    facts.full = account->full();
    facts.refills = account->refills();
    facts.pending_full = account->pending_full();
    // A request needs its overhead too: with 1000 bytes and an overhead of 200, the question is
    // about 1200. Without a request it is about 0.
    facts.total_room_can_come = account->total_room_can_come(item ? item->size + holds.m_request_overhead : 0);
    facts.own_returns = account->room_returns();
    facts.any_returns = account->waker().returns();
    return facts;
}

std::size_t room_holds::server_side::owed_answers(const std::shared_ptr<connection>& state)
{
    return holds.m_hooks.owed_answers(state);
}

bool room_holds::server_side::take_on_arrival(const std::shared_ptr<connection>& state, request& item)
{
    return holds.m_hooks.inject(state, item.codec, item.message, item.size, &item.charge);
}

bool room_holds::server_side::hold_waiting(connection& state, request& item, bool& paid)
{
    // Its bytes were read: held as they were charged when they arrived, or
    // else past the share (a connection parks at most what one read brought
    // in).
    paid = state.account && item.charge.bytes() >= item.size;
    // For a size of 500, a charge of 500 is kept as it is, while one of 0 is replaced by a waiting
    // charge of 500 plus the overhead. `paid` tells `take` and `hold_again` which of the two they
    // have.
    if (!paid)
        item.charge = byte_charge::hold_waiting(state.account, item.size + holds.m_request_overhead);
    item.charge.count_waiting(true);
    return item.charge.held();
}

bool room_holds::server_side::take(const std::shared_ptr<connection>& state, request& item, bool paid)
{
    // What it holds while it waits makes way for what it will hold once
    // taken: waiting requests alone never keep their user full. One charged
    // as it arrived keeps its charge, which becomes its request's: it needs
    // room only for what passes it.
    if (!paid)
        item.charge.reset();
    return holds.m_hooks.inject(state, item.codec, item.message, item.size, paid ? &item.charge : nullptr);
}

bool room_holds::server_side::hold_again(connection& state, request& item, bool paid)
{
    // `take` left a paid charge in place, so it only has to count as waiting again; an unpaid one
    // was reset there and must be made anew, for the same amount as before.
    if (paid)
        item.charge.count_waiting(true);
    else
        item.charge = byte_charge::hold_waiting(state.account, item.size + holds.m_request_overhead);
    return item.charge.held();
}

void room_holds::server_side::refuse(const std::shared_ptr<connection>& state, request& item)
{
    holds.m_hooks.refuse(item.codec, state->handle, item.message, vyro::protocol::Result_Code_NOT_READY, no_room_text);
}

bool room_holds::server_side::charge_waiting_frame(const std::shared_ptr<connection>& state)
{
    return holds.m_reader.charge_waiting_frame(state);
}

bool room_holds::server_side::stopping() { return holds.m_stopping.load(); }

void room_holds::server_side::count_waiter(bool counted)
{
    // Each waiter counted must be uncounted once, or the waker's number drifts from the real one.
    if (counted)
        holds.m_waker.add_waiter();
    else
        holds.m_waker.remove_waiter();
}

void room_holds::server_side::wake() { holds.m_waker.wake(); }

void room_holds::server_side::take_wake() { holds.m_waker.take_wake(); }

bool room_holds::server_side::wake_room_jobs() { return holds.m_hooks.wake_room_jobs(); }

void room_holds::server_side::arm(std::chrono::steady_clock::time_point when)
{
    // Setting a new expiry cancels the wait under way, so a later `arm` replaces the earlier one.
    holds.m_timer.expires_at(when);
    holds.m_timer.async_wait([this](const boost::system::error_code& waited) {
        // A cancelled or replaced wait also ends here, with an error, and must not look.
        if (!waited)
            holds.look();
    });
}

void room_holds::server_side::disarm()
{
    boost::system::error_code ignored;
    // This stops only a wait that is still pending: one whose handler is already queued as expired
    // runs all the same.
    holds.m_timer.cancel(ignored);
}

}  // namespace vyro::api::detail
