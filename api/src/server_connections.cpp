// Handshake check, open and close of connections, codec choice and sending.
#include "server_impl.hpp"

#include <sys/socket.h>

#include <boost/system/system_error.hpp>

#include "broadcast_fanout.hpp"
#include "codec_room.hpp"
#include "held_frame.hpp"
#include "io_thread.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::api {

namespace {

// An answer this short is charged past its user's share whatever the user
// is owed: see _charge_owed.
constexpr std::size_t short_answer_bytes = 1024;

}  // namespace

const char* const server::impl::owed_past_share_text =
    "this user's clients are owed as much as the server may hold for them; ask again once they have read";

bool server::impl::on_io_thread() { return detail::on_io_thread(); }

namespace {

#ifdef NDEBUG
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

// The debug flag that lets pages of any origin in counts in debug builds
// only: a flag file must not open a shipped server to the web.
bool remote_origins_admitted()
{
    return debug_build && vyro::util::feature_flags::features::is_created() &&
           vyro::util::feature_decisions::is_websocket_debug_enabled();
}

}  // namespace

bool server::impl::on_websocket_validate(connection_t connection)
{
    VYRO_API_IO_THREAD_ONLY();
    try {
        websocketpp::lib::error_code error;
        auto con = m_server.get_con_from_hdl(connection, error);
        if (error || !con) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "unable to retrieve connection ptr from hdl.\n");
            return false;
        }
        // The draft-76 framing (no version header) reads a message until its
        // end marker without any size limit: only the standard framing and
        // its two drafts, which are bounded, get in.
        const std::string version = con->get_request_header("Sec-WebSocket-Version");
        if (version != "13" && version != "8" && version != "7") {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "refusing a handshake of websocket version \"%.16s\"\n",
                                 version.c_str());
            return false;
        }
        // A handshake is a request without a body: the library would read
        // one as part of it, where the server's frame meter
        // (frame_meter.hpp) takes the bytes after the empty line for
        // frames.
        const std::string body_length = con->get_request_header("Content-Length");
        if ((!body_length.empty() && body_length != "0") || !con->get_request_header("Transfer-Encoding").empty()) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "refusing a handshake that carries a body\n");
            return false;
        }
        const std::string origin = con->get_request_header("Origin");
        if (!origin.empty() && origin.compare(0, 7, "file://") != 0 && !remote_origins_admitted()) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "Unauthorized remote connection: %.256s\n", origin.c_str());
            con->set_status(websocketpp::http::status_code::forbidden, "unable to connect from remote origin");
            return false;
        }
        for (const auto& requested : con->get_requested_subprotocols()) {
            if (m_protocols.count(requested) == 0)
                continue;
            con->select_subprotocol(requested, error);
            return !error;
        }
        return false;
    } catch (const std::exception& e) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "refusing a handshake that failed: %s\n", e.what());
        return false;
    }
}

void server::impl::on_websocket_connection_open(connection_t connection)
{
    VYRO_API_IO_THREAD_ONLY();
    try {
        websocketpp::lib::error_code error;
        auto con = m_server.get_con_from_hdl(connection, error);
        if (error || !con) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "unable to retrieve connection ptr from hdl.\n");
            return;
        }
        auto state = std::make_shared<connection_state>();
        state->handle = connection;
        state->progress = con->m_progress;
        state->account = con->m_account;
        state->binary = get_message_protocol(con->get_subprotocol())->is_binary();
        state->heard(std::chrono::steady_clock::now());
        m_reader->open_gate(state);
        {
            std::lock_guard<std::mutex> lock(m_connections_mutex);
            m_connections[connection] = state;
        }
        try {
            vyro::protocol::Message greeting;
            greeting.set_verb(vyro::protocol::Message_Verb_OPTIONS);
            greeting.set_origin(vyro::util::singleton<vyro::router::router>::instance()->origin());
            greeting.set_path("/");
            send_message(connection, greeting);
        } catch (const boost::system::system_error& e) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning,
                                 "failed to retrieve remote endpoint for websocket connection... closing it (%s)!\n",
                                 e.what());
            con->close(websocketpp::close::status::internal_endpoint_error, "unable to get remote endpoint", error);
        }
    } catch (const std::exception& e) {
        _close_after_failure(connection, "open", e.what());
    }
}

