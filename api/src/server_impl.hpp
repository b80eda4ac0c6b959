#pragma once
// The hidden state of the local API server. See server.hpp for the contract.
// This header says who hands what to whom between the server's threads; each
// class's own rules are in its header, whose first line names its thread.
//
// The threads: the I/O thread (the worker thread: the library's handlers, the
// accept loop, the sweep, the mailbox's posts), router threads (request
// completions and subscription deliveries, a broadcast's fan-out), the codec
// workers (codec_service.hpp) and the janitor (janitor.hpp). Only the I/O
// thread calls the library.
//
// Client -> I/O thread. connection_acceptor admits a socket and hands it to
// connection_reader, which charges each frame as the library reads it
// (message_admission.hpp) and pauses its reading by the read gate's reasons
// (resumed by read_switch.hpp alone). What the server keeps of a
// connection is connection_record.hpp's, split by owner. A message read
// goes to its connection's turn
// (server_turns.cpp), then is decoded inline or handed to the codec service.
//
// I/O thread -> codec workers -> I/O thread. A long or costly frame is posted
// to codec_service in its user's turn, the connection held (`codec`); the
// message, or the job's failure, comes back through m_mailbox and the I/O
// thread acts on it (_decoded). Long frames for a client are encoded the same
// way from whichever thread has the message, and the I/O thread writes each
// when its job posts it (_encoded), in the connection's order. A job that
// finds the total spent waits in codec_service's line for room instead.
//
// I/O thread -> router threads. A request goes into the router on the I/O
// thread; its answer callback holds the connection's state, and the router
// thread that completes it makes the answer's frame (or posts its encode)
// and hands it to m_mailbox. on_router_request reaches this object through
// m_liveness, which the destructor clears, waiting for the callbacks under
// way, before any member goes.
//
// Router thread -> I/O thread (broadcasts). broadcast_fanout runs on the
// delivering router thread, outside the registry's lock, and posts one job
// per delivery to m_mailbox.
//
// Router threads -> links. A GET or SET routed to a remote router's link has
// its frame made on the routing thread (a long one routed on the I/O thread
// on a codec worker, server_forwarding.cpp) and is queued under
// m_pending_requests_mutex (link_queue.hpp); a turn of the link is posted to
// the I/O thread (through m_link_waker once a written frame frees room),
// which hands its frames to the library. remote_routers (hellos, routes,
// integrations) is the I/O thread's alone; an activation answered elsewhere
// is handed to it through the mailbox.
//
// Any thread -> room_holds (I/O thread). Bytes given back anywhere wake the
// room waker (user_shares.hpp), which posts one look of room_holds to the
// mailbox; room_holds takes parked requests, has the reader charge waiting
// frames, releases the gates' room reasons and wakes codec_service's line.
//
// I/O thread -> janitor. A closed connection's routes and subscriptions are
// withdrawn on the janitor's thread, in batches, so that the I/O thread
// never waits long for the registry's lock.
//
// Locks. m_connections_mutex guards changes to m_connections, which only the
// I/O thread makes; that thread reads the table without it, others under it
// (_state_of), so a message's way never takes it: the I/O thread finds a
// connection's state once per message and hands it along. The table-wide
// walks of stop and pending_request_count take it briefly.
// m_pending_requests_mutex guards each connection's pending requests, its
// `open` flag and its link queue. Neither is held across a router call or a
// send, nor taken while the other is held. The mailbox's, the codec workers',
// the codec line's, the janitor's and the room waker's mutexes are leaves
// (see their headers); m_link_waker's is held only while a link's turn is
// posted. m_liveness's shared mutex is held by a callback while it runs and
// taken exclusively by the destructor. m_started_mutex and m_thread_mutex
// guard the I/O thread's start and join.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/server.hpp>

