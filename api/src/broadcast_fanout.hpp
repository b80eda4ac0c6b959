#pragma once
// Threads: deliver() runs on the thread that fans a broadcast out (a router
// thread; the I/O thread when a broadcast was routed there, by a message of
// a client's), a long frame is made on a codec worker, and _send() and
// closed() run on the I/O thread; lost() on any.
//
// The thread that fans out a broadcast makes and counts each subscriber's
// delivery here and hands it to the I/O thread (through its mailbox, or at
// once when it is that thread), the only thread that gives it to the
// library.
//
// One frame per broadcast and codec, shared by every subscribing
// connection's send queue (fanout_scope.hpp); each subscribing user is
// charged the frame once, however many of its connections hold it, until the
// last of them has written it; each connection takes at most
// `max_queue_bytes` of them (connection_fanout::broadcast_held, counted from
// the fan-out until written), and one that falls behind, whose send queue is
// full, or whose user holds all it may, loses the rest (counted, and logged
// once per connection within the log budget).
//
// A long broadcast (the codec workers' rule), or one for a connection with
// frames being made on the codec workers (connection_turns::encoding), is
// made into its frame there, once per subscribing user and codec in a
// fan-out, in that user's line for room and charged to that user while it is
// made: never on the thread of the fan-out, and never ahead of an answer for
// the same connection made there. Its frame then reaches the I/O thread
// through the mailbox too, so that the connection's frames keep their order.
//
// It holds references to the library's endpoint, the mailbox and the codec
// service, which outlive it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "codec_service.hpp"
#include "connection_record.hpp"
#include "held_frame.hpp"
#include "io_mailbox.hpp"
#include "log_budget.hpp"
#include "vyro/api/message_protocol.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/memory_room.hpp"

namespace vyro::api::detail {

class fanout_scope;

class broadcast_fanout {
public:
    using server_t = endpoint_t;
    using connection_t = std::weak_ptr<void>;
    using state_ptr = record_ptr;
    using request_ptr = std::shared_ptr<vyro::router::request>;

    // `max_queue_bytes`: what a connection's broadcasts may hold from the
    // fan-out until written; `max_send_queue_bytes`: the library's send
    // queue a delivery may not pass.
    broadcast_fanout(server_t& server, io_mailbox& mailbox, codec_service& codecs, std::size_t max_queue_bytes,
                     std::size_t max_send_queue_bytes);
    broadcast_fanout(const broadcast_fanout&) = delete;
    broadcast_fanout& operator=(const broadcast_fanout&) = delete;

    // A broadcast for one subscribing connection (`state` null once it has
    // closed: nothing to do): the fan-out's shared frame (made here for its
    // first subscriber), queued within the connection's bound or lost; any
    // thread.
    void deliver(connection_t connection, const state_ptr& state, const request_ptr& routed);
    // Broadcasts that subscribers lost; any thread.
    std::uint64_t lost() const { return m_lost.load(); }
    // I/O thread, at the connection's close: logs how many it lost, if any.
    void closed(const connection_record& state);

private:
    // A broadcast's frame in one codec (`frame`, when written), with what
    // the writing holds asked of `room` (codec_room.hpp).
    static message_protocol::serialize_result _frame(bool binary, const vyro::protocol::Message& message,
                                                     vyro::util::memory_room& room,
                                                     std::shared_ptr<prepared_frame>& frame);
    // One delivery of `frame` to the connection, counted in its bound and
    // charged to its user (the user's hold on the frame shared through
    // `shared_hold`); null when lost. Any thread.
    std::shared_ptr<frame_message> _delivery(const state_ptr& state, const std::shared_ptr<prepared_frame>& frame,
                                             std::shared_ptr<void>& shared_hold);
    // I/O thread: hands a delivery to the library unless its send queue is
    // full (the broadcast is then lost).
    void _send(connection_t connection, const state_ptr& state, const std::shared_ptr<frame_message>& message);
    void _on_workers(const state_ptr& state, const request_ptr& routed, fanout_scope* scope);
    void _lose(const state_ptr& state, const char* why);

    server_t& m_server;
    io_mailbox& m_mailbox;
    codec_service& m_codecs;
    const std::size_t m_max_queue_bytes;
    const std::size_t m_max_send_queue_bytes;
    std::atomic<std::uint64_t> m_lost{0};
    log_budget m_loss_log;
};

}  // namespace vyro::api::detail
