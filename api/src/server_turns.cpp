// Turns of the I/O thread: a connection whose client sends faster than the
// server handles its messages takes its turn beside the others' reads, a
// few messages at a time, instead of holding the thread for a whole read.
//
// The library's read handler hands over every message its read brought in
// (16 KiB: some 250 small requests, each a trip into the router), one after
// the other, before anything else runs on the thread. Behind four clients
// flooding a remote router, every read, write and answer waited a second or
// more for those reads: root's request to its own router needs four such
// waits. Here a read's first messages_per_turn messages are handled at once;
// the rest wait in the connection's inbox (charged to its user), the
// connection's read gate holds it until its inbox is empty, and connections
// with messages waiting take turns, messages_per_turn each, whenever the
// I/O service has nothing ready. Answers and the turns of links run ahead
// of both (io_mailbox.hpp).
#include "server_impl.hpp"

#include "io_thread.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

void server::impl::_run_io()
{
    VYRO_API_IO_THREAD_ONLY();
    auto& io = m_server.get_io_service();
    while (!io.stopped()) {
        // The handlers catch what their connection's work throws and close
        // that connection; one that did not (a handler of the library's
        // own, a timer's) ends here, logged, and the loop goes on: no
        // client's input ends the I/O thread.
        try {
            m_mailbox->run_ready();
            m_turn_messages = 0;
            if (io.poll_one() > 0)
                continue;
            if (_take_reading_turn())
                continue;
            if (m_on_workers->load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < m_poll_until)
                continue;
            io.run_one();
        } catch (const std::exception& e) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "an I/O handler failed: %s\n", e.what());
        } catch (...) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "an I/O handler failed with an exception of unknown type\n");
        }
    }
    // Stopped: what waited for a turn goes with its connection.
    for (const auto& con : m_reading_turns)
        if (auto state = _state_of(con->get_handle())) {
            state->inbox.clear();
            state->in_turns = false;
        }
    m_reading_turns.clear();
}

bool server::impl::_wait_turn(const server_t::connection_ptr& con, const state_ptr& state,
                              const server_t::message_ptr& frame, bool owed, detail::byte_charge& arrived)
{
    VYRO_API_IO_THREAD_ONLY();
    if (!state)
        return false;
    if (state->inbox.empty() && !state->decoding && m_turn_messages < messages_per_turn) {
        ++m_turn_messages;
        return false;
    }
    // Read, so held: its user is charged until it is handled, past its
    // share if need be (what waits is at most what one read brought in).
    // Its payload was charged as it arrived. Each waiting message is an
    // object of the library's beside its payload: an empty frame is 6
    // bytes on the wire and some 200 in memory (the message with its three
    // strings, its shared pointer's control block, its place here, two
    // allocations' headers), so that a read of empty frames held 0.6 MB
    // that nobody was charged for.
    constexpr std::size_t inbox_message_overhead = sizeof(detail::server_config::message_type) +
                                                   sizeof(connection_state::inbound) +
                                                   2 * sizeof(std::shared_ptr<void>) + 2 * 16;
    auto place = detail::byte_charge::hold(con->m_account, inbox_message_overhead);
    if (!place.held()) {
        state->gate.hold(detail::read_gate::reason::refused);
        _close_past_total(con, "a message it sent");
        return true;
    }
    place.merge(std::move(arrived));
    state->inbox.push_back({frame, owed, std::move(place)});
    // From the library's read handler: no further read is issued.
    state->gate.hold(detail::read_gate::reason::turn);
    // Behind a message being decoded, the end of its decoding queues it.
    if (!state->decoding)
        _queue_turn(con, state);
    return true;
}

void server::impl::_queue_turn(const server_t::connection_ptr& con, const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    if (state->in_turns)
        return;
    state->in_turns = true;
    m_reading_turns.push_back(con);
}

bool server::impl::_take_reading_turn()
{
    VYRO_API_IO_THREAD_ONLY();
    while (!m_reading_turns.empty()) {
        auto con = std::move(m_reading_turns.front());
        m_reading_turns.pop_front();
        auto state = _state_of(con->get_handle());
        if (!state)
            continue;
        state->in_turns = false;
        if (con->get_state() != websocketpp::session::state::open) {
            state->inbox.clear();
            continue;
        }
        // A message sent to the codec workers ends the turn: the next ones
        // wait for it.
        for (std::size_t handled = 0; handled < messages_per_turn && !state->inbox.empty() && !state->decoding &&
                                      con->get_state() == websocketpp::session::state::open;
             ++handled) {
            auto next = std::move(state->inbox.front());
            state->inbox.pop_front();
            _handle_message(con, state, next.frame, next.owed, std::move(next.charge));
        }
        if (con->get_state() != websocketpp::session::state::open)
            state->inbox.clear();
        else if (state->inbox.empty())
            state->gate.release(detail::read_gate::reason::turn);
        else if (!state->decoding)
            _queue_turn(con, state);
        return true;
    }
    return false;
}

}  // namespace vyro::api