#include "codec_service.hpp"
#include "connection_acceptor.hpp"
#include "connection_record.hpp"
#include "connection_reader.hpp"
#include "fanout_scope.hpp"
#include "held_frame.hpp"
#include "inline_decode_clock.hpp"
#include "io_mailbox.hpp"
#include "lost_answers.hpp"
#include "janitor.hpp"
#include "link_queue.hpp"
#include "log_budget.hpp"
#include "peer_owner.hpp"
#include "read_gate.hpp"
#include "read_switch.hpp"
#include "remote_routers.hpp"
#include "room_holds.hpp"
#include "server_config.hpp"
#include "vyro/api/http_server.hpp"
#include "vyro/api/message_protocol.hpp"
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/message_protocol_protobuf.hpp"
#include "vyro/api/server.hpp"
#include "vyro/api/subscriptions.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"
#include "vyro/router/request.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {

namespace detail {
class broadcast_fanout;
}  // namespace detail

class server::impl {
public:
    using server_t = websocketpp::server<detail::server_config>;
    using connection_t = std::weak_ptr<void>;
    using request_ptr = std::shared_ptr<vyro::router::request>;

    // What the server keeps about one open connection, split by owner.
    using connection_state = detail::connection_record;
    using state_ptr = std::shared_ptr<connection_state>;

    explicit impl(const server_parameters* parameters);
    ~impl();

    void start();
    void wait_until_started();
    void stop_accepting_new_connections();
    void stop();
    void wait_until_stopped();

    // The port the server listens on, 0 when it does not.
    std::uint16_t listening_port();
    // Forwarded requests still waiting for a client's answer.
    std::size_t pending_request_count();
    // Connections accepted and not yet gone (the cap counts these).
    std::size_t live_connection_count() const { return m_live->load(); }
    // The bytes every user's clients make the server hold, counted against
    // the total budget.
    std::size_t held_bytes() const { return m_shares->total_bytes(); }
    // How often the I/O thread looked at what waits for room: only when
    // room came back, something began to wait, or the backstop ran.
    std::uint64_t room_checks() const { return m_holds->looks(); }
    // Requests sent into the router whose first completion has not yet
    // handed its answer over (the I/O thread polls while there are some).
    int requests_on_workers() const { return m_on_workers->load(); }
    // Broadcasts that subscribers lost because they fell behind.
    std::uint64_t broadcasts_lost() const;
    // The limits in force (the connection cap clamped to the descriptors).
    const server_parameters& limits() const { return m_limits; }
    // The subscriptions registry (for tests).
    subscriptions& registry() { return *m_subscriptions; }
    // The users' accounts (for tests: another user's bytes charged in
    // place, to bring the server to its total exactly).
    detail::user_shares& shares() { return *m_shares; }
    // The thread that runs clean-up work in order (tests post to it and
    // wait until it is idle).
    detail::janitor& janitor() { return m_janitor; }
    // Tests: the next `count` frames made for a link on the codec workers
    // throw std::bad_alloc before they are made.
    static std::atomic<int>& failing_link_frames();
    // Tests: the next `count` hand-backs of a codec job to the I/O thread
    // throw std::bad_alloc, as when posting it cannot allocate.
    static std::atomic<int>& failing_hand_backs();
    // Client frames decoded so far on the I/O thread and on the codec
    // workers.
    struct decode_counts {
        std::uint64_t inline_decodes = 0;
        std::uint64_t worker_decodes = 0;
    };
    decode_counts decodes() const { return {m_inline_decodes.load(), m_worker_decodes.load()}; }
    // Tests: the rules of the inline decodes' time (inline_decode_clock.hpp)
    // for servers made from now on.
    static detail::inline_decode_clock::rules& inline_decode_rules();
    // For fuzzing: a connection object that is never started (what is sent
    // to it goes nowhere), taken as open; frames given to dispatch_frame go
    // through the whole dispatch with the codec given, on the caller's
    // thread, which stands in for the I/O thread during each of these
    // calls (the server must not run).
    connection_t open_detached_connection();
    // A one-frame message read from a detached connection, the way a read
    // brings it: the frame meter names its frame, the library begins it,
    // then hands it over whole (on_websocket_message). False when the
    // admission paused or refused it instead.
    bool arrive_on_detached(connection_t connection, server_t::message_ptr frame);
    // Runs what other threads posted to the I/O service (for fuzzing, on
    // the thread that stands in for the I/O thread).
    void run_posted();
    void dispatch_frame(connection_t connection, std::shared_ptr<message_protocol> codec, const std::string& bytes);
    // For tests: holds the table of open connections on the calling thread
    // while the lock lives. Only a connection's opening and closing (and a
    // look-up off the I/O thread) wait for it.
    std::unique_lock<std::mutex> hold_connections_table() { return std::unique_lock<std::mutex>(m_connections_mutex); }

