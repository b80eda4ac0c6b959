#include "vyro/util/websocket_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <google/protobuf/util/json_util.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/loopback_owner.hpp"
#include "vyro/util/websocket_config.hpp"

namespace vyro::util {

// Milliseconds from the end of a link or attempt to the next attempt.
const int g_reconnection_timeout = 1000;

namespace {

const char* const s_protocol_protobuf = "protobuf";
const char* const s_protocol_json = "json";

// The asio transport without TLS, the library's defaults, and our logger
// for both logs.
using client_t = websocketpp::client<websocket_endpoint_config<websocketpp::config::asio_client>>;
using guard_t = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;

}  // namespace

// Timers and the held connection depend on the I/O service inside m_client. Members are destroyed
// in reverse order, m_client before them, so run() releases them itself as it ends.
struct websocket_client::impl {
    sub_protocol m_sub_protocol = sub_protocol::protobuf;
    // The port of the latest attempt, whether or not it succeeded; 0 before the first attempt and
    // after the ports are set anew.
    std::uint16_t m_port = 0;
    std::uint16_t m_first_port = 9010;
    std::uint16_t m_last_port = 9010;
    std::unique_ptr<std::thread> m_thread;
    bool m_started_once = false;
    std::unique_ptr<boost::asio::steady_timer> m_reconnect_timer;
    // Client thread only: a hold on reading (hold_reading).
    std::unique_ptr<boost::asio::steady_timer> m_resume_timer;
    // Non-null exactly while reading is paused, so it doubles as the flag for a hold in progress.
    client_t::connection_ptr m_held;
    std::chrono::steady_clock::time_point m_held_until{};
    websocketpp::frame::opcode::value m_opcode = websocketpp::frame::opcode::text;
    client_t m_client;
    // A weak handle: it does not keep the connection alive, so each lookup through it can fail and
    // is checked.
    websocketpp::connection_hdl m_connection;
    callback_t m_on_open;
    message_callback_t m_on_message;
    callback_t m_on_close;
    callback_t m_on_fail;
    // True only between an accepted open and the close; a link refused by _peer_is_own_user()
    // never sets it. Whoever clears it reports the close, which keeps that report to one per link.
    bool m_connected = false;
    // The I/O service exists (stop may stop it); stop came before it did.
    bool m_io_ready = false;
    bool m_stop_requested = false;
};

websocket_client::websocket_client(callback_t on_open, message_callback_t on_message, callback_t on_close,
                                   callback_t on_fail)
    : m_impl(std::make_unique<impl>())
{
    m_impl->m_on_open = std::move(on_open);
    m_impl->m_on_message = std::move(on_message);
    m_impl->m_on_close = std::move(on_close);
    m_impl->m_on_fail = std::move(on_fail);
    m_impl->m_client.clear_access_channels(websocketpp::log::alevel::all);
}

// The thread and its handlers capture this, so they must have ended before the members go.
websocket_client::~websocket_client() { stop(); }

void websocket_client::start()
{
    guard_t guard(*this, false);
    if (m_impl->m_thread) {
        VYRO_LOG_INFO("util", "ignoring request to start websocket client -> already started!\n");
        return;
    }
    // stop() resets m_thread, so this separate flag is what refuses a second run after a stop.
    if (m_impl->m_started_once) {
        VYRO_LOG_INFO("util", "ignoring request to start websocket client -> it ran once already!\n");
        return;
    }
    m_impl->m_started_once = true;
    m_impl->m_thread = std::make_unique<std::thread>([this] { run(); });
}

// Must be called from a thread other than the client's, since it joins that thread; this rules out
// calling it from a callback.
void websocket_client::stop()
{
    {
        guard_t guard(*this, true);
        if (!m_impl->m_thread) {
            VYRO_LOG_INFO("util", "ignoring request to stop websocket client -> already stopped!\n");
            return;
        }
        m_impl->m_stop_requested = true;
        // Before the I/O service exists there is nothing to stop; run() then finds
        // m_stop_requested once it has made the service.
        if (m_impl->m_io_ready)
            m_impl->m_client.stop();
    }
    // Joined without the lock, because run() and the handlers need it to finish.
    m_impl->m_thread->join();
    bool was_open = false;
    {
        guard_t guard(*this, false);
        m_impl->m_thread.reset();
        was_open = m_impl->m_connected;
        m_impl->m_connected = false;
    }
    // The loop may have ended before a close handler ran. A link still marked open is then
    // reported here, on the stopping thread.
    if (was_open && m_impl->m_on_close)
        m_impl->m_on_close();
}

void websocket_client::set_subprotocol(sub_protocol protocol, websocketpp::frame::opcode::value opcode)
{
    guard_t guard(*this, false);
    m_impl->m_sub_protocol = protocol;
    m_impl->m_opcode = opcode;
}

websocket_client::sub_protocol websocket_client::subprotocol()
{
    guard_t guard(*this, true);
    return m_impl->m_sub_protocol;
}

void websocket_client::set_port(std::uint16_t port)
{
    guard_t guard(*this, false);
    m_impl->m_first_port = port;
    m_impl->m_last_port = port;
    // Zero makes _next_port() begin at the first port of the new range.
    m_impl->m_port = 0;
}

void websocket_client::set_port_range(std::uint16_t first_port, std::uint16_t last_port)
{
    VYRO_ASSERT(first_port <= last_port);
    guard_t guard(*this, false);
    m_impl->m_first_port = first_port;
    m_impl->m_last_port = last_port;
    m_impl->m_port = 0;
}

std::uint16_t websocket_client::port()
{
    guard_t guard(*this, true);
    return m_impl->m_port;
}

// True means the payload was queued on an open link, not that the peer has it; wait_until_sent()
// waits for the queue to drain.
bool websocket_client::send(const std::string& payload)
{
    guard_t guard(*this, true);
    if (!m_impl->m_connected)
        return false;
    websocketpp::lib::error_code error;
    m_impl->m_client.send(m_impl->m_connection, payload, m_impl->m_opcode, error);
    return !error;
}

bool websocket_client::send(vyro::protocol::Message_Verb verb, const std::string& path)
{
    vyro::protocol::Message message;
    message.set_verb(verb);
    message.set_path(path);
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(message, &text);
    return send(text);
}

bool websocket_client::send(const google::protobuf::Message& message)
{
    std::string bytes;
    if (!message.SerializeToString(&bytes))
        return false;
    return send(bytes);
}

// Polls every millisecond, releasing the lock between looks. True also covers a link that is
// closed or gone, where nothing is left to wait for, so it does not prove delivery. A zero timeout
// looks once. Called on the client thread, it would block the loop that does the writing.
bool websocket_client::wait_until_sent(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            guard_t guard(*this, true);
            if (!m_impl->m_connected)
                return true;
            websocketpp::lib::error_code error;
            auto connection = m_impl->m_client.get_con_from_hdl(m_impl->m_connection, error);
            if (error || !connection || connection->get_buffered_amount() == 0)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// --- the client thread ----------------------------------------------------

void websocket_client::_next_port()
{
    auto& s = *m_impl;
    if (s.m_port < s.m_first_port || s.m_port >= s.m_last_port)
        s.m_port = s.m_first_port;
    else
        ++s.m_port;
}

// The caller holds the lock for writing. Each attempt takes the next port and a new connection
// object, so the handlers are set anew every time.
bool websocket_client::_connect()
{
    auto& s = *m_impl;
    _next_port();
    const std::string uri = "ws://127.0.0.1:" + std::to_string(s.m_port);
    websocketpp::lib::error_code error;
    auto connection = s.m_client.get_connection(uri, error);
    if (error || !connection)
        return false;
    connection->set_open_handler([this](websocketpp::connection_hdl hdl) { on_open(hdl); });
    connection->set_message_handler([this](websocketpp::connection_hdl, client_t::message_ptr message) {
        // The callback is fixed at construction; it runs without the lock,
        // so that it may send (which takes the lock) without re-entering it.
        bool open = false;
        {
            guard_t guard(*this, true);
            open = m_impl->m_connected;
        }
        // A refused server may still deliver messages until its close completes; m_connected is
        // false then, and they are dropped.
        if (open && m_impl->m_on_message)
            m_impl->m_on_message(message->get_payload());
    });
    connection->set_close_handler([this](websocketpp::connection_hdl) { on_close_or_fail(true); });
    connection->set_fail_handler([this](websocketpp::connection_hdl) { on_close_or_fail(false); });
    if (s.m_sub_protocol == sub_protocol::protobuf)
        connection->add_subprotocol(s_protocol_protobuf, error);
    else if (s.m_sub_protocol == sub_protocol::json)
        connection->add_subprotocol(s_protocol_json, error);
    s.m_connection = connection->get_handle();
    s.m_client.connect(connection);
    return true;
}

void websocket_client::run()
{
    auto& s = *m_impl;
    {
        guard_t guard(*this, false);
        websocketpp::lib::error_code error;
        s.m_client.init_asio(error);
        if (error) {
            VYRO_LOG_ERROR("util", "websocket client: the I/O service did not start: %s\n", error.message().c_str());
            return;
        }
        s.m_reconnect_timer = std::make_unique<boost::asio::steady_timer>(s.m_client.get_io_service());
        s.m_resume_timer = std::make_unique<boost::asio::steady_timer>(s.m_client.get_io_service());
        s.m_io_ready = true;
        // A stop that came first is carried out now, and the loop below then returns at once.
        if (s.m_stop_requested)
            s.m_client.stop();
        else
            _connect();
    }
    try {
        s.m_client.run();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("util", "websocket client: the I/O loop ended: %s\n", e.what());
    }
    guard_t guard(*this, false);
    // The null timer also tells on_close_or_fail() to arm no further attempt.
    if (s.m_reconnect_timer) {
        boost::system::error_code ignored;
        s.m_reconnect_timer->cancel(ignored);
        s.m_reconnect_timer.reset();
    }
    s.m_resume_timer.reset();
    s.m_held.reset();
}

// Pauses reading from the server for a while, leaving sending possible. Holds add up: 100 ms asked
// at time 0 and 50 ms more at 40 end at 150. If the first has run out but its timer has not been
// served, the second counts from now. Without an open connection the request is dropped.
void websocket_client::hold_reading(std::chrono::milliseconds pause)
{
    auto& s = *m_impl;
    if (pause.count() <= 0)
        return;
    {
        guard_t guard(*this, true);
        if (!s.m_io_ready)
            return;
        // The connection, its handle and the timer belong to the client's
        // thread, which replaces them as it reconnects: a caller elsewhere
        // hands the hold over instead of reading them beside it.
        auto& io = s.m_client.get_io_service();
        if (!io.get_executor().running_in_this_thread()) {
            boost::asio::post(io, [this, pause] { hold_reading(pause); });
            return;
        }
    }
    if (!s.m_resume_timer)
        return;
    websocketpp::lib::error_code error;
    auto connection = s.m_client.get_con_from_hdl(s.m_connection, error);
    if (error || !connection || connection->get_state() != websocketpp::session::state::open)
        return;
    const auto now = std::chrono::steady_clock::now();
    s.m_held_until = (s.m_held ? std::max(s.m_held_until, now) : now) + pause;
    if (!s.m_held) {
        // At once, not posted: the read handler that runs on_message then
        // starts no further read, so the resume never reads beside one.
        connection->handle_pause_reading();
        // Nothing else holds a connection that neither reads nor writes.
        s.m_held = connection;
    }
    // Moving the expiry cancels the wait already pending; its handler gets an error and returns,
    // so only the latest wait resumes reading.
    s.m_resume_timer->expires_at(s.m_held_until);
    s.m_resume_timer->async_wait([this](const boost::system::error_code& waited) {
        if (waited || !m_impl->m_held)
            return;
        // Emptied before reading resumes, so that a later hold pauses afresh instead of extending
        // one that is over.
        auto held = std::move(m_impl->m_held);
        held->resume_reading();
    });
}

// Accepts the server only if its socket belongs to our effective user, since any local user can
// listen on a loopback port. Whatever cannot be determined counts as a refusal: a lost connection,
// an endpoint error, a non-IPv4 address or an unknown owner.
bool websocket_client::_peer_is_own_user(websocketpp::connection_hdl hdl)
{
    websocketpp::lib::error_code error;
    auto connection = m_impl->m_client.get_con_from_hdl(hdl, error);
    if (error || !connection)
        return false;
    boost::system::error_code local_error;
    boost::system::error_code remote_error;
    auto& socket = connection->get_raw_socket();
    const auto local = socket.local_endpoint(local_error);
    const auto remote = socket.remote_endpoint(remote_error);
    if (local_error || remote_error || !local.address().is_v4() || !remote.address().is_v4())
        return false;
    // The pair is seen from the server's side. For a link from our port 50000 to 9010, the first
    // endpoint is port 9010 and the second 50000.
    const auto owner = vyro::kit::tcp_socket_owner({remote.address().to_v4().to_uint(), remote.port()},
                                                   {local.address().to_v4().to_uint(), local.port()});
    if (!owner) {
        VYRO_LOG_ERROR("util", "websocket client: no owner found for the server socket on port %u\n",
                       static_cast<unsigned>(remote.port()));
        return false;
    }
    if (*owner != static_cast<std::uint32_t>(::geteuid())) {
        VYRO_LOG_ERROR("util", "websocket client: the server on port %u belongs to uid %u, not to us (%u)\n",
                       static_cast<unsigned>(remote.port()), static_cast<unsigned>(*owner),
                       static_cast<unsigned>(::geteuid()));
        return false;
    }
    return true;
}

void websocket_client::on_open(websocketpp::connection_hdl hdl)
{
    if (!_peer_is_own_user(hdl)) {
        // Ends in the close handler, which reports a failed attempt because
        // the link was never reported open.
        websocketpp::lib::error_code ignored;
        m_impl->m_client.close(hdl, websocketpp::close::status::policy_violation, "", ignored);
        return;
    }
    {
        guard_t guard(*this, false);
        // Set before the callback, so that on_open may already send.
        m_impl->m_connected = true;
    }
    if (m_impl->m_on_open)
        m_impl->m_on_open();
}

// Runs on the client thread for both endings. Only a close of a link that had been reported open
// calls on_close; a failed attempt or a refused server calls on_fail. Either way the next attempt
// is scheduled.
void websocket_client::on_close_or_fail(bool closed)
{
    // Drops the hold with its connection, so the pending resume finds nothing and the next
    // connection starts unpaused.
    m_impl->m_held.reset();
    bool was_open = false;
    {
        guard_t guard(*this, false);
        was_open = m_impl->m_connected;
        m_impl->m_connected = false;
    }
    if (closed && was_open) {
        if (m_impl->m_on_close)
            m_impl->m_on_close();
    } else if (m_impl->m_on_fail) {
        m_impl->m_on_fail();
    }
    // Taken only after the callbacks, which may themselves take the lock, for example to set
    // another port for the coming attempt.
    guard_t guard(*this, false);
    if (!m_impl->m_reconnect_timer)
        return;
    m_impl->m_reconnect_timer->expires_after(std::chrono::milliseconds(g_reconnection_timeout));
    m_impl->m_reconnect_timer->async_wait([this](const boost::system::error_code& error) {
        if (error)
            return;
        guard_t guard(*this, false);
        _connect();
    });
}

}  // namespace vyro::util
