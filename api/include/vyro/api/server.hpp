#pragma once
// The process-wide local API server: a websocket server on 127.0.0.1 through
// which local programs reach this process's router.
//
// Host order: the router singleton and the background dispatch queue exist;
// singleton<server>::create_singleton(&parameters) (or nullptr for the
// defaults: ports backend_first_port()..backend_last_port(), subprotocols
// "json" and "protobuf"); start; wait_until_started; ... stop;
// wait_until_stopped; destroy_singleton, before the router goes. The router
// endpoint from create_endpoint() does start/stop for a host that registers
// it with the router.
//
// Binding: the worker thread tries the ports of the range in turn, from the
// first, one try per second, cycling until one binds or stop is called; stop
// interrupts the wait between tries at once; port 0 binds a port the system
// picks. The bound port is logged ("Server now listening on port %d...") and
// reported by the implementation's listening_port(). A server is
// started once: start after a stop (even a stop before any start) is
// refused with a log line.
//
// Connections: handshakes with an Origin other than empty or "file://..."
// are refused (403 "unable to connect from remote origin"; a debug build
// admits them when the feature flag "websocket_debug_enabled" is set); a
// handshake must offer one of the accepted subprotocols (the first in the
// client's order is taken; none: 400). Each connection is greeted with
// OPTIONS "/" carrying the router's origin, then exchanges envelopes in its
// subprotocol's form (see message_protocol.hpp). A client's failure (a frame
// that does not parse, a handler that throws, a send queue past
// max_send_queue_bytes) ends at most its own connection, never the server.
// What one client can make the server hold is bounded by server_parameters
// (size of a message, connections, time-outs, routes, subscriptions and
// waiting requests per connection; api/README.md). Requests the router hands
// to a connection and that wait for its answer complete UNREACHABLE when
// that connection closes or the server stops. A remote router may serve
// only paths under its own origin (remote_routers.hpp).
//
// Threads: start, stop and the waits on the host's thread; websocket
// handlers on the server's worker thread; router callbacks on router
// threads; messages of more than 4 KiB decoded, and frames of more than
// 4 KiB for clients (answers, broadcasts, forwarded requests) made, on a
// few codec threads in their users' turns (api/README.md). Every operation
// may be called from any one thread at a time; wait_until_stopped from
// several at once (each returns once the worker has been joined).
//
// Destruction stops the server; it waits for the endpoint's start or stop
// job that is using the server at that moment, and a job that comes later
// reaches neither it nor a server made after it (the endpoint's stop may
// outlast the router's bound on it, after which the host destroys the
// server).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "vyro/util/singleton.hpp"

namespace vyro::api {

class http_server;
class server_endpoint;

struct server_parameters {
    std::uint16_t first_port = 0;
    // The larger of first_port and last_port ends the range.
    std::uint16_t last_port = 0;
    std::set<std::string> protocols;
    // The loopback content server's range (0: none); used by the content
    // server, not by the websocket side.
    std::uint16_t first_web_server_port = 0;
    std::uint16_t last_web_server_port = 0;
    // Bytes a connection may have waiting to be written before it is closed
    // as a reader that does not keep up: room for the largest message and
    // more.
    std::size_t max_send_queue_bytes = 48u * 1024u * 1024u;
    // Broadcasts queued for one connection (each counted as its frame plus
    // 256 bytes, from the fan-out until written): past it the connection
    // loses the broadcasts that do not fit (counted, logged once per
    // connection), and is never closed for them. The frames themselves are
    // made once per broadcast and codec (a frame of more than 4 KiB once per
    // subscribing user, in that user's turn on the codec threads) and
    // charged to each subscribing user that holds them (once per user),
    // within that user's share.
    std::size_t max_broadcast_queue_bytes = 8u * 1024u * 1024u;