    static void workerThread(void* argument);
    void on_worker_thread();

    bool on_websocket_validate(connection_t connection);
    void on_websocket_connection_open(connection_t connection);
    void on_websocket_connection_close(connection_t connection);
    void on_websocket_message(connection_t connection, server_t::message_ptr frame);

    static std::shared_ptr<message_protocol> get_message_protocol(const std::string& subprotocol);
    // What a request sent into the router is counted as beyond its frame: the
    // request object, its envelope and the router's bookkeeping.
    static constexpr std::size_t request_overhead = 1024;
    // The text of the NOT_READY that stands for a long answer its user's
    // clients may not be owed now.
    static const char* const owed_past_share_text;
    // True when the frame was handed to the library, or, off the I/O
    // thread, posted to it. Both drop (with a log line) a message for a
    // connection that is gone or closing, or that the codec cannot write; a
    // connection whose send queue would pass the limit is closed instead.
    // The queue's size is the library's, which only the I/O thread may read:
    // a sender on another thread (a router thread completing a request)
    // posts the check and the send there, one hop as the library's own send
    // makes from another thread.
    // `owed`: what is sent is charged to the connection's user (an answer,
    // a refusal, a greeting), past its share if need be; a request forwarded
    // to the connection is not: its sender holds what it costs.
    bool send_message(std::shared_ptr<message_protocol> codec, connection_t connection, vyro::protocol::Message message,
                      bool owed = true);
    bool send_message(connection_t connection, const vyro::protocol::Message& message, bool owed = true);
    // The message held where it is (a completed request's), not copied;
    // `state`: the connection's, when the caller has it.
    bool send_message(connection_t connection, std::shared_ptr<const vyro::protocol::Message> message, bool owed = true,
                      state_ptr state = nullptr);
    // The open connection of `connection`; null, with the message that can
    // no longer go logged, once it has closed.
    server_t::connection_ptr open_connection(connection_t connection, const vyro::protocol::Message& message);
    // Whether the caller runs on the server's I/O thread (or stands in for
    // it now: a detached connection's calls, io_thread.hpp).
    static bool on_io_thread();
    // A message as a debug line shows it.
    static std::string debug_text(const vyro::protocol::Message& message);

    void on_router_request(connection_t connection, request_ptr request);

    // The loopback content server, whether or not it runs.
    http_server& content_server() { return m_http_server; }

private:
    struct liveness {
        std::shared_mutex mutex;
        impl* self = nullptr;
    };

