#pragma once
// I/O thread only. How the server reads its connections: the hooks the
// websocket library's reads call (through the frame meter and the message
// manager, server_config.hpp and metered_socket.hpp), which charge each
// message to its user as it arrives (message_admission.hpp) or refuse the
// connection for it; the actions of each connection's read gate, which pause
// and resume the library's reading (read_gate.hpp, read_switch.hpp); and the
// sweep, which ends messages that arrive too slowly and connections that
// neither send nor take bytes.
//
// Its calls to the room holds (room_holds.hpp: a connection held for room,
// and whether one waits for it) are direct; what only the server does
// (closing a connection for the server's total or a failure) comes as the
// hooks given at its making. The server's table of open connections, its
// limits and its stopping flag are read through references that must
// outlive this object.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <websocketpp/server.hpp>

#include "connection_record.hpp"
#include "log_budget.hpp"
#include "message_admission.hpp"
#include "read_gate.hpp"
#include "vyro/api/server.hpp"

namespace vyro::api::detail {

class room_holds;

class connection_reader {
public:
    using connection_t = std::weak_ptr<void>;
    using connection_ptr = endpoint_t::connection_ptr;
    using state_ptr = record_ptr;
    using state_table = std::map<connection_t, state_ptr, std::owner_less<connection_t>>;

    // What only the server does.
    struct server_hooks {
        // Closes it 1013: what it sent (`what`) passes the server's total.
        std::function<void(const connection_ptr&, const std::string&)> close_past_total;
        // Closes it 1011 from a handler of its own: `what` failed at `where`.
        std::function<void(connection_t, const char*, const char*)> close_after_failure;
    };

    connection_reader(endpoint_t& endpoint, const server_parameters& limits, const state_table& connections,
                      const std::atomic<bool>& stopping, server_hooks hooks);
    connection_reader(const connection_reader&) = delete;
    connection_reader& operator=(const connection_reader&) = delete;

    // The room holds it hands connections to (made after it, with it):
    // before the first connection.
    void hold_with(room_holds& holds) { m_holds = &holds; }

    // The bounds every connection's admission holds its messages to.
    message_admission::rules admission_rules() const;
    // A connection taken in: its admission opened for its user, the
    // library's reads pointed here.
    void attach(const connection_ptr& con);

    // The library begins a message with a first frame of `size` bytes:
    // false when it is refused (then closed).
    bool begin_message(connection_t connection, std::size_t size);
    // The message the library has read whole: what it was charged as it
    // arrived, now held for its buffer's `capacity` bytes.
    message_admission::arrival end_message(const connection_ptr& con, std::size_t capacity);
    // A data frame of `size` bytes, before the library has its header:
    // charged (true), or, with no room yet, held back while the gate holds
    // the connection (false; the frame comes once charged); a connection
    // refused for it is closed, and the library never sees that header.
    bool data_frame(connection_t connection, std::uint64_t size, bool first);
    // The frame a held connection waits to charge; false while no room.
    bool charge_waiting_frame(const state_ptr& state);

    // Gives the connection's read gate its actions (at its opening): a
    // pause that keeps the connection, a resume that times a message still
    // arriving from then on.
    void open_gate(const state_ptr& state);
    // Stops reading from the connection for `pause` (added to a hold under
    // way), so that a throttled queue slows its sender without the I/O
    // thread sleeping. Only from the connection's message handler.
    void hold_reading(const state_ptr& state, std::chrono::milliseconds pause);

    // Every sweep period from now until the server stops: ends messages
    // that arrive too slowly, pings connections that neither send nor take
    // bytes, and closes those that then neither answer nor take bytes for
    // the pong's time.
    void start_sweep();

private:
    // Refuses the connection's reading for what it sent (`what`) and closes
    // it, once (close_refused).
    void _refuse_reading(const connection_ptr& con, const std::string& what);
    // Closes a connection its admission refused: 1009 for a message past
    // max_message_bytes, 1013 for one the server has no room for.
    void _close_refused(const connection_ptr& con, const std::string& what);
    // A read or write handler of the connection threw `what` (it was
    // caught): the connection reads no more and is closed 1011, logged
    // within the log budget; the I/O thread goes on.
    void _connection_failed(connection_t connection, const char* what);
    // Resumes the library's reading of the connection if its read switch
    // allows it now (read_switch.hpp): once its gate opens, and once a read
    // ends with none after it.
    void _look_at_reading(const state_ptr& state);
    void _sweep();
    // The open connection's state; null once it has closed (the table is
    // this thread's to change: read without its mutex).
    state_ptr _state_of(connection_t connection) const;

    endpoint_t& m_endpoint;
    room_holds* m_holds = nullptr;
    const server_parameters& m_limits;
    const state_table& m_connections;
    const std::atomic<bool>& m_stopping;
    server_hooks m_hooks;
    std::chrono::milliseconds m_sweep_period;
    std::unique_ptr<boost::asio::steady_timer> m_sweep_timer;
    log_budget m_timeout_log;
};

}  // namespace vyro::api::detail