void server::impl::on_websocket_connection_close(connection_t connection)
{
    VYRO_API_IO_THREAD_ONLY();
    try {
        state_ptr state;
        {
            std::lock_guard<std::mutex> lock(m_connections_mutex);
            auto found = m_connections.find(connection);
            if (found != m_connections.end()) {
                state = found->second;
                m_connections.erase(found);
            }
        }
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_info, "websocket connection closed\n");
        websocketpp::lib::error_code error;
        auto con = m_server.get_con_from_hdl(connection, error);
        if (error || !con)
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "unable to retrieve connection ptr from hdl.\n");
        if (state) {
            if (state->resume_timer) {
                boost::system::error_code ignored;
                state->resume_timer->cancel(ignored);
            }
            state->gate.close();
            state->held_connection.reset();
            m_holds->forget(state);
            state->inbox.clear();
            m_fanout->closed(*state);
            // Before its routes go: withdrawing a route cancels what waits on
            // it, and these requests did reach the connection.
            _complete_pending(_take_pending_of(state));
        }
        // Its routes stop reaching it now (and its paths may be taken over);
        // withdrawing them, which grows with their number, runs on the
        // janitor, never here.
        m_subscriptions->close(connection);
        std::weak_ptr<subscriptions> registry = m_subscriptions;
        // Their memory is gone once they are withdrawn, not when the
        // connection closed.
        auto charged = std::make_shared<detail::byte_charge>();
        if (state)
            *charged = std::move(state->table);
        m_janitor.post([registry, connection, charged] {
            if (auto locked = registry.lock())
                locked->unsubscribe(connection);
            charged->reset();
        });
        m_remote_routers->remove_integration_connection(connection);
        m_remote_routers->remove_remote_router_connection(connection);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("api", "cleaning up after a closed connection failed: %s\n", e.what());
    }
}

void server::impl::_close_after_failure(connection_t connection, const char* where, const char* what)
{
    VYRO_API_IO_THREAD_ONLY();
    VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "websocket %s handler failed (%s); closing its connection\n", where,
                         what);
    try {
        websocketpp::lib::error_code error;
        m_server.close(connection, websocketpp::close::status::internal_endpoint_error, "internal error", error);
    } catch (const std::exception& e) {
        // No memory for the close frame either: the socket is shut down
        // instead (no allocation), so the client sees its connection end
        // rather than wait for an answer that will not come. The library
        // then cleans up as after any hang-up.
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "closing a failed connection: %s; shutting its socket\n",
                             e.what());
        websocketpp::lib::error_code ignored;
        if (auto con = m_server.get_con_from_hdl(connection, ignored))
            ::shutdown(con->get_raw_socket().native_handle(), SHUT_RDWR);
    }
}

void server::impl::_answer_lost(const state_ptr& state) noexcept
{
    if (!state)
        return;
    m_lost_answers.add(state);
    m_mailbox->wake_standing();
}

void server::impl::_close_lost_answers()
{
    VYRO_API_IO_THREAD_ONLY();
    for (const auto& state : m_lost_answers.take())
        _close_after_failure(state->handle, "answer", "memory ran out while what it waits for was handed on");
}

server::impl::state_ptr server::impl::_state_of(connection_t connection)
{
    const auto find = [this, &connection]() -> state_ptr {
        auto found = m_connections.find(connection);
        return found == m_connections.end() ? nullptr : found->second;
    };
    // The I/O thread is the table's only writer: nothing changes it while
    // that thread reads, and so nothing on a message's way there waits for
    // another thread that holds the mutex.
    if (on_io_thread())
        return find();
    std::lock_guard<std::mutex> lock(m_connections_mutex);
    return find();
}

std::shared_ptr<message_protocol> server::impl::get_message_protocol(const std::string& subprotocol)
{
    if (subprotocol == "protobuf")
        return std::make_shared<message_protocol_protobuf>();
    return std::make_shared<message_protocol_json>();
}

server::impl::server_t::connection_ptr server::impl::open_connection(connection_t connection,
                                                                     const vyro::protocol::Message& message)
{
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(connection, error);
    if (error || !con) {
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_info, "dropping %s %.256s for a closed connection\n",
                             vyro::protocol::Message_Verb_Name(message.verb()).c_str(), message.path().c_str());
        return nullptr;
    }
    return con;
}