    // The router callback of one connection, safe to outlive this object:
    // for the requests routed to it or, `answers`, for the completion of
    // the requests it sent.
    vyro::router::completion_callback_t _router_callback(const state_ptr& state, bool answers = false);
    // `state` is null once the connection has closed.
    void _on_router_request(connection_t connection, const state_ptr& state, request_ptr request, bool answer = false);
    // The open connection's state; null once it has closed. Any thread: on
    // the I/O thread without m_connections_mutex (see the thread map).
    state_ptr _state_of(connection_t connection);
    // A client's frame, decoded: pure work, for any thread.
    struct decoded_frame {
        vyro::protocol::Message message;
        message_protocol::parse_result parsed = message_protocol::parse_result::refused;
        // For a frame that does not parse: the text its refusal carries.
        std::string refusal;
        std::size_t size = 0;
    };
    // What the decode holds besides the frame is asked of `room` (null: no
    // bound); parsed is no_room when it said no.
    static decoded_frame _decode(message_protocol& codec, const std::string& bytes, vyro::util::memory_room* room);
    // A short frame decoded on the I/O thread, its time counted to its user
    // (inline_decode_clock.hpp). I/O thread. `state`: the connection's, null once it
    // has closed.
    decoded_frame _decode_inline(const state_ptr& state, message_protocol& codec, const std::string& bytes,
                                 vyro::util::memory_room* room);
    // Decodes and acts on a frame at once, with no bound on the decode's
    // room (the fuzzers' path).
    void _dispatch(connection_t connection, const state_ptr& state, std::shared_ptr<message_protocol> codec,
                   const std::string& bytes);
    // What a decoded frame asks for (I/O thread).
    void _act(connection_t connection, const state_ptr& state, const std::shared_ptr<message_protocol>& codec,
              decoded_frame& frame);
    // Codec workers (server_codecs.cpp). A long frame is decoded there, in
    // its user's turn, while the read gate holds its connection; the I/O
    // thread then acts on it and reads on.
    struct decode_job;
    void _decode_on_workers(const server_t::connection_ptr& con, const state_ptr& state,
                            std::shared_ptr<message_protocol> codec, server_t::message_ptr frame, bool owed,
                            detail::byte_charge paid);
    void _decoded(const std::shared_ptr<decode_job>& job);
    // Posts a codec job's continuation (`then`) to the I/O thread; when
    // memory runs out for that, the job's connection is closed there
    // instead (_answer_lost). Any thread; never throws.
    template <typename job_t>
    void _hand_back(const std::shared_ptr<job_t>& job, void (impl::*then)(const std::shared_ptr<job_t>&)) noexcept;
    // A message for a client, made into its frame there when the thread
    // that has it would otherwise write a long one (or one behind such)
    // itself, or when an answer owed to a user within its share meets the
    // server's total; from any thread (`paid`: what the caller's request
    // paid for it). The frame, charged to the connection's user, goes to
    // the I/O thread, which hands it over (_encoded); an encode that fails
    // closes the connection.
    struct encode_job;
    void _encode_on_workers(const server_t::connection_ptr& con, const state_ptr& state,
                            std::shared_ptr<message_protocol> codec,
                            std::shared_ptr<const vyro::protocol::Message> message, bool owed,
                            detail::byte_charge paid);
    // With what the work holds besides its input charged (`transient`):
    // false when its frame, made, waits in its user's line for room for
    // the rest of its charge (the room job's `need` and `holds` then say
    // what it waits for and holds).
    bool _encode(encode_job& job, detail::room_job& room, detail::byte_charge transient);
    void _encoded(const std::shared_ptr<encode_job>& job);
    // Whether a client's frame is decoded on the workers: a long one, a
    // short JSON text whose nesting makes its decoding slow, or any frame of
    // a user whose inline decodes have taken their slice of the I/O
    // thread's time (m_decode_clock). I/O thread.
    bool _decodes_on_workers(message_protocol& codec, const std::string& bytes, const state_ptr& state);
    // send_message's work: the message held, not copied (an answer is its
    // request's). From any thread: a long message, or one for a connection
    // with frames being made on the codec workers, is made there in its
    // user's turn (the caller's prepaid charge goes with it); a short one
    // where it is. `state`: the connection's, when the caller has it.
    bool _send(std::shared_ptr<message_protocol> codec, connection_t connection,
               std::shared_ptr<const vyro::protocol::Message> message, bool owed, state_ptr state = nullptr);
    // Puts the connection in the turns of the I/O thread (once).
    void _queue_turn(const server_t::connection_ptr& con, const state_ptr& state);
    // A client's message, then flow control for its connection.
    // `paid`: what the message is charged as it waits (its arrival's
    // charge, with its place in the inbox if it waited there), which pays
    // for its request when its user has no room left (_inject), or for an
    // answer made at once; it keeps its user's one message past the share
    // if the message is that one (message_admission::end).
    // `state`: the connection's (null once it has closed), found once for
    // the message's whole way.
    void _handle_message(const server_t::connection_ptr& con, const state_ptr& state,
                         const server_t::message_ptr& frame, bool owed, detail::byte_charge paid);
    // Turns (server_turns.cpp, I/O thread). From the library's read handler:
    // true when the message waits in its connection's inbox (this turn
    // handled messages_per_turn already, or others wait before it), which
    // stops the connection's reading; false when it is to be handled now.
    // The inbox takes `arrived` (its arrival's charge) only when it keeps
    // the message.
    bool _wait_turn(const server_t::connection_ptr& con, const state_ptr& state, const server_t::message_ptr& frame,
                    bool owed, detail::byte_charge& arrived);
    // Handles up to messages_per_turn messages of the next connection in
    // turn, and reads it again once its inbox is empty (unless its reading
    // is held); false when no connection waits.
    bool _take_reading_turn();
    // Closes `con` 1013 because what it sent or is owed (`what`) passes the
    // server's total budget, with a line in that log's budget.
    void _close_past_total(const server_t::connection_ptr& con, const std::string& what);
    // `size`: the frame's bytes, charged to the sender's user until the
    // request completes. False, with `message` left as it was, when its
    // user has no room for it now (bytes or waiting requests). `paid`:
    // what its bytes are charged with already (null: the caller's prepaid
    // scope's, taken only when it pays; empty: taken from that scope into
    // it), which becomes the request's charge when its user has no room
    // for a new one, topped up past the share, never past the total; on
    // failure it holds them still (given back on success).
    bool _inject(const state_ptr& state, const std::shared_ptr<message_protocol>& codec,
                 vyro::protocol::Message& message, std::size_t size, detail::byte_charge* paid = nullptr);
    void _subscribe(const state_ptr& state, const std::string& path);
    // Answers `message` on its own connection with its own msg_id, verb,
    // path and origin and an error result.
    void _refuse(std::shared_ptr<message_protocol> codec, connection_t connection,
                 const vyro::protocol::Message& message, vyro::protocol::Result_Code code, const std::string& what);
    // A message of the server's own into the router, from the I/O thread:
    // never sleeps; the throttle's pause, if any, holds `state`'s reading.
    void _send_own(vyro::protocol::Message message, const state_ptr& state);
    // Takes the oldest pending request with this uid forwarded to this
    // connection out of its table; null when there is none.
    request_ptr _take_pending(const state_ptr& state, const std::string& uid);
    // Forwarding (server_forwarding.cpp). A GET or SET routed to a
    // connection that must answer it waits at the connection's link queue in
    // its sender's turn, is sent when its turn comes, and is pending until
    // answered; it completes NOT_READY when the link's slots for its sender
    // are taken, UNREACHABLE when the connection is gone (`state` null).
    // A request routed on the I/O thread whose frame is made on a codec
    // worker and fails there (an allocation) completes FAULTED with what
    // failed, its payload left out, and gives back what its copy held.
    void _forward(const state_ptr& state, request_ptr request);
    // The request's frame made (`bytes`, empty when the codec cannot write
    // it): to the link's queue, or refused; any thread.
    void _queue_forwarded(const state_ptr& state, request_ptr request, const std::shared_ptr<message_protocol>& codec,
                          std::string bytes);
    // The user a request is counted for at a link: its sender's, or this
    // process's user for its own.
    static std::uint32_t _link_user(const request_ptr& request);
    // Posts a turn of the connection's link to the I/O thread (once until it
    // runs); any thread.
    void _wake_link(const state_ptr& state);
    // I/O thread: sends requests of the link in turn while the library holds
    // few enough of its bytes and its senders may have more in flight.
    void _run_link(const state_ptr& state);
    // A request in flight at the link left it (answered or given up), with
    // m_pending_requests_mutex held: its sender's slot comes back.
    void _left_link(const state_ptr& state, const request_ptr& request);
    // Takes a request that was to be sent back out of the connection's
    // pending ones; false when it is no longer there (answered meanwhile).
    bool _unsend(const state_ptr& state, const request_ptr& request);
    std::vector<request_ptr> _take_pending_of(const state_ptr& state);
    std::vector<request_ptr> _take_all_pending();
    static void _complete_pending(const std::vector<request_ptr>& requests);
    void _close_after_failure(connection_t connection, const char* where, const char* what);
    // What the connection waits for (an answer, or its message decoded)
    // was lost on its way to the I/O thread (memory ran out): the
    // connection is closed there. Any thread; allocates nothing.
    void _answer_lost(const state_ptr& state) noexcept;
    // Closes the connections so listed. I/O thread.
    void _close_lost_answers();
    bool _wait_before_retry();

