// What happens to a client's frame, and to a router request for a client.
#include "server_impl.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "broadcast_fanout.hpp"
#include "codec_room.hpp"
#include "io_thread.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/protobuf.hpp"
#include "vyro/util/protobuf_json_printer.hpp"

namespace vyro::api {

using V = vyro::protocol::Message_Verb;

namespace {

const char* const s_invalid_message_received = "INVALID_MESSAGE_RECEIVED";

// What GET "/routes" may make the router list: its bound by default.
const std::size_t routes_answer_reserve = vyro::router::config().routes_answer_bytes;

// How long the I/O thread polls for a worker's answer before it sleeps: a
// handler that answers at once takes a few microseconds; a slower one costs
// the I/O thread at most this much of a core per request.
constexpr std::chrono::microseconds io_poll_window{50};

vyro::protocol::Message invalid_message_reply(vyro::protocol::Result_Code code, std::string what)
{
    vyro::protocol::Message reply;
    reply.set_verb(V::Message_Verb_OPTIONS);
    reply.set_path(s_invalid_message_received);
    reply.mutable_result()->set_code(code);
    reply.mutable_result()->set_what(std::move(what));
    return reply;
}

// A refused frame's quote in its refusal: its text up to its first NUL,
// the first quoted_frame_bytes of it at most (cut at a character's start),
// with its size when cut. A quote of the whole frame made a 30 MB text of
// control characters a 180 MB JSON answer.
constexpr std::size_t quoted_frame_bytes = 256;

std::string refusal_quote(const std::string& bytes)
{
    const std::string_view text(bytes.c_str(), std::strlen(bytes.c_str()));
    // The reply's text field must hold UTF-8 to be written at all.
    if (!vyro::kit::is_valid_utf8(text))
        return "the frame is not valid UTF-8";
    if (text.size() <= quoted_frame_bytes)
        return std::string(text);
    std::size_t cut = quoted_frame_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "... (a frame of " + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

std::string server::impl::debug_text(const vyro::protocol::Message& message)
{
    // Its first KiB as JSON, made from the whole message: a long one (a
    // 30 MB text takes seconds) is named instead.
    constexpr std::size_t shown = 1024;
    if (const std::size_t size = message.ByteSizeLong(); size > 4 * shown)
        return "(" + std::to_string(size) + " bytes, msg_id \"" + message.msg_id().substr(0, 64) + "\")";
    // By reflection: protobuf's own printer ends the process when an
    // allocation fails inside it.
    std::string text;
    if (!vyro::util::protobuf::has_valid_utf8(message) ||
        !vyro::util::protobuf::print_json(message, {true, true}, text).empty())
        return "(a message that cannot be written as JSON, msg_id \"" + message.msg_id().substr(0, 64) + "\")";
    return text.substr(0, shown);
}

void server::impl::on_websocket_message(connection_t connection, server_t::message_ptr frame)
{
    VYRO_API_IO_THREAD_ONLY();
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(connection, error);
    if (error || !con)
        return;
    // The message that was arriving is complete; what it was charged as it
    // arrived pays for it until it is handled, in the inbox too. Grown past
    // its user's share, it stays the user's one message past it while that
    // charge lives on: decoded, handled, and as the request it becomes
    // (message_admission.hpp).
    auto arrival = m_reader->end_message(con, frame ? frame->get_payload().capacity() : 0);
    if (!frame)
        return;
    const bool owed = arrival.owed;
    auto arrived = std::move(arrival.charge);
    try {
        // Found once for the message's whole way: its turn, its decoding,
        // what it asks for and the flow control after it.
        const auto state = _state_of(connection);
        if (!_wait_turn(con, state, frame, owed, arrived))
            _handle_message(con, state, frame, owed, std::move(arrived));
    } catch (const std::exception& e) {
        _close_after_failure(connection, "message", e.what());
    } catch (...) {
        _close_after_failure(connection, "message", "an exception of unknown type");
    }
}

void server::impl::_handle_message(const server_t::connection_ptr& con, const state_ptr& state,
                                   const server_t::message_ptr& frame, bool owed, detail::byte_charge paid)
{
    const connection_t connection = con->get_handle();
    try {
        auto codec = get_message_protocol(con->get_subprotocol());
        if (state && _decodes_on_workers(*codec, frame->get_payload(), state)) {
            _decode_on_workers(con, state, std::move(codec), frame, owed, std::move(paid));
            return;
        }
        detail::fixed_room inline_room(detail::inline_codec_room);
        auto decoded = _decode_inline(state, *codec, frame->get_payload(), &inline_room);
        if (decoded.parsed == message_protocol::parse_result::no_room && state) {
            // A short text that holds more than a short text should: decoded
            // again where its room is charged.
            _decode_on_workers(con, state, std::move(codec), frame, owed, std::move(paid));
            return;
        }
        const detail::prepaid_scope arrived(std::move(paid));
        _act(connection, state, codec, decoded);
        // Flow control: a user who holds its whole share sends nothing more
        // until bytes come back (its answers still go out); nor does a
        // connection whose message was let in past the share.
        if (con->m_account && state)
            m_holds->hold_for_room(state, owed);
    } catch (const std::exception& e) {
        _close_after_failure(connection, "message", e.what());
    } catch (...) {
        _close_after_failure(connection, "message", "an exception of unknown type");
    }
}

server::impl::connection_t server::impl::open_detached_connection()
{
    const detail::io_thread_scope stand_in;
    auto con = m_server.get_connection();
    auto state = std::make_shared<connection_state>();
    state->handle = con->get_handle();
    state->progress = con->m_progress;
    con->m_account = m_shares->account(detail::unknown_owner);
    con->m_progress->admission.open(con->m_account, m_reader->admission_rules());
    state->account = con->m_account;
    state->heard(std::chrono::steady_clock::now());
    std::lock_guard<std::mutex> lock(m_connections_mutex);
    m_detached.push_back(con);
    m_connections[state->handle] = state;
    return state->handle;
}

bool server::impl::arrive_on_detached(connection_t connection, server_t::message_ptr frame)
{
    const detail::io_thread_scope stand_in;
    const std::size_t size = frame->get_payload().size();
    if (!m_reader->data_frame(connection, size, true))
        return false;
    auto con = m_server.get_con_from_hdl(connection);
    con->m_progress->in_progress = true;
    if (!m_reader->begin_message(connection, size))
        return false;
    on_websocket_message(connection, std::move(frame));
    return true;
}

void server::impl::run_posted()
{
    const detail::io_thread_scope stand_in;
    auto& io = m_server.get_io_service();
    io.restart();
    m_mailbox->start();
    io.poll();
}

void server::impl::dispatch_frame(connection_t connection, std::shared_ptr<message_protocol> codec,
                                  const std::string& bytes)
{
    const detail::io_thread_scope stand_in;
    _dispatch(connection, _state_of(connection), std::move(codec), bytes);
}

server::impl::decoded_frame server::impl::_decode(message_protocol& codec, const std::string& bytes,
                                                  vyro::util::memory_room* room)
{
    decoded_frame decoded;
    decoded.size = bytes.size();
    decoded.parsed = codec.parse_frame(bytes, decoded.message, room);
    if (decoded.parsed == message_protocol::parse_result::refused)
        decoded.refusal = refusal_quote(bytes);
    return decoded;
}

server::impl::decoded_frame server::impl::_decode_inline(const state_ptr& state, message_protocol& codec,
                                                         const std::string& bytes, vyro::util::memory_room* room)
{
    VYRO_API_IO_THREAD_ONLY();
    const auto started = std::chrono::steady_clock::now();
    if (state) {
        state->heard(started);
        state->pinged = false;
    }
    auto decoded = _decode(codec, bytes, room);
    // Charged to its user's time on this thread (inline_decode_clock.hpp).
    if (state && state->account)
        m_decode_clock.spent(state->account->counted_as(), std::chrono::steady_clock::now() - started);
    ++m_inline_decodes;
    return decoded;
}

void server::impl::_dispatch(connection_t connection, const state_ptr& state, std::shared_ptr<message_protocol> codec,
                             const std::string& bytes)
{
    auto decoded = _decode_inline(state, *codec, bytes, nullptr);
    _act(connection, state, codec, decoded);
}

void server::impl::_act(connection_t connection, const state_ptr& state, const std::shared_ptr<message_protocol>& codec,
                        decoded_frame& decoded)
{
    VYRO_API_IO_THREAD_ONLY();
    auto& message = decoded.message;
    if (decoded.parsed == message_protocol::parse_result::no_room) {
        // Decodes that may stop for room are taken back before this.
        _close_after_failure(connection, "decoding", "no room for its decoding");
        return;
    }
    if (decoded.parsed == message_protocol::parse_result::refused) {
        try {
            send_message(codec, connection,
                         invalid_message_reply(vyro::protocol::Result_Code_INVALID_ARG, std::move(decoded.refusal)));
        } catch (const std::exception& e) {
            // Owed a refusal it will not get: closed, never left waiting.
            _close_after_failure(connection, "refusal", e.what());
        }
        return;
    }
    if (decoded.parsed == message_protocol::parse_result::refused_payload) {
        // The envelope itself is readable: the answer names it, so that the
        // sender can match it like any other (an OPTIONS reply would look
        // like a greeting to a remote router).
        _refuse(codec, connection, message, vyro::protocol::Result_Code_INVALID_ARG, "unexpected payload");
        return;
    }

    if (message.path() == s_remote_router_hello) {
        m_remote_routers->add_remote_router_connection(connection, message);
        return;
    }
    if (message.verb() == V::Message_Verb_SUBSCRIBE) {
        if (state)
            _subscribe(state, message.path());
        return;
    }
    if (message.verb() == V::Message_Verb_UNSUBSCRIBE) {
        m_subscriptions->unsubscribe(message.verb(), message.path(), connection);
        if (state)
            _settle_table(state);
        return;
    }
    if (m_remote_routers->register_remote_route(connection, message))
        return;
    if (m_remote_routers->unregister_remote_route(connection, message))
        return;

    if (auto pending = state ? _take_pending(state, message.msg_id()) : nullptr) {
        if (message.result().code() == vyro::protocol::Result_Code_INVALID)
            pending->complete_with_error(vyro::protocol::Result_Code_FAULTED, "the answer carries no result");
        else
            pending->complete_with_message(message);
        return;
    }

    // Only the server tells the process that a remote router came or went:
    // a client's word would rewrite the list of connected routers.
    if (message.verb() == V::Message_Verb_BROADCAST && message.path() == s_remote_router_connection) {
        _refuse(codec, connection, message, vyro::protocol::Result_Code_UNAUTHORIZED,
                "only the API server announces remote routers");
        return;
    }

    if (!state)
        return;
    if (vyro::kit::logger_manager::instance().level() >= vyro::kit::log_debug) {
        const std::string full = debug_text(message);
        VYRO_LOG_DEBUG("api", "API injects %s on %.256s\n%s\n", codec->verb_to_string(message.verb()).c_str(),
                       message.path().c_str(), full.c_str());
    }
    // A request read while its user has no room waits for it, in order,
    // and its connection is not read meanwhile (on_websocket_message).
    detail::byte_charge paid;
    if (m_holds->parks(state))
        paid = detail::prepaid_scope::take(state->account);
    else if (_inject(state, codec, message, decoded.size, &paid))
        return;
    m_holds->park(state, codec, std::move(message), decoded.size, std::move(paid));
}

void server::impl::_subscribe(const state_ptr& state, const std::string& path)
{
    VYRO_API_IO_THREAD_ONLY();
    const std::size_t cost = subscriptions::entry_cost(path, std::string());
    if (!_charge_entry(state, cost, path))
        return;
    if (m_subscriptions->subscribe(V::Message_Verb_SUBSCRIBE, path, state->handle, _router_callback(state)))
        return;
    _settle_table(state);
    if (!state->subscription_cap_logged && m_subscriptions->at_subscription_limit(state->handle)) {
        state->subscription_cap_logged = true;
        VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning,
                             "a client reached %zu subscriptions; its further ones are ignored\n",
                             m_limits.max_subscriptions_per_connection);
    }
}

bool server::impl::_inject(const state_ptr& state, const std::shared_ptr<message_protocol>& codec,
                           vyro::protocol::Message& message, std::size_t size, detail::byte_charge* paid)
{
    VYRO_API_IO_THREAD_ONLY();
    // What the request holds until it is answered counts for its sender's
    // user: a client cannot pile up requests nobody answers. GET "/routes"
    // also holds room for the list the router makes for it, until its
    // answer is charged.
    const bool lists_routes = message.verb() == V::Message_Verb_GET && message.path() == "/routes";
    const std::size_t cost = size + request_overhead + (lists_routes ? routes_answer_reserve : 0);
    auto callback = _router_callback(state, true);
    if (auto account = state->account) {
        // One list at a time may take its user past its share: a user that
        // holds its share in routes can still list them.
        auto charge = lists_routes ? detail::byte_charge::owe(account, cost) : detail::byte_charge::take(account, cost);
        // Its bytes were charged as they arrived (within the share, or as
        // its user's one message let grow past it): in memory already, they
        // are not made to wait for room that the user's other messages,
        // still arriving, may hold until this one is gone. Their charge
        // becomes the request's, so only what passes it needs room: at the
        // server's total, a charge given back and taken again could find
        // its room taken meanwhile.
        detail::byte_charge unkept;
        auto& arrived = paid ? *paid : unkept;
        bool from_arrival = false;
        if (!charge.held() && !lists_routes) {
            if (!arrived.account())
                arrived = detail::prepaid_scope::take(account);
            if (arrived.bytes() >= size) {
                arrived.count_waiting(false);
                if (arrived.bytes() < cost)
                    arrived.merge(detail::byte_charge::hold(account, cost - arrived.bytes()));
                if (arrived.bytes() >= cost) {
                    arrived.shrink_to(cost);
                    charge = std::move(arrived);
                    from_arrival = true;
                }
            }
        }
        // A GET or SET waits for an answer: one of the sender's user's
        // waiting requests, wherever it went.
        const bool waits = message.verb() == V::Message_Verb_GET || message.verb() == V::Message_Verb_SET;
        const bool counted = charge.held() && (!waits || account->take_pending());
        if (!counted) {
            _log_share(state,
                       charge.held() ? "more waiting requests than its user may have"
                                     : "a request past what its user may hold now",
                       cost);
            // What it arrived with stays the caller's, for its wait.
            if (from_arrival)
                arrived = std::move(charge);
            return false;
        }
        if (paid)
            paid->reset();
        // Given back when the request first completes or, should the router
        // drop it, when the callback goes. A message that matches several
        // routes is one request per route, each with a copy of this
        // callback, completed on as many threads: only the first takes it.
        struct held_request {
            held_request(detail::byte_charge bytes, std::shared_ptr<detail::user_account> pending)
                : m_bytes(std::move(bytes)), m_pending(std::move(pending))
            {
            }
            ~held_request()
            {
                if (m_pending)
                    m_pending->release_pending(1);
            }
            held_request(const held_request&) = delete;
            held_request& operator=(const held_request&) = delete;
            detail::byte_charge m_bytes;
            std::shared_ptr<detail::user_account> m_pending;
        };
        struct held_once {
            std::atomic<bool> taken{false};
            std::unique_ptr<held_request> request;
            std::unique_ptr<held_request> take()
            {
                return taken.exchange(true, std::memory_order_acq_rel) ? nullptr : std::move(request);
            }
        };
        auto held = std::make_shared<held_once>();
        held->request = std::make_unique<held_request>(std::move(charge), waits ? account : nullptr);
        callback = [held, inner = std::move(callback)](request_ptr done) {
            // Its bytes pay for its (first) answer, made in the callback.
            std::unique_ptr<held_request> request = held->take();
            // Answered: what its bytes become is the answer's, owed under
            // the answer's own rule.
            if (request)
                request->m_bytes.let_go_of_kept();
            const detail::prepaid_scope paid(request ? std::move(request->m_bytes) : detail::byte_charge());
            request.reset();
            inner(std::move(done));
        };
    }
    // The answer goes out from the thread that completes the request (no
    // hop through the callback queue); a quick endpoint that is idle answers
    // on this thread, without waking a worker; and a throttled queue's pause
    // holds this connection's reading rather than this thread.
    // Counted down after the first answer is handed to the I/O thread (once
    // for the send, however many routes complete it).
    m_on_workers->fetch_add(1, std::memory_order_relaxed);
    callback = [on_workers = m_on_workers, counted = std::make_shared<std::atomic<bool>>(true),
                inner = std::move(callback)](request_ptr done) {
        inner(std::move(done));
        if (counted->exchange(false, std::memory_order_acq_rel))
            on_workers->fetch_sub(1, std::memory_order_release);
    };
    std::chrono::milliseconds pause{0};
    vyro::router::send_options options;
    options.callback_on_completing_thread = true;
    options.run_quick_handler_here = true;
    options.deferred_pause = &pause;
    options.sender_user = state->account ? state->account->uid() : detail::unknown_owner;
    vyro::util::singleton<vyro::router::router>::instance()->send_message(std::move(message), std::move(callback),
                                                                          options);
    if (m_on_workers->load(std::memory_order_acquire) > 0)
        m_poll_until = std::chrono::steady_clock::now() + io_poll_window;
    m_reader->hold_reading(state, pause);
    return true;
}

void server::impl::_send_own(vyro::protocol::Message message, const state_ptr& state)
{
    VYRO_API_IO_THREAD_ONLY();
    std::chrono::milliseconds pause{0};
    vyro::router::send_options options;
    options.deferred_pause = &pause;
    vyro::util::singleton<vyro::router::router>::instance()->send_message(
        std::move(message), vyro::router::completion_callback_t(), options);
    if (state)
        m_reader->hold_reading(state, pause);
}

void server::impl::_refuse(std::shared_ptr<message_protocol> codec, connection_t connection,
                           const vyro::protocol::Message& message, vyro::protocol::Result_Code code,
                           const std::string& what)
{
    vyro::protocol::Message answer;
    answer.set_msg_id(message.msg_id());
    answer.set_verb(message.verb());
    answer.set_path(message.path());
    answer.set_origin(message.origin());
    answer.mutable_result()->set_code(code);
    answer.mutable_result()->set_what(what);
    // A client can have every request of a flood refused: a line each was
    // tens of thousands a second, and their writing slowed the I/O thread
    // that every other client waits on.
    std::size_t left_out = 0;
    if (m_refusal_log.allow(left_out))
        VYRO_LOG_WARNING("api", "refusing %s on \"%.256s\": %s (%zu more refused)\n",
                         codec->verb_to_string(message.verb()).c_str(), message.path().c_str(), what.c_str(), left_out);
    send_message(codec, connection, answer);
}

vyro::router::completion_callback_t server::impl::_router_callback(const state_ptr& state, bool answers)
{
    std::weak_ptr<liveness> weak = m_liveness;
    std::weak_ptr<connection_state> weak_state = state;
    connection_t connection = state->handle;
    return [weak, weak_state, connection, answers](request_ptr routed) {
        if (!routed)
            return;
        auto alive = weak.lock();
        if (alive) {
            std::shared_lock<std::shared_mutex> lock(alive->mutex);
            if (alive->self) {
                auto state = weak_state.lock();
                try {
                    alive->self->_on_router_request(connection, state, std::move(routed), answers);
                } catch (const std::exception&) {
                    // On a router thread, where nobody else would know: what
                    // failed was the hand-over of what the client is owed.
                    alive->self->_answer_lost(state);
                }
                return;
            }
        }
        if ((routed->is_get() || routed->is_set()) && !routed->has_been_completed())
            routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    };
}

void server::impl::on_router_request(connection_t connection, request_ptr routed)
{
    _on_router_request(connection, _state_of(connection), std::move(routed));
}

void server::impl::_on_router_request(connection_t connection, const state_ptr& state, request_ptr routed, bool answer)
{
    if (!routed)
        return;
    // Looked at in place: a broadcast passes here once per subscription.
    m_remote_routers->activation_answered(connection, routed->message());
    // A completed request's message is its answer, written no more: sent
    // from where it is.
    const auto completed = [&routed] {
        return std::shared_ptr<const vyro::protocol::Message>(routed, &routed->message());
    };
    if (answer) {
        send_message(connection, completed(), true, state);
        return;
    }
    if (!routed->is_get() && !routed->is_set()) {
        m_fanout->deliver(connection, state, routed);
        return;
    }

    if (routed->has_been_completed()) {
        send_message(connection, completed(), false, state);
        return;
    }
    _forward(state, std::move(routed));
}

server::impl::request_ptr server::impl::_take_pending(const state_ptr& state, const std::string& uid)
{
    // Only the connection the request went to may answer it: each
    // connection has its own table.
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    auto found = state->pending.find(uid);
    if (found == state->pending.end())
        return nullptr;
    auto taken = found->second.front();
    found->second.pop_front();
    --state->pending_count;
    if (found->second.empty())
        state->pending.erase(found);
    _left_link(state, taken);
    return taken;
}

std::vector<server::impl::request_ptr> server::impl::_take_pending_of(const state_ptr& state)
{
    std::vector<request_ptr> taken;
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    state->open = false;
    if (state->link)
        taken = state->link->take_waiting();
    state->link.reset();
    for (auto& entry : state->pending)
        for (auto& request : entry.second)
            taken.push_back(std::move(request));
    state->pending.clear();
    state->pending_count = 0;
    return taken;
}

std::vector<server::impl::request_ptr> server::impl::_take_all_pending()
{
    std::vector<state_ptr> states;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        for (const auto& entry : m_connections)
            states.push_back(entry.second);
    }
    std::vector<request_ptr> taken;
    for (const auto& state : states) {
        std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
        if (state->link)
            for (auto& request : state->link->take_waiting())
                taken.push_back(std::move(request));
        state->link.reset();
        for (auto& entry : state->pending)
            for (auto& request : entry.second)
                taken.push_back(std::move(request));
        state->pending.clear();
        state->pending_count = 0;
    }
    return taken;
}

void server::impl::_complete_pending(const std::vector<request_ptr>& requests)
{
    for (const auto& pending : requests) {
        if (!pending->has_been_completed())
            pending->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    }
}

std::size_t server::impl::pending_request_count()
{
    std::vector<state_ptr> states;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        for (const auto& entry : m_connections)
            states.push_back(entry.second);
    }
    std::size_t count = 0;
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    for (const auto& state : states)
        count += state->link ? state->link->size() : state->pending_count;
    return count;
}

}  // namespace vyro::api