bool server::impl::send_message(std::shared_ptr<message_protocol> codec, connection_t connection,
                                vyro::protocol::Message message, bool owed)
{
    return _send(std::move(codec), connection, std::make_shared<const vyro::protocol::Message>(std::move(message)),
                 owed);
}

bool server::impl::_send(std::shared_ptr<message_protocol> codec, connection_t connection,
                         std::shared_ptr<const vyro::protocol::Message> message, bool owed, state_ptr state)
{
    // No thread writes a long frame itself (a router thread completing a
    // request runs inside its endpoint's one-at-a-time queue, which would
    // wait for the text), nor one that would pass those being made for the
    // same connection: they are made on the codec workers, in the turn of
    // the user they are for.
    if (!state)
        state = _state_of(connection);
    if (state && (state->encoding.load() > 0 || detail::codec_service::on_workers(message->ByteSizeLong()))) {
        auto con = open_connection(connection, *message);
        if (!con)
            return false;
        _encode_on_workers(con, state, std::move(codec), std::move(message), owed,
                           owed ? detail::prepaid_scope::take(con->m_account) : detail::byte_charge());
        return true;
    }
    const auto opcode = codec->is_binary() ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
    std::string bytes;
    detail::fixed_room writing(detail::inline_codec_room);
    const auto written = codec->serialize_frame(*message, bytes, &writing);
    // Refused by the codec, which logged it.
    if (written == message_protocol::serialize_result::refused)
        return false;

    auto con = open_connection(connection, *message);
    if (!con)
        return false;
    if (written == message_protocol::serialize_result::no_room) {
        // A short message that writes to far more than its bytes (an Any
        // of many empty messages, in JSON): written on the codec workers,
        // where what it holds is charged to its user.
        if (!state)
            state = _state_of(connection);
        if (!state)
            return false;
        _encode_on_workers(con, state, std::move(codec), std::move(message), owed,
                           owed ? detail::prepaid_scope::take(con->m_account) : detail::byte_charge());
        return true;
    }
    // Charged where it is made, before it waits in the mailbox, until the
    // library has written it (held_frame.hpp).
    detail::byte_charge paid_and_working;
    auto charge = owed ? _charge_owed(con, codec, *message, bytes, detail::prepaid_scope::take(con->m_account),
                                      paid_and_working, state != nullptr)
                       : detail::byte_charge();
    if (!charge) {
        // Owed to a user within its share, at the server's total: made again
        // on the codec workers, where it waits in its user's line for room,
        // with what its request paid (short: made twice is cheaper than
        // holding it here).
        _encode_on_workers(con, state, std::move(codec), std::move(message), owed, std::move(paid_and_working));
        return true;
    }
    if (!charge->held()) {
        _close_past_total(con, "an answer of " + std::to_string(bytes.size()) + " bytes");
        return false;
    }
    auto frame = detail::charged_message(opcode, std::move(bytes), std::move(*charge));
    if (!on_io_thread()) {
        m_mailbox->post([this, con, frame = std::move(frame)] {
            try {
                _send_on_io_thread(con, frame);
            } catch (const std::exception& e) {
                // Owed an answer it will not get: closed, never left waiting.
                _close_after_failure(con->get_handle(), "sending", e.what());
            }
        });
        return true;
    }
    return _send_on_io_thread(con, frame);
}