    // The I/O thread's loop (server_turns.cpp): the io_context's run(),
    // with the mailbox's jobs ahead of each handler and the connections'
    // turns when no handler is ready; and for a moment after a request went
    // to a router worker it polls instead of sleeping, so that the answer is
    // written without the I/O thread being woken (one request in flight
    // costs two thread switches fewer).
    void _run_io();

    // Charges a route or subscription of `cost` bytes to the connection's
    // user (logged once per connection when refused).
    bool _charge_entry(const state_ptr& state, std::size_t cost, const std::string& path);
    // Gives back what withdrawn routes and subscriptions were charged.
    void _settle_table(const state_ptr& state);
    // Logs a refusal of the connection's user once per connection.
    void _log_share(const state_ptr& state, const char* what, std::size_t bytes);

    // Hands a frame to the library unless the connection's send queue would
    // pass its bound (the connection is then closed).
    bool _send_on_io_thread(const server_t::connection_ptr& con, const std::shared_ptr<detail::frame_message>& frame);
    // What `message`, serialised as `bytes`, is charged to the connection's
    // user as an answer owed: within the user's share plus this message; a
    // short one past it (it takes its request's place); a long one past it
    // is replaced in `bytes` by a short refusal that says so. Empty when the
    // total is spent.
    // `paid`: what the caller's prepaid scope held for the user; `working`:
    // what the work that made `bytes` held (the codec job's transient
    // charge), which with `paid` becomes the answer's charge, so that only
    // what passes them needs room. Nothing (`working` then holds both) when
    // `may_wait` and the user may be owed it but the server's total is
    // spent while room can come: the caller has it wait in its user's line.
    std::optional<detail::byte_charge> _charge_owed(const server_t::connection_ptr& con,
                                                    const std::shared_ptr<message_protocol>& codec,
                                                    const vyro::protocol::Message& message, std::string& bytes,
                                                    detail::byte_charge paid, detail::byte_charge& working,
                                                    bool may_wait);

