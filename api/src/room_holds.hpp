#pragma once
// I/O thread only. The one owner of what waits for its user's room: the
// requests a connection sent that wait to go into the router (parked), and
// the connections whose reading is held until room comes back. The rules
// are waiting_room.hpp's; this applies them with the server's accounts, its
// room waker and a timer of the I/O service.
//
// The read gate holds a connection with requests waiting for room
// (`parked`), whose last message was let in past its user's share (`owed`)
// while room is coming back, or whose user holds its whole share of bytes
// while room is coming back, or (unless it owes answers) its share of
// requests waiting for answers (`share`), or whose next frame waits for
// room (`frame_room`). Room coming back (the accounts' room_waker, from any
// thread) has the I/O thread look (look(), through the mailbox), once for
// any number of returns until it runs: it charges waiting frames, takes
// waiting requests as room allows, releases those reasons and gives codec
// jobs waiting for room their turns. The timer is armed only for what time
// decides (a parked request refused after `room_timeout` with no room back)
// and as a backstop of a quarter of it for what no return of room tells.
//
// A frame that waits for room is charged by the connection reader
// (connection_reader::charge_waiting_frame), which hands such a connection
// here (hold_for_room) and asks whether one waits (waits_for_room). What
// only the server does comes through `hooks`, called on the I/O thread from
// inside these functions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection_record.hpp"
#include "user_shares.hpp"
#include "vyro/api/message_protocol.hpp"
#include "vyro/protocol/message.pb.h"
#include "waiting_room.hpp"

namespace vyro::api::detail {

class connection_reader;

class room_holds {
public:
    using state_ptr = record_ptr;
    using connection_t = std::weak_ptr<void>;
    using codec_ptr = std::shared_ptr<message_protocol>;

    struct hooks {
        // Sends a request into the router, charged to its sender's user
        // (the server's _inject): false, with the message left as it was,
        // when its user has no room for it now.
        std::function<bool(const state_ptr&, const codec_ptr&, vyro::protocol::Message&, std::size_t, byte_charge*)>
            inject;
        // Answers the message on its connection with an error result.
        std::function<void(const codec_ptr&, connection_t, const vyro::protocol::Message&, vyro::protocol::Result_Code,
                           const std::string&)>
            refuse;
        // Codec jobs that wait for room go again in their users' turns;
        // whether any wait.
        std::function<bool()> wake_room_jobs;
        // Requests forwarded to the connection that wait for its answer.
        std::function<std::size_t(const state_ptr&)> owed_answers;
    };

    // `request_overhead`: what a request is counted as beyond its frame.
    // `stopping`: once set, nothing more is looked at.
    room_holds(boost::asio::io_context& io, room_waker& waker, connection_reader& reader,
               std::chrono::milliseconds room_timeout, std::size_t request_overhead, const std::atomic<bool>& stopping,
               hooks calls);
    ~room_holds();
    room_holds(const room_holds&) = delete;
    room_holds& operator=(const room_holds&) = delete;

    // Keeps a request that the server could not send into the router until
    // there is room, with `paid`, what its bytes were charged as they
    // arrived, as its charge. Refused NOT_READY when no room can come (for
    // one that waits for its user's share: its user holds only what stays,
    // user_account::refills; for one charged as it arrived, which waits
    // only for the server's total: user_account::total_room_can_come),
    // or none came back for `room_timeout`.
    void park(const state_ptr& state, const codec_ptr& codec, vyro::protocol::Message message, std::size_t size,
              byte_charge paid);
    // Whether requests of the connection wait: its next ones wait behind.
    bool parks(const state_ptr& state) const { return m_room.parks(state); }
    // Flow control after a message of the connection was handled.
    void hold_for_room(const state_ptr& state, bool owed);
    // Holds the connection for `why` and looks at it until its room reasons
    // have gone.
    void hold_for_room(const state_ptr& state, read_gate::reason why);
    bool waits_for_room(const state_ptr& state);
    // The look that room coming back posts (and the timer runs).
    void look();
    // The connection closed: its parked requests go, unanswered.
    void forget(const state_ptr& state);
    // How often the I/O thread looked (any thread): only when room came
    // back, something began to wait, or the backstop ran.
    std::uint64_t looks() const { return m_looks.load(); }

private:
    // The server's side of the rules (waiting_room.hpp's environment).
    struct server_side {
        using connection = connection_record;
        struct request {
            codec_ptr codec;
            vyro::protocol::Message message;
            std::size_t size = 0;
            // What it holds while it waits (what it arrived with, or its
            // wait's charge).
            byte_charge charge;
        };
        using quiet = room_waker::quiet_scope;

        room_holds& holds;

        read_gate& gate(connection& state) { return state.gate; }
        room_facts facts(connection& state, const request* item = nullptr);
        std::size_t owed_answers(const std::shared_ptr<connection>& state);
        bool take_on_arrival(const std::shared_ptr<connection>& state, request& item);
        bool hold_waiting(connection& state, request& item, bool& paid);
        bool take(const std::shared_ptr<connection>& state, request& item, bool paid);
        bool hold_again(connection& state, request& item, bool paid);
        void refuse(const std::shared_ptr<connection>& state, request& item);
        bool charge_waiting_frame(const std::shared_ptr<connection>& state);
        bool stopping();
        void count_waiter(bool counted);
        void wake();
        void take_wake();
        bool wake_room_jobs();
        void arm(std::chrono::steady_clock::time_point when);
        void disarm();
    };

    boost::asio::steady_timer m_timer;
    room_waker& m_waker;
    connection_reader& m_reader;
    const std::size_t m_request_overhead;
    const std::atomic<bool>& m_stopping;
    hooks m_hooks;
    server_side m_side{*this};
    waiting_room<server_side> m_room;
    std::atomic<std::uint64_t> m_looks{0};
};

}  // namespace vyro::api::detail