std::optional<detail::byte_charge> server::impl::_charge_owed(const server_t::connection_ptr& con,
                                                              const std::shared_ptr<message_protocol>& codec,
                                                              const vyro::protocol::Message& message,
                                                              std::string& bytes, detail::byte_charge paid,
                                                              detail::byte_charge& working, bool may_wait)
{
    const auto& account = con->m_account;
    const std::size_t cost = bytes.size() + detail::frame_overhead;
    // The request it answers paid for it, if it paid enough.
    if (paid.bytes() >= cost) {
        working.reset();
        paid.shrink_to(cost);
        return paid;
    }
    if (!account)
        return detail::byte_charge();
    // Past the user's share by this one message at most. What the request
    // paid and what the work held are the user's already: given back and
    // charged again, at the server's total the room could be taken between
    // the two.
    working.merge(std::move(paid));
    if (!working.account())
        working = detail::byte_charge::hold(account, 0);
    if (working.to_owed(cost))
        return std::move(working);
    // Within its share the user is owed it: it waits for the total, unless
    // no room can come.
    if (may_wait && account->may_owe(working.bytes()) && account->total_room_can_come(cost, working.bytes()))
        return std::nullopt;
    working.reset();
    // A short one (a refusal, a greeting) stands for the frame read that
    // made it, and goes out whatever its user holds.
    if (bytes.size() <= short_answer_bytes)
        return detail::byte_charge::hold(account, cost);
    // The user is owed all it may be: a long answer is not made to wait in
    // memory; a short refusal that names it goes instead.
    vyro::protocol::Message refusal;
    refusal.set_msg_id(message.msg_id());
    refusal.set_verb(message.verb());
    refusal.set_path(message.path());
    refusal.set_origin(message.origin());
    refusal.mutable_result()->set_code(vyro::protocol::Result_Code_NOT_READY);
    refusal.mutable_result()->set_what(std::string(owed_past_share_text) + " (" + std::to_string(bytes.size()) +
                                       " bytes)");
    std::size_t left_out = 0;
    if (m_refusal_log.allow(left_out))
        VYRO_LOG_WARNING("api", "an answer of %zu bytes to user %u refused: %s (%zu more refused)\n", bytes.size(),
                         static_cast<unsigned>(account->uid()), owed_past_share_text, left_out);
    bytes = codec->serialize(refusal);
    return detail::byte_charge::hold(account, bytes.size() + detail::frame_overhead);
}

bool server::impl::_send_on_io_thread(const server_t::connection_ptr& con,
                                      const std::shared_ptr<detail::frame_message>& frame)
{
    VYRO_API_IO_THREAD_ONLY();
    websocketpp::lib::error_code error;
    const std::size_t waiting = con->get_buffered_amount();
    const std::size_t size = frame->get_payload().size();
    if (waiting + size > m_max_send_queue_bytes) {
        std::size_t left_out = 0;
        if (m_send_queue_log.allow(left_out))
            VYRO_LOG_WARNING("api",
                             "closing a connection that does not read: %zu bytes waiting, %zu more to send (%zu more "
                             "closed)\n",
                             waiting, size, left_out);
        con->close(websocketpp::close::status::policy_violation, "send queue full", error);
        return false;
    }
    {
        const detail::outgoing_scope sending;
        error = con->send(frame);
    }
    // Per message only when debugging: at the product's level a line per
    // frame costs more than the frame.
    if (error)
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "Send message with code %d: %s\n", error.value(),
                             error.message().c_str());
    else
        VYRO_LOG_DEBUG("api", "Send message with code %d: %s\n", error.value(), error.message().c_str());
    return !error;
}

bool server::impl::send_message(connection_t connection, const vyro::protocol::Message& message, bool owed)
{
    return send_message(connection, std::make_shared<const vyro::protocol::Message>(message), owed);
}

bool server::impl::send_message(connection_t connection, std::shared_ptr<const vyro::protocol::Message> message,
                                bool owed, state_ptr state)
{
    auto con = open_connection(connection, *message);
    if (!con)
        return false;
    auto codec = get_message_protocol(con->get_subprotocol());
    if (vyro::kit::logger_manager::instance().level() >= vyro::kit::log_debug) {
        const std::string full = debug_text(*message);
        VYRO_LOG_DEBUG("api", "sending via API: %s %.256s\n  Full: %s\n",
                       vyro::protocol::Message_Verb_Name(message->verb()).c_str(), message->path().c_str(),
                       full.c_str());
    }
    return _send(codec, connection, std::move(message), owed, std::move(state));
}

void server::impl::_close_past_total(const server_t::connection_ptr& con, const std::string& what)
{
    VYRO_API_IO_THREAD_ONLY();
    std::size_t left_out = 0;
    if (m_budget_log.allow(left_out))
        VYRO_LOG_WARNING("api", "closing a connection of user %u: %s passes the server's total budget (%zu more)\n",
                         static_cast<unsigned>(con->m_account->uid()), what.c_str(), left_out);
    websocketpp::lib::error_code ignored;
    con->close(websocketpp::close::status::try_again_later, "the server holds all it may", ignored);
}

}  // namespace vyro::api