    std::string m_host;
    std::uint16_t m_first_port = 0;
    std::uint16_t m_last_port = 0;
    std::set<std::string> m_protocols;
    server_parameters m_limits;
    std::size_t m_max_send_queue_bytes = 0;
    server_t m_server;
    // The accept loop, with the listening socket the worker's bind loop opens.
    std::unique_ptr<detail::connection_acceptor> m_connection_acceptor;
    std::atomic<std::uint16_t> m_bound_port{0};
    std::unique_ptr<detail::connection_reader> m_reader;
    // Answers that router threads hand to the I/O thread.
    std::unique_ptr<detail::io_mailbox> m_mailbox;
    // Connections whose answer memory kept from reaching the I/O thread;
    // closed there at the mailbox's next turn.
    detail::lost_answers m_lost_answers;
    // Requests sent to the router and not yet answered (their callbacks may
    // outlive this object), and until when the I/O thread polls for them.
    std::shared_ptr<std::atomic<int>> m_on_workers = std::make_shared<std::atomic<int>>(0);
    std::chrono::steady_clock::time_point m_poll_until;  // I/O thread
    // A connection's messages handled in one turn of the I/O thread; those
    // handled in the current one (the read handler's, any connection's);
    // connections whose inbox waits, in turn (I/O thread).
    static constexpr std::size_t messages_per_turn = 8;
    std::size_t m_turn_messages = 0;
    std::deque<server_t::connection_ptr> m_reading_turns;
    // Connections whose objects exist (shared with their slots, which may
    // outlive this object by a moment).
    std::shared_ptr<std::atomic<std::size_t>> m_live;
    detail::log_budget m_refusal_log;  // requests answered with a refusal
    detail::log_budget m_share_log;
    detail::log_budget m_send_queue_log;
    detail::log_budget m_budget_log;
    // Requests and connections that wait for room (room_holds.hpp).
    std::unique_ptr<detail::room_holds> m_holds;
    std::unique_ptr<detail::broadcast_fanout> m_fanout;
    std::unique_ptr<detail::user_shares> m_shares;
    std::mutex m_connections_mutex;
    // From the open handler to the close handler (see the thread map).
    std::map<connection_t, state_ptr, std::owner_less<connection_t>> m_connections;
    std::unique_ptr<detail::remote_routers> m_remote_routers;
    std::shared_ptr<subscriptions> m_subscriptions;
    std::atomic<bool> m_stopping{false};
    // The loopback content server runs beside the websocket loop when its
    // range's first port is not 0.
    bool m_web_server_enabled = false;
    http_server m_http_server;
    std::mutex m_started_mutex;
    std::condition_variable m_started_condition;
    bool m_started = false;
    bool m_worker_ended = false;
    bool m_ran_once = false;
    // Held while the worker is made and while it is joined: a second
    // waiter returns only once the first has joined it.
    std::mutex m_thread_mutex;
    std::unique_ptr<std::thread> m_thread;
    std::mutex m_pending_requests_mutex;
    std::shared_ptr<liveness> m_liveness;
    std::vector<server_t::connection_ptr> m_detached;