    // What one client can make the server hold (api/README.md, "Bounds").
    // The largest message a client may send, whole: the server closes the
    // connection (1009 "message too big") at the header of the frame that
    // would take a message past it, by its length alone or added to the
    // message so far, before the websocket library reads that header. The
    // library's own default. Each frame is charged to its user before the
    // library reads its header and reserves room for it (twice what it had,
    // at most, as the buffer grows), or the connection is paused until there
    // is room: so a user's messages still arriving hold at most its share
    // below, one message past it, and on each connection a first frame of
    // up to 64 KiB let in past it, owed (at max_connections_per_user = 64,
    // 4 MiB); never more than the server's total.
    std::size_t max_message_bytes = 32000000;
    // Connections open at once, handshakes included; one more is closed as
    // soon as it is accepted. Lowered, if need be, to stay below the
    // process's descriptor limit (leaving room for the content server and
    // the rest of the process).
    std::size_t max_connections = 256;
    // From accepting a connection to the end of its handshake.
    std::chrono::milliseconds handshake_timeout{5000};
    // A message's age, from its first frame to its last: a message still
    // arriving past this age closes the connection (1008 "message too
    // slow"), checked at each sweep (a quarter of the shortest time-out,
    // 10 ms to 1 s). Its age is the client's time only: left out are the
    // time the server does not read the connection (its read gate holds
    // it, from the pause to the resume) and the time bytes the client sent
    // wait unread for the I/O thread (from their arrival, or from a read
    // asked for with them there, to its handler). So every sender is timed,
    // one sending flat out too: on a server that reads it, a message is cut
    // within this time and a sweep of its first frame.
    std::chrono::milliseconds message_timeout{30000};
    // Silence (no message, no pong) after which a connection is pinged, and
    // the wait for the pong before it is closed.
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds pong_timeout{10000};
    // How long a request read while its user has no room for it waits with
    // no room coming back to that user (no answer written, no request
    // answered) before it is answered NOT_READY; its connection is not read
    // meanwhile. One is answered so at once when no room is coming at all.
    std::chrono::milliseconds room_timeout{10000};
    // Per connection: routes a remote router may announce, broadcast paths
    // a client may subscribe to, and requests forwarded to it that may wait
    // for its answer at once. Past them, announcements and subscriptions are
    // ignored (logged) and further requests for it complete NOT_READY.
    std::size_t max_routes_per_connection = 32768;
    std::size_t max_subscriptions_per_connection = 32768;
    std::size_t max_pending_per_connection = 65536;

    // Per local user (the owner of the client's socket; a subordinate uid
    // counts as its range's owner) and in all: what one user's clients may
    // make the server hold, so that another user's client can still connect
    // and be answered (api/README.md, "Shares").
    // Connections, handshakes included; one more is closed at its accept.
    std::size_t max_connections_per_user = 64;
    // Requests the user's clients sent that wait for an answer: a quarter
    // of what one connection may hold waiting, so that a user who floods
    // another's remote router leaves room for that user's own requests.
    std::size_t max_pending_per_user = 16384;
    // Bytes: unfinished messages, routes and subscriptions, answers waiting
    // to be written, and requests the user's clients sent that are not yet
    // answered, broadcasts queued for its subscribers. Past the user's
    // share or the total, a request already read waits for room (its
    // connection is not read meanwhile; NOT_READY when none is coming, see
    // room_timeout); a route or subscription is ignored; a broadcast is
    // lost; a frame of a message being received waits for room at its
    // header, unread (message_admission.hpp), its connection closed (1013)
    // only when no room can come. An answer owed to a client is charged
    // past the user's share by that one answer at most (a longer one past
    // it is answered NOT_READY); while the user holds its whole share, none
    // of its connections is read, until bytes are given back. Root and the
    // server's own user keep their share out of what the other users may
    // hold together (bytes and connections; api/README.md, "Root's room").
    std::size_t max_bytes_per_user = 128u * 1024u * 1024u;
    std::size_t max_total_bytes = 1024u * 1024u * 1024u;
    // The longest path a route or subscription may have; longer ones are
    // ignored.
    std::size_t max_path_bytes = 4096;
    // The longest name (uid) and service a remote router may say hello with.
    std::size_t max_router_name_bytes = 256;
};

class server : public vyro::util::singleton<server> {
public:
    class impl;

    // `parameters` may be null (defaults above); it is copied.
    explicit server(const server_parameters* parameters);
    ~server() override;

    // Starts the worker thread, once: a second start, while it runs or
    // after a stop, is ignored with a log line.
    void start();
    // Returns once the server accepts connections, or once it will not: its
    // worker ended without getting there (stopped while binding), or it was
    // stopped before (a start after a stop is refused). listening_port()
    // then tells which (0: it does not accept connections).
    void wait_until_started();
    // Closes the listening socket; open connections carry on. Never throws.
    void stop_accepting_new_connections();
    // Ends the worker's I/O loop (or its bind loop) and completes the waiting
    // forwarded requests UNREACHABLE. Open connections get no close frame.
    void stop();
    // Joins the worker thread; returns at once when none was started, and
    // after the join when another caller joins it at the same time.
    void wait_until_stopped();
    // The port the server listens on; 0 before it is bound and once it stops.
    std::uint16_t listening_port();

    // Content served by the loopback content server (see http_server.hpp);
    // these work whether or not it runs, and return its URL paths.
    std::string add_content(const std::string& content, const std::string& mime_type);
    std::string add_content_at(const std::string& name, const std::string& content, const std::string& mime_type,
                               bool no_cache);
    std::string add_local_content(const std::string& name, const std::string& local_file_path);
    // The full URL of a content path; "" while the content server is not running.
    std::string get_proper_url(const std::string& path);
    // The content server itself, e.g. for the pipeline's depot mounting
    // (pipeline_content in http_pipeline_content.hpp).
    http_server& content_server();

    impl& get_impl() { return *m_impl; }

private:
    std::unique_ptr<impl> m_impl;
};

// The router endpoint "api", for the host to register with the router: it
// starts and stops the server singleton with the router and answers GET
// "/remote_router_connections". It creates no server.
std::shared_ptr<server_endpoint> create_endpoint();

}  // namespace vyro::api
