#pragma once
// What the server keeps about one open connection, from its open handler to
// its close handler, split by owner: each part says which code changes it
// and on which thread. The parts are bases of the one record, so that a
// part's owner names its fields as they are, and a reader of the record
// sees whose each field is.
//
// The record is made at the connection's opening on the I/O thread and
// found through the server's table of open connections (server_impl.hpp);
// other threads hold it through a request's or a delivery's callback.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <websocketpp/server.hpp>

#include "link_queue.hpp"
#include "read_gate.hpp"
#include "read_switch.hpp"
#include "server_config.hpp"
#include "user_shares.hpp"
#include "vyro/router/request.hpp"

namespace vyro::api::detail {

// The library's endpoint, as the server configures it.
using endpoint_t = websocketpp::server<server_config>;

// The few every owner reads: set at its opening (I/O thread), never changed
// after.
struct connection_common {
    std::weak_ptr<void> handle;
    // The user who opened it.
    std::shared_ptr<user_account> account;
    // Its frames are protobuf's, not JSON's.
    bool binary = false;
};

// The reader's (connection_reader.hpp; I/O thread only): when it is read,
// and what the sweep keeps of it.
struct connection_reading {
    std::shared_ptr<message_progress> progress;
    // The client was heard from: it is alive, and is pinged only after
    // idle_timeout more of silence. What counts: its opening, a message
    // read (its first frame), a pong, a byte it took of what was written
    // to it or a read of its socket's (the sweep), and a moment the server
    // held it unread (it cannot be heard then).
    void heard(std::chrono::steady_clock::time_point when) { last_heard = when; }
    std::chrono::steady_clock::time_point last_heard{};
    // How far its peer let the kernel send at the last sweep: further now
    // means the client is reading, alive though it says nothing.
    std::uint64_t bytes_taken = 0;
    // A ping waits for its pong; and how much the client's process had
    // read of its socket when last asked, while pinged.
    std::chrono::steady_clock::time_point pinged_at{};
    bool pinged = false;
    std::optional<std::uint64_t> peer_read;
    // Every reason the server does not read it (read_gate.hpp); its actions
    // are the reader's (open_gate).
    read_gate gate;
    // The connection while its reading is paused by the gate: nothing else
    // holds a connection that neither reads nor writes. Since when, left
    // out of a message's age.
    endpoint_t::connection_ptr held_connection;
    std::chrono::steady_clock::time_point held_since{};
    // Whether the library reads it (read_switch.hpp, the one owner of
    // resuming it).
    read_switch reading;
    // Until when a throttled queue's pause holds it.
    std::unique_ptr<boost::asio::steady_timer> resume_timer;
    std::chrono::steady_clock::time_point throttled_until{};
};

// The turns' (server_turns.cpp, server_codecs.cpp; I/O thread unless said):
// what was read and not yet handled.
struct connection_turns {
    // Messages read and not yet handled, each charged to its user until it
    // is, oldest first; the gate holds it for its turn while any wait.
    struct inbound {
        endpoint_t::message_ptr frame;
        bool owed = false;
        byte_charge charge;
    };
    std::deque<inbound> inbox;
    // Whether it waits in the I/O thread's turns; whether its last message
    // is being decoded on a codec worker (its next ones wait in the inbox).
    bool in_turns = false;
    bool decoding = false;
    // Any thread: how many of the frames sent to it (answers and
    // broadcasts) are being made on the codec workers, counted from their
    // posting until the I/O thread has handed them over; while any are,
    // its next frames go the same way, so that they keep their order.
    std::atomic<std::size_t> encoding{0};
};

// The link's (server_forwarding.cpp): requests forwarded to it, for a
// connection that answers requests (a remote router, an integration).
struct connection_link {
    using request_ptr = std::shared_ptr<vyro::router::request>;
    // Under the server's m_pending_requests_mutex: the GET and SET requests
    // forwarded to it and waiting for its answer, by msg_id, oldest first;
    // and whether the connection still takes them.
    std::unordered_map<std::string, std::deque<request_ptr>> pending;
    std::size_t pending_count = 0;
    bool open = true;
    // Under the same mutex: the requests routed to it, in turns per sender,
    // each with its frame made and charged when routed (made for the first
    // one).
    struct link_frame;
    std::unique_ptr<link_queue<request_ptr, std::shared_ptr<link_frame>>> link;
    // Bytes of those requests handed to the library and not yet written
    // (any thread); whether a turn of the link is posted to the I/O thread.
    std::shared_ptr<std::atomic<std::size_t>> forwarded_unwritten = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<bool> link_turn_posted{false};
};

// The fan-out's (broadcast_fanout.hpp; any thread).
struct connection_fanout {
    // Broadcasts for it, each counted as its frame plus overhead from the
    // fan-out until the library has written it (the delivery's object gives
    // it back); and those it lost.
    std::shared_ptr<std::atomic<std::size_t>> broadcast_held = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::uint64_t> broadcasts_lost{0};
    std::atomic<bool> loss_logged{false};
};

// Its routes and subscriptions (server_admission.cpp, remote_routers.hpp;
// I/O thread): the bytes they are charged to its user with, and the
// refusals logged once per connection.
struct connection_entries {
    byte_charge table;
    bool subscription_cap_logged = false;
    bool share_logged = false;
    bool hello_refusal_logged = false;
};

struct connection_record;

// The lost-answer list's (lost_answers.hpp; under its mutex): whether the
// connection is listed, and the next one listed.
struct connection_lost {
    bool answer_lost = false;
    std::shared_ptr<connection_record> next_lost;
};

struct connection_record : connection_common,
                           connection_reading,
                           connection_turns,
                           connection_link,
                           connection_fanout,
                           connection_entries,
                           connection_lost {};

using record_ptr = std::shared_ptr<connection_record>;

}  // namespace vyro::api::detail