    // Decoding and encoding off the I/O thread, and the codec jobs waiting
    // for room at the total (made with the server, stopped once the I/O
    // thread has ended).
    std::unique_ptr<detail::codec_service> m_codecs;
    // The time each user's inline decodes took (I/O thread); the counts.
    detail::inline_decode_clock m_decode_clock{inline_decode_rules()};
    std::atomic<std::uint64_t> m_inline_decodes{0};
    std::atomic<std::uint64_t> m_worker_decodes{0};

    detail::janitor m_janitor;

    // What a forwarded frame the library drops (written, or its connection
    // gone) wakes its link through, from any thread. Declared last, so
    // cleared first: a frame dropped later finds nobody.
    struct link_waker {
        std::mutex mutex;
        impl* self = nullptr;
    };
    struct link_waker_slot {
        explicit link_waker_slot(impl* self) : waker(std::make_shared<link_waker>()) { waker->self = self; }
        ~link_waker_slot()
        {
            std::lock_guard<std::mutex> lock(waker->mutex);
            waker->self = nullptr;
        }
        link_waker_slot(const link_waker_slot&) = delete;
        link_waker_slot& operator=(const link_waker_slot&) = delete;
        std::shared_ptr<link_waker> waker;
    };
    link_waker_slot m_link_waker{this};
};

}  // namespace vyro::api
