// How the server reads its connections (connection_reader.hpp).
#include "connection_reader.hpp"

#include <algorithm>

#include "io_thread.hpp"
#include "room_holds.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/tcp_progress.hpp"

namespace vyro::api::detail {

namespace {

// A message this small that finds its user's share taken by room granted to
// the user's other messages still arriving is let through, owed past the
// share (never past the total): its bytes were mostly read with the ones
// before it, and flow control, not closing, is the answer to a user that is
// merely busy. One such message per connection at a time, so a user can owe
// at most this much per connection.
constexpr std::size_t owed_message_bytes = 64 * 1024;

// The sweep's period: a quarter of the shortest time it keeps, within
// 10 ms .. 1 s.
std::chrono::milliseconds sweep_period_for(const server_parameters& limits)
{
    auto shortest = std::min({limits.message_timeout, limits.idle_timeout, limits.pong_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

connection_reader::connection_reader(endpoint_t& endpoint, const server_parameters& limits,
                                     const state_table& connections, const std::atomic<bool>& stopping,
                                     server_hooks hooks)
    : m_endpoint(endpoint), m_limits(limits), m_connections(connections), m_stopping(stopping),
      m_hooks(std::move(hooks)), m_sweep_period(sweep_period_for(limits)),
      m_sweep_timer(std::make_unique<boost::asio::steady_timer>(endpoint.get_io_service()))
{
}

message_admission::rules connection_reader::admission_rules() const
{
    return {m_limits.max_message_bytes, std::min(m_limits.max_message_bytes, owed_message_bytes)};
}

void connection_reader::attach(const connection_ptr& con)
{
    VYRO_API_IO_THREAD_ONLY();
    auto progress = con->m_progress;
    progress->admission.open(con->m_account, admission_rules());
    connection_t handle = con->get_handle();
    progress->on_begin = [this, handle](std::size_t size) { return begin_message(handle, size); };
    con->on_data_frame = [this, handle](std::uint64_t size, bool first) { return data_frame(handle, size, first); };
    con->on_failure = [this, handle](const char* what) { _connection_failed(handle, what); };
    con->on_read_ended = [this, handle] {
        if (auto state = _state_of(handle))
            _look_at_reading(state);
    };
}

connection_reader::state_ptr connection_reader::_state_of(connection_t connection) const
{
    const auto found = m_connections.find(connection);
    return found == m_connections.end() ? nullptr : found->second;
}

// --- shares -------------------------------------------------------------------

bool connection_reader::begin_message(connection_t connection, std::size_t size)
{
    VYRO_API_IO_THREAD_ONLY();
    websocketpp::lib::error_code error;
    auto con = m_endpoint.get_con_from_hdl(connection, error);
    if (error || !con)
        return true;
    auto& admission = con->m_progress->admission;
    // Charged when the meter named its first frame: only a message the
    // meter never named is charged here.
    const bool was_refused = admission.refused();
    if (admission.begin(size))
        return true;
    if (!was_refused)
        _refuse_reading(con, "a message of " + std::to_string(size) + " bytes");
    return false;
}

message_admission::arrival connection_reader::end_message(const connection_ptr& con, std::size_t capacity)
{
    VYRO_API_IO_THREAD_ONLY();
    auto& progress = *con->m_progress;
    progress.in_progress = false;
    return progress.admission.end(capacity);
}

bool connection_reader::data_frame(connection_t connection, std::uint64_t size, bool first)
{
    VYRO_API_IO_THREAD_ONLY();
    websocketpp::lib::error_code error;
    auto con = m_endpoint.get_con_from_hdl(connection, error);
    if (error || !con)
        return true;
    auto& admission = con->m_progress->admission;
    // Refused before: nothing more goes on, and it is closed once.
    if (admission.refused())
        return false;
    switch (admission.frame(size, first)) {
    case message_admission::verdict::go:
        return true;
    case message_admission::verdict::wait:
        // Before the connection opened (the frame came with the handshake)
        // the gate holds it once it opens (open_gate).
        if (auto state = _state_of(connection))
            m_holds->hold_for_room(state, read_gate::reason::frame_room);
        return false;
    case message_admission::verdict::refused:
        break;
    }
    _refuse_reading(con, "a frame of " + std::to_string(size) + " bytes");
    return false;
}

void connection_reader::_refuse_reading(const connection_ptr& con, const std::string& what)
{
    auto& admission = con->m_progress->admission;
    admission.refuse(message_admission::refusal::no_room);
    // From the library's read handler: no further read is issued. Before
    // the connection opened, the gate holds it as it opens.
    if (auto state = _state_of(con->get_handle()))
        state->gate.hold(read_gate::reason::refused);
    else if (con->get_state() != websocketpp::session::state::open)
        return;
    else
        con->handle_pause_reading();
    websocketpp::lib::asio::post(m_endpoint.get_io_service(), [this, con, what] { _close_refused(con, what); });
}

void connection_reader::_close_refused(const connection_ptr& con, const std::string& what)
{
    if (con->m_progress->admission.why_refused() != message_admission::refusal::too_big) {
        m_hooks.close_past_total(con, what);
        return;
    }
    VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning,
                         "closing a connection of user %u: %s takes its message past max_message_bytes (%zu)\n",
                         con->m_account ? static_cast<unsigned>(con->m_account->uid()) : 0u, what.c_str(),
                         m_limits.max_message_bytes);
    websocketpp::lib::error_code ignored;
    con->close(websocketpp::close::status::message_too_big, "message too big", ignored);
}

void connection_reader::_connection_failed(connection_t connection, const char* what)
{
    websocketpp::lib::error_code error;
    auto con = m_endpoint.get_con_from_hdl(connection, error);
    if (error || !con)
        return;
    con->m_progress->admission.refuse(message_admission::refusal::failed);
    if (auto state = _state_of(connection)) {
        state->gate.hold(read_gate::reason::refused);
        state->inbox.clear();
    }
    if (con->get_state() != websocketpp::session::state::open) {
        // A handshake under way: nothing was promised to the client, and its
        // socket going ends the connection object and gives back its slot.
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "a handshake's handler failed (%s); closing its connection\n",
                             what);
        boost::system::error_code ignored;
        con->get_raw_socket().close(ignored);
        return;
    }
    // Closed from a handler of its own, not inside the library's handler
    // that threw.
    websocketpp::lib::asio::post(m_endpoint.get_io_service(), [this, connection, text = std::string(what)] {
        m_hooks.close_after_failure(connection, "read or write", text.c_str());
    });
}

bool connection_reader::charge_waiting_frame(const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    websocketpp::lib::error_code error;
    auto con = m_endpoint.get_con_from_hdl(state->handle, error);
    if (error || !con)
        return true;
    switch (con->m_progress->admission.retry()) {
    case message_admission::verdict::wait:
        return false;
    case message_admission::verdict::go:
        state->gate.release(read_gate::reason::frame_room);
        return true;
    case message_admission::verdict::refused:
        break;
    }
    state->gate.hold(read_gate::reason::refused);
    m_hooks.close_past_total(con, "a message it is sending");
    return true;
}

// --- the sweep ----------------------------------------------------------------

void connection_reader::start_sweep()
{
    m_sweep_timer->expires_after(m_sweep_period);
    m_sweep_timer->async_wait([this](const boost::system::error_code& waited) {
        if (waited || m_stopping.load())
            return;
        _sweep();
        start_sweep();
    });
}

void connection_reader::_sweep()
{
    VYRO_API_IO_THREAD_ONLY();
    std::vector<state_ptr> states;
    {
        // The I/O thread's to change: read without the mutex (server_impl.hpp).
        states.reserve(m_connections.size());
        for (const auto& entry : m_connections)
            states.push_back(entry.second);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& state : states) {
        websocketpp::lib::error_code error;
        auto con = m_endpoint.get_con_from_hdl(state->handle, error);
        if (error || !con || con->get_state() != websocketpp::session::state::open)
            continue;
        // Held back by the server (its gate holds it, or has just released
        // it and its reading is not resumed yet), it cannot answer a ping,
        // nor send the rest of a message: this time is the server's, not
        // the client's (its message's clock stands still until its reading
        // resumes, _look_at_reading).
        const bool held_back = state->gate.held() || state->held_connection;
        const bool timed = !held_back && state->progress && state->progress->in_progress;
        if (timed) {
            // Bytes it sent wait unread: a read asked for before they came
            // waits from their arrival on for a busy I/O thread.
            boost::system::error_code unread_error;
            if (con->get_raw_socket().available(unread_error) > 0 && !unread_error)
                con->unread_found(now);
        }
        // What built up since the last sweep, taken whatever the
        // connection does, so that none of it is counted for a later
        // message.
        const auto server_time = con->server_time(now);
        if (held_back) {
            // Not read while it waits for room (its own, or its decoding's),
            // it cannot see its client leave: the socket is asked instead,
            // so that what a departed client made the server hold goes now,
            // not once room comes back for it (a wait for a turn is short,
            // and reads on to the client's end).
            if ((m_holds->waits_for_room(state) || state->gate.holds(read_gate::reason::codec)) &&
                vyro::kit::tcp_peer_hung_up(con->get_raw_socket().native_handle())) {
                std::size_t left_out = 0;
                if (m_timeout_log.allow(left_out))
                    VYRO_LOG_INFO("api", "a client left while its connection was not read (%zu more)\n", left_out);
                con->terminate(websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof));
                continue;
            }
            state->heard(now);
            continue;
        }
        if (timed) {
            // Keeps server.hpp's message_timeout: the time its bytes waited
            // unread for the I/O thread (server_time, metered_socket.hpp)
            // moves the message's start on.
            auto& began = state->progress->began;
            began += std::min(server_time, now - std::min(began, now));
            if (now - began < m_limits.message_timeout)
                continue;
            std::size_t left_out = 0;
            if (m_timeout_log.allow(left_out))
                VYRO_LOG_WARNING("api",
                                 "closing a connection whose message is still arriving after %lld ms (%zu more)\n",
                                 static_cast<long long>(m_limits.message_timeout.count()), left_out);
            state->progress->in_progress = false;
            con->close(websocketpp::close::status::policy_violation, "message too slow", error);
            continue;
        }
        // A client that takes the bytes written to it is alive though it
        // says nothing: a subscriber reading a backlog slowly has its ping
        // queued behind megabytes (in the library's queue, in the write
        // under way, in both kernels), and no pong can come before it has
        // read them. Neither the library's queue nor the kernel's shows
        // that it reads them (both refill as it reads); how far it lets the
        // kernel send does.
        const int socket = con->get_socket().native_handle();
        if (const auto taken = vyro::kit::tcp_send_edge(socket)) {
            if (*taken > state->bytes_taken)
                state->heard(now);
            state->bytes_taken = *taken;
        }
        if (state->pinged) {
            // The edge stands still while the client reads in small pieces
            // out of a large receive buffer (it advertises no room for
            // them); its process's read count, asked of the kernel, moves
            // with each of them. Asked of pinged clients only: one that
            // reads nothing is then closed for it, one that reads stays.
            if (const auto read = vyro::kit::tcp_peer_read(socket)) {
                if (state->peer_read && *read > *state->peer_read)
                    state->heard(now);
                state->peer_read = read;
            }
            // The pong's time counts from the ping or from the last byte it
            // took, whichever is later: the library's own time-out would run
            // from the ping being queued, behind whatever it still has to
            // take.
            if (now - std::max(state->pinged_at, state->last_heard) < m_limits.pong_timeout)
                continue;
            std::size_t left_out = 0;
            if (m_timeout_log.allow(left_out))
                VYRO_LOG_WARNING("api",
                                 "closing a connection with no answer to a ping and no byte taken for %lld ms (%zu "
                                 "more)\n",
                                 static_cast<long long>(m_limits.pong_timeout.count()), left_out);
            state->pinged = false;
            con->close(websocketpp::close::status::policy_violation, "no answer to a ping", error);
            continue;
        }
        if (now - state->last_heard < m_limits.idle_timeout)
            continue;
        state->pinged = true;
        state->pinged_at = now;
        state->peer_read = vyro::kit::tcp_peer_read(socket);
        const outgoing_scope sending;
        con->ping(std::string(), error);
    }
}

// --- holding a connection's reading -------------------------------------------

namespace {

// The library's side of a connection's reading, for its read switch.
struct library_reading {
    const websocketpp::server<server_config>::connection_ptr& con;
    void pause() { con->handle_pause_reading(); }
    void resume() { con->handle_resume_reading(); }
    bool reading() const { return con->reading(); }
    // A closing connection reads on, for its client's close frame.
    bool open() const
    {
        const auto now = con->get_state();
        return now == websocketpp::session::state::open || now == websocketpp::session::state::closing;
    }
};

}  // namespace

void connection_reader::open_gate(const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    std::weak_ptr<connection_record> weak = state;
    const connection_t handle = state->handle;
    state->gate.bind(
        [this, weak, handle] {
            auto held = weak.lock();
            websocketpp::lib::error_code error;
            auto con = m_endpoint.get_con_from_hdl(handle, error);
            if (!held || error || !con)
                return;
            // Held again before a release's resume ran: still held since
            // the first pause.
            if (!held->held_connection)
                held->held_since = std::chrono::steady_clock::now();
            held->held_connection = con;
            // At once: from the library's read handler, which then issues
            // no further read.
            library_reading library{con};
            held->reading.pause(library);
        },
        [this, weak] {
            auto held = weak.lock();
            if (!held || !held->held_connection)
                return;
            // Looked at once the release is over (never inside it): the
            // gate may hold again meanwhile, and the look then does nothing.
            websocketpp::lib::asio::post(m_endpoint.get_io_service(), [this, weak] {
                if (auto looked = weak.lock())
                    _look_at_reading(looked);
            });
        });
    // Frames that came with the handshake were named to the admission
    // before the connection had a gate: one of them may wait for room, or
    // have been refused.
    websocketpp::lib::error_code error;
    auto con = m_endpoint.get_con_from_hdl(handle, error);
    if (error || !con)
        return;
    const auto& admission = con->m_progress->admission;
    const auto refusal = admission.why_refused();
    if (refusal == message_admission::refusal::no_room || refusal == message_admission::refusal::too_big) {
        state->gate.hold(read_gate::reason::refused);
        websocketpp::lib::asio::post(m_endpoint.get_io_service(),
                                     [this, con] { _close_refused(con, "a frame it sent with its handshake"); });
    } else if (admission.waiting()) {
        m_holds->hold_for_room(state, read_gate::reason::frame_room);
    }
}

void connection_reader::_look_at_reading(const state_ptr& state)
{
    // Held here while it is looked at: a pause inside the resume (a frame
    // kept back that waits for room again) holds it anew.
    auto con = std::move(state->held_connection);
    if (!con)
        return;
    library_reading library{con};
    if (!state->reading.look(library, !state->gate.held())) {
        if (!state->held_connection)
            state->held_connection = std::move(con);
        return;
    }
    // What the server held back was not the client's slowness: a message
    // still arriving has the time from the pause to now left out of its age
    // (server.hpp, message_timeout).
    if (con->m_progress->in_progress) {
        auto& began = con->m_progress->began;
        const auto now = std::chrono::steady_clock::now();
        began += now - std::min(now, std::max(began, state->held_since));
    }
}

void connection_reader::hold_reading(const state_ptr& state, std::chrono::milliseconds pause)
{
    VYRO_API_IO_THREAD_ONLY();
    if (pause.count() <= 0)
        return;
    using reason = read_gate::reason;
    // Pauses asked while the reading is held do not add up: the messages of
    // one read are pushed in an instant, each finding the queue its
    // predecessors filled, while a sender that slept each pause would have
    // let the queue drain in between. Added up they grew with the square of
    // a read's messages (some 18 s for one 16 KiB read of small GETs); the
    // longest of them paces the next read as one push at a time would.
    const auto until = std::chrono::steady_clock::now() + pause;
    if (!state->gate.holds(reason::throttle) || until > state->throttled_until)
        state->throttled_until = until;
    state->gate.hold(reason::throttle);
    if (!state->resume_timer)
        state->resume_timer = std::make_unique<boost::asio::steady_timer>(m_endpoint.get_io_service());
    state->resume_timer->expires_at(state->throttled_until);
    std::weak_ptr<connection_record> weak = state;
    state->resume_timer->async_wait([weak](const boost::system::error_code& waited) {
        if (auto held = weak.lock(); held && !waited)
            held->gate.release(reason::throttle);
    });
}

}  // namespace vyro::api::detail
