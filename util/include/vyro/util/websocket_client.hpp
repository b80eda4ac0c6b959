#pragma once
// The client end of a loopback websocket link to another process's local
// API server.
//
// Connects to "ws://127.0.0.1:<port>" with a port from the configured range
// (default 9010 to 9010), offering the subprotocol chosen by set_subprotocol.
// After a failed attempt or the close of an open link it tries again
// 1000 ms later on the next port of the range, cyclically, until stop.
// Before reporting a connection open it checks that the server's socket
// belongs to this process's user; a server of another user is dropped and
// counted as a failed attempt.
//
// Callbacks (each may be empty) and their threads:
//   on_open     the link opened                 client thread, no lock held
//   on_message  a complete frame arrived         client thread, no lock held
//   on_close    an open link closed; also once  client thread; the stopping
//               from stop() when it was open     thread in the stop case
//   on_fail     an attempt failed before opening client thread, no lock held
// on_message may call send, never stop (which joins the client thread).
//
// Lifecycle: construct, set_port/set_port_range, set_subprotocol, start,
// send at any time (true only while the link is open), stop, destroy. One
// start/stop cycle per object: a second start after stop is refused with a
// log line. The destructor stops the client. Log lines under "util"; the
// websocket library's own reports reach "global" through klogger.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/frame.hpp>

#include "vyro/protocol/message.pb.h"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::util {

extern const int g_reconnection_timeout;

class websocket_client : public rw_lockable {
public:
    enum class sub_protocol : std::int32_t {
        protobuf = 0,
        json = 1,
        none = 2,
    };
    using callback_t = std::function<void()>;
    using message_callback_t = std::function<void(const std::string&)>;

    websocket_client(callback_t on_open, message_callback_t on_message, callback_t on_close, callback_t on_fail);
    virtual ~websocket_client();
    websocket_client(const websocket_client&) = delete;
    websocket_client& operator=(const websocket_client&) = delete;

    virtual void start();
    // Returns once the client thread has ended. No closing handshake is sent.
    virtual void stop();

    void set_subprotocol(sub_protocol protocol, websocketpp::frame::opcode::value opcode);
    sub_protocol subprotocol();
    void set_port(std::uint16_t port);
    // Assertion: first_port <= last_port.
    void set_port_range(std::uint16_t first_port, std::uint16_t last_port);
    // The port of the latest attempt (0 before the first attempt).
    std::uint16_t port();

    // False when the link is not open or the library refuses the frame.
    bool send(const std::string& payload);
    // The envelope {verb, path} as JSON text.
    bool send(vyro::protocol::Message_Verb verb, const std::string& path);
    // The message's protobuf binary form.
    bool send(const google::protobuf::Message& message);
    // Waits until the frames accepted by send have been written to the
    // socket (or the link is no longer open), at most `timeout`; true when
    // nothing is left. stop drops what is still unwritten.
    bool wait_until_sent(std::chrono::milliseconds timeout);
    // Reads nothing more from the open link for `pause` (added to a hold
    // under way), the frames already read still arriving. Lets the owner
    // slow the other side down (a throttled queue's pause) without the
    // client thread sleeping. Meant for on_message, where it takes effect
    // before the next read; from any other thread the hold is handed to the
    // client's thread and begins there.
    void hold_reading(std::chrono::milliseconds pause);

private:
    void run();
    // The client thread's steps; the writer lock is held by the caller of
    // _next_port and _connect, by nobody for the handlers.
    void _next_port();
    bool _connect();
    bool _peer_is_own_user(websocketpp::connection_hdl hdl);
    void on_open(websocketpp::connection_hdl hdl);
    void on_close_or_fail(bool closed);

    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::util
