/*
 * Runs a websocket server on its own thread and lets a test steer it and read what arrived. The
 * constructor installs three handlers and starts that thread; each connection then passes through
 * validate, open and message handling there, while the test calls the other methods from its own
 * thread. The two sides meet in the mutex-guarded fields of impl, so results are handed out as
 * copies. Outgoing envelopes go through send to send_raw, which takes the same mutex, so no caller
 * may hold it.
 */
#include "protocol_peer.hpp"

#include <mutex>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "vyro/testing/eventually.hpp"

namespace vyro::router::testing {

using server_t = websocketpp::server<websocketpp::config::asio>;

// The mutex guards current, received, subprotocols, opens, on_message and the hello settings. The
// fields port, greet and origin are written before the thread starts and only read afterwards, so
// they need no lock.
struct protocol_peer::impl {
    server_t server;
    std::thread thread;
    std::uint16_t port = 0;
    bool greet = true;
    std::string origin;
    std::mutex mutex;
    websocketpp::connection_hdl current;
    std::vector<vyro::protocol::Message> received;
    std::vector<std::string> subprotocols;
    int opens = 0;
    on_message_t on_message;
    vyro::protocol::Result_Code hello_code = vyro::protocol::Result_Code_SUCCESS;
    std::string hello_what;
    bool answer_hellos = true;
};

protocol_peer::protocol_peer(bool greet, std::string origin) : m_impl(std::make_unique<impl>())
{
    auto& s = *m_impl;
    s.greet = greet;
    s.origin = std::move(origin);
    s.server.clear_access_channels(websocketpp::log::alevel::all);
    s.server.clear_error_channels(websocketpp::log::elevel::all);
    s.server.init_asio();
    s.server.set_reuse_addr(true);
    s.server.set_validate_handler([this](websocketpp::connection_hdl hdl) {
        auto connection = m_impl->server.get_con_from_hdl(hdl);
        // Each name gets a trailing comma, so an offer of "protobuf" is recorded as "protobuf,"
        // and "protobuf2" does not match the search below. A client that offers nothing is still
        // accepted and recorded as an empty string.
        std::string offered;
        for (const auto& name : connection->get_requested_subprotocols())
            offered += name + ",";
        if (offered.find("protobuf,") != std::string::npos)
            connection->select_subprotocol("protobuf");
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->subprotocols.push_back(offered);
        return true;
    });
    s.server.set_open_handler([this](websocketpp::connection_hdl hdl) {
        {
            // The inner block releases the mutex before the greeting: send locks it again, and
            // std::mutex is not recursive, so holding it would deadlock.
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            m_impl->current = hdl;
            ++m_impl->opens;
        }
        if (m_impl->greet) {
            vyro::protocol::Message greeting;
            greeting.set_verb(vyro::protocol::Message_Verb_OPTIONS);
            greeting.set_path("/");
            greeting.set_origin(m_impl->origin);
            send(greeting);
        }
    });
    s.server.set_message_handler([this](websocketpp::connection_hdl, server_t::message_ptr frame) {
        vyro::protocol::Message message;
        if (!message.ParseFromString(frame->get_payload()))
            return;
        // The handler is copied out and run unlocked, so it may call send or replace itself
        // through set_on_message.
        on_message_t handler;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            handler = m_impl->on_message;
        }
        if (handler)
            handler(message);
        bool answer_hello = false;
        {
            // Read after the handler has run, so a handler that changes this setting affects the
            // answer to the same message.
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            answer_hello = m_impl->answer_hellos;
        }
        if (answer_hello && message.path() == "/remote_router_hello") {
            vyro::protocol::Message answer;
            answer.set_msg_id(message.msg_id());
            answer.set_verb(message.verb());
            answer.set_path(message.path());
            answer.set_origin(message.origin());
            {
                std::lock_guard<std::mutex> lock(m_impl->mutex);
                answer.mutable_result()->set_code(m_impl->hello_code);
                answer.mutable_result()->set_what(m_impl->hello_what);
            }
            send(answer);
        }
        // Recorded last: once a test sees a message in received(), its handler has returned and
        // any hello answer was already passed to send.
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->received.push_back(message);
    });
    // Port 0 lets the system pick a free port, which is read back below for port() to return.
    s.server.listen(
        websocketpp::lib::asio::ip::tcp::endpoint(websocketpp::lib::asio::ip::address::from_string("127.0.0.1"), 0));
    websocketpp::lib::asio::error_code error;
    s.port = s.server.get_local_endpoint(error).port();
    s.server.start_accept();
    s.thread = std::thread([this] { m_impl->server.run(); });
}

protocol_peer::~protocol_peer()
{
    // Stopping makes run() return so the join can finish; impl must outlive the thread, whose
    // handlers use it.
    m_impl->server.stop();
    m_impl->thread.join();
}

std::uint16_t protocol_peer::port() const { return m_impl->port; }

void protocol_peer::set_on_message(on_message_t handler)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->on_message = std::move(handler);
}

void protocol_peer::refuse_hellos(vyro::protocol::Result_Code code, const std::string& what)
{
    // Both values change under one lock, so an answer never pairs a new code with an old text.
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->hello_code = code;
    m_impl->hello_what = what;
}

void protocol_peer::answer_hellos(bool answered)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->answer_hellos = answered;
}

bool protocol_peer::send(const vyro::protocol::Message& message) { return send_raw(message.SerializeAsString()); }

bool protocol_peer::send_raw(const std::string& bytes)
{
    // Before the first connection this handle is empty and the send reports an error, giving
    // false. True means the frame was accepted for sending, not that it arrived.
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        hdl = m_impl->current;
    }
    websocketpp::lib::error_code error;
    m_impl->server.send(hdl, bytes, websocketpp::frame::opcode::binary, error);
    return !error;
}

void protocol_peer::close_connection()
{
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        hdl = m_impl->current;
    }
    websocketpp::lib::error_code error;
    m_impl->server.close(hdl, websocketpp::close::status::going_away, "", error);
}

std::vector<vyro::protocol::Message> protocol_peer::received()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->received;
}

std::vector<vyro::protocol::Message> protocol_peer::received(vyro::protocol::Message_Verb verb, const std::string& path)
{
    std::vector<vyro::protocol::Message> found;
    // The other overload locks and returns a copy, so no lock is taken here.
    for (const auto& message : received())
        if (message.verb() == verb && message.path() == path)
            found.push_back(message);
    return found;
}

std::vector<std::string> protocol_peer::subprotocols()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->subprotocols;
}

int protocol_peer::opens()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->opens;
}

bool protocol_peer::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // No lock is held here, so the condition may call received() or opens().
    return vyro::testing::eventually(condition, timeout);
}

}  // namespace vyro::router::testing
