#pragma once
// The websocket library's configuration for the local API server: the shared
// endpoint configuration (asio without TLS, loggers bridged to ours) with two
// additions that let the server see what a connection is doing between its
// frames:
//
// - every connection object carries a connection_data (its base class): a
//   `message_progress`, and a slot that holds its place among the server's
//   connections until the object is gone;
// - the connection's message manager notes in that progress when a data
//   message begins to arrive; the server's message handler notes when it is
//   complete. A message that has begun and not ended is a frame someone is
//   still sending, which the server bounds in time (the library bounds only
//   its size).
//
// The manager is made by the connection's constructor right after the base,
// on the same thread, and finds its progress through a thread-local hand-over.
// Outgoing frames also take buffers from the manager: threads that send mark
// themselves with outgoing_scope, so that only arrivals count.
//
// Threads: a connection's progress is read and written on the server's I/O
// thread only; it and the connection object may be destroyed on any thread,
// and then give back what they hold of their user's share.

#include <chrono>
#include <functional>
#include <memory>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/message_buffer/alloc.hpp>

#include "message_admission.hpp"
#include "metered_socket.hpp"
#include "user_shares.hpp"
#include "vyro/util/websocket_config.hpp"

namespace vyro::api::detail {

struct message_progress {
    bool in_progress = false;
    std::chrono::steady_clock::time_point began{};
    // Set by the server's connection reader when it takes the connection
    // in (connection_reader.hpp): asked when a message begins, with its
    // first frame's size; answers whether the message may be read
    // (message_admission::begin).
    std::function<bool(std::size_t)> on_begin;
    // What the connection's messages are charged from their first header
    // byte to their end, and whether it was refused for what it sent.
    message_admission admission;
};

// Marks the calling thread as sending through the server while it lives.
class outgoing_scope {
public:
    outgoing_scope();
    ~outgoing_scope();
    outgoing_scope(const outgoing_scope&) = delete;
    outgoing_scope& operator=(const outgoing_scope&) = delete;
    static bool active();
};

// The hand-over from a connection's base to its message manager.
std::shared_ptr<message_progress>& constructing_progress();

class connection_data {
public:
    connection_data() : m_progress(std::make_shared<message_progress>()) { constructing_progress() = m_progress; }
    connection_data(const connection_data&) = delete;
    connection_data& operator=(const connection_data&) = delete;

    std::shared_ptr<message_progress> m_progress;
    // Whatever the server keeps alive exactly as long as the connection
    // object (its place among the open connections and its user's).
    std::shared_ptr<void> m_slot;
    // The user who opened it (what is written to it is charged to that
    // user by the frames themselves, held_frame.hpp).
    std::shared_ptr<user_account> m_account;
};

template <typename message>
class tracking_msg_manager : public websocketpp::message_buffer::alloc::con_msg_manager<message> {
public:
    using base = websocketpp::message_buffer::alloc::con_msg_manager<message>;
    using ptr = std::shared_ptr<tracking_msg_manager>;
    using weak_ptr = std::weak_ptr<tracking_msg_manager>;
    using message_ptr = typename base::message_ptr;

    tracking_msg_manager() : m_progress(std::move(constructing_progress())) {}

    message_ptr get_message() { return base::get_message(); }

    // Called for the first frame of every incoming message (control frames
    // included) and for every outgoing data frame.
    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size)
    {
        if (m_progress && !outgoing_scope::active() && !websocketpp::frame::opcode::is_control(op) &&
            !m_progress->in_progress) {
            m_progress->in_progress = true;
            m_progress->began = std::chrono::steady_clock::now();
            // A refused message is not given the room it claims: the server
            // stops reading the connection and closes it.
            if (m_progress->on_begin && !m_progress->on_begin(size))
                return base::get_message(op, 0);
        }
        return base::get_message(op, size);
    }

private:
    std::shared_ptr<message_progress> m_progress;
};

struct server_config : public vyro::util::websocket_endpoint_config<websocketpp::config::asio> {
    using type = server_config;
    using base_config = vyro::util::websocket_endpoint_config<websocketpp::config::asio>;
    using connection_base = connection_data;
    using message_type = base_config::message_type;
    using con_msg_manager_type = tracking_msg_manager<message_type>;

    // Reads pass a frame meter before the library sees them
    // (metered_socket.hpp).
    struct transport_config : public base_config::transport_config {
        using socket_type = metered_socket_endpoint;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

}  // namespace vyro::api::detail
