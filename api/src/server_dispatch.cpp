// What happens to a client's frame, and to a router request for a client.
#include "server_impl.hpp"

#include <cstring>

#include "vyro/api/routes.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::api {

using V = vyro::protocol::Message_Verb;

namespace {

const char* const s_invalid_message_received = "INVALID_MESSAGE_RECEIVED";

bool is_utf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Verbs the router routes. OPTIONS, INVALID and unknown numbers are not.
bool is_routed_verb(V verb)
{
    switch (verb) {
    case V::Message_Verb_GET:
    case V::Message_Verb_SET:
    case V::Message_Verb_BROADCAST:
    case V::Message_Verb_REMOVE:
        return true;
    default:
        return false;
    }
}

vyro::protocol::Message invalid_message_reply(vyro::protocol::Result_Code code, const std::string& what)
{
    vyro::protocol::Message reply;
    reply.set_verb(V::Message_Verb_OPTIONS);
    reply.set_path(s_invalid_message_received);
    reply.mutable_result()->set_code(code);
    reply.mutable_result()->set_what(what);
    return reply;
}

}  // namespace

void server::impl::on_websocket_message(connection_t connection, server_t::message_ptr frame)
{
    if (!frame)
        return;
    try {
        _dispatch(connection, frame->get_payload());
    } catch (const std::exception& e) {
        _close_after_failure(connection, "message", e.what());
    } catch (...) {
        _close_after_failure(connection, "message", "an exception of unknown type");
    }
}

void server::impl::_dispatch(connection_t connection, const std::string& bytes)
{
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(connection, error);
    if (error || !con)
        return;
    auto codec = get_message_protocol(con->get_subprotocol());
    vyro::protocol::Message message;
    if (!codec->parse(bytes, message)) {
        try {
            const std::string text(bytes.c_str(), std::strlen(bytes.c_str()));
            // The reply's text field must hold UTF-8 to be written at all.
            send_message(codec, connection,
                         invalid_message_reply(vyro::protocol::Result_Code_INVALID_ARG,
                                               is_utf8(text) ? text : "the frame is not valid UTF-8"));
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("api", "websocket exception (%s).\n", e.what());
        }
        return;
    }

    if (message.path() == s_remote_router_hello) {
        add_remote_router_connection(connection, message);
        return;
    }
    if (message.verb() == V::Message_Verb_SUBSCRIBE) {
        m_subscriptions->subscribe(message.verb(), message.path(), connection, _router_callback(connection));
        return;
    }
    if (message.verb() == V::Message_Verb_UNSUBSCRIBE) {
        m_subscriptions->unsubscribe(message.verb(), message.path(), connection);
        return;
    }
    if (register_remote_route(connection, message))
        return;
    if (unregister_remote_route(connection, message))
        return;

    if (auto pending = _take_pending(connection, message.msg_id())) {
        if (message.result().code() == vyro::protocol::Result_Code_INVALID)
            pending->complete_with_error(vyro::protocol::Result_Code_FAULTED, "the answer carries no result");
        else
            pending->complete_with_message(message);
        return;
    }

    // What the router cannot route never reaches it. A refused OPTIONS gets
    // no reply, so that a client echoing what it receives cannot start a
    // loop with our replies (which are OPTIONS themselves).
    if (!is_routed_verb(message.verb()) || message.path().empty()) {
        VYRO_LOG_ERROR("api", "refusing %s on \"%.256s\": not routed\n", codec->verb_to_string(message.verb()).c_str(),
                       message.path().c_str());
        if (message.verb() != V::Message_Verb_OPTIONS) {
            auto reply = invalid_message_reply(message.path().empty() ? vyro::protocol::Result_Code_INVALID_ARG
                                                                      : vyro::protocol::Result_Code_INVALID_VERB,
                                               message.path().empty() ? "empty path" : "verb is not routed");
            reply.set_msg_id(message.msg_id());
            send_message(codec, connection, reply);
        }
        return;
    }

    if (vyro::kit::logger_manager::instance().level() >= vyro::kit::log_debug) {
        const std::string full = vyro::util::protobuf::to_string(message, true, true).substr(0, 1024);
        VYRO_LOG_DEBUG("api", "API injects %s on %.256s\n%s\n", codec->verb_to_string(message.verb()).c_str(),
                       message.path().c_str(), full.c_str());
    }
    vyro::util::singleton<vyro::router::router>::instance()->send_message(message, _router_callback(connection));
}

vyro::router::completion_callback_t server::impl::_router_callback(connection_t connection)
{
    std::weak_ptr<liveness> weak = m_liveness;
    return [weak, connection](request_ptr routed) {
        if (!routed)
            return;
        auto alive = weak.lock();
        if (alive) {
            std::shared_lock<std::shared_mutex> lock(alive->mutex);
            if (alive->self) {
                alive->self->on_router_request(connection, std::move(routed));
                return;
            }
        }
        if ((routed->is_get() || routed->is_set()) && !routed->has_been_completed())
            routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    };
}

void server::impl::on_router_request(connection_t connection, request_ptr routed)
{
    if (!routed)
        return;
    add_integration_connection(connection, routed->message());

    bool waits_for_answer = false;
    if ((routed->is_get() || routed->is_set()) && !routed->has_been_completed()) {
        {
            std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
            waits_for_answer = !m_stopping.load();
            if (waits_for_answer)
                m_pending_requests.push_back({connection, routed});
        }
        if (!waits_for_answer) {
            routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
            return;
        }
    }
    if (send_message(connection, routed->message()) || !waits_for_answer)
        return;
    // Its connection is gone or closing: nobody will answer.
    std::shared_ptr<vyro::router::request> taken;
    {
        std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
        for (auto it = m_pending_requests.begin(); it != m_pending_requests.end(); ++it) {
            if (it->request == routed) {
                taken = it->request;
                m_pending_requests.erase(it);
                break;
            }
        }
    }
    if (taken)
        _complete_pending({taken});
}

server::impl::request_ptr server::impl::_take_pending(connection_t connection, const std::string& uid)
{
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    for (auto it = m_pending_requests.begin(); it != m_pending_requests.end(); ++it) {
        if (it->request->uid() != uid)
            continue;
        // Only the connection the request went to may answer it.
        if (it->connection.owner_before(connection) || connection.owner_before(it->connection))
            continue;
        auto taken = it->request;
        m_pending_requests.erase(it);
        return taken;
    }
    return nullptr;
}

std::vector<server::impl::request_ptr> server::impl::_take_pending_of(connection_t connection)
{
    std::vector<request_ptr> taken;
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    for (auto it = m_pending_requests.begin(); it != m_pending_requests.end();) {
        if (!it->connection.owner_before(connection) && !connection.owner_before(it->connection)) {
            taken.push_back(it->request);
            it = m_pending_requests.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::vector<server::impl::request_ptr> server::impl::_take_all_pending()
{
    std::vector<request_ptr> taken;
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    for (auto& pending : m_pending_requests)
        taken.push_back(pending.request);
    m_pending_requests.clear();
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
    std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
    return m_pending_requests.size();
}

}  // namespace vyro::api
