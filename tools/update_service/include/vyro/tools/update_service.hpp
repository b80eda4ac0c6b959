#pragma once
// A small HTTP/1.1 file server for tests, demos and benchmarks.
//
// Serves the regular files below one folder on 127.0.0.1 (never any other
// address), GET and HEAD, with single byte ranges ("Range: bytes=a-b",
// "bytes=a-", "bytes=-n") and keep-alive. On request it misbehaves the way
// real content-delivery networks and storage buckets do, so that clients can
// be tested against them:
//
//   status        answer this status with a small HTML body instead of the file
//   location      with status 3xx (302 by default): redirect there; a value
//                 with a control character (CR, LF, NUL...) is refused
//   cut_after     close the connection after this many body bytes although the
//                 Content-Length announced more
//   ignore_range  answer 200 with the whole file even to a ranged request
//   throttle      send at most this many body bytes per second
//   stall_ms      stop sending for this long once `stall_after` body bytes
//                 went out (0: right after the headers)
//   hold          keep the answer, head and all, until release_held() or
//                 stop(): a server that has not answered yet, for as long as
//                 the caller wants (add_fault() only)
//   times         a fault applies to the first `times` matching requests only
//                 (-1: to all of them); "fail the first N requests" is a
//                 `status` fault with `times` N
//
// Signed addresses (require_signatures): below a protected folder a request
// is answered 403, before any fault, unless its query carries the "sig" and
// "exp" of a live grant whose policy covers its path: a folder, as content
// networks sign a policy for a prefix, or one exact path. Other query
// parameters are ignored, as they are everywhere else.
//
// Files named in the query (serve_by_query): a request of one path
// ("/get") is served the file its query names ("/get?b=9&f=depots/9/app"
// serves "/depots/9/app"), as a service that keeps its files in a store
// does; every other path, that one with ".xz" included, is answered as
// before (404 when no such file is below the folder). The signature check
// and the faults then go by the named file's path.
//
// Faults come from add_fault() (in-process users), from the command line of
// the `vyro_update_service` program, or from the query of a single request
// (see tools/README.md). Every request is recorded before its answer goes
// out, so a client that got an answer finds its request in requests().
//
// Threads: one accept thread and one thread per connection, all owned by the
// service; the public operations may be called from any thread. stop() (and
// the destructor) closes every connection, also stalled ones, and returns once
// every thread has ended.

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyro::tools {

struct fault {
    int status = 0;
    std::string location;
    std::int64_t cut_after = -1;
    bool ignore_range = false;
    std::uint64_t throttle = 0;
    std::uint32_t stall_ms = 0;
    std::int64_t stall_after = 0;
    bool hold = false;
    int times = -1;
};

// Parses "key=value" pairs separated by ',' or '&' with the keys above
// ("ignore_range" alone means true). Returns false, leaving `out` unspecified,
// on an unknown key or a bad number.
bool parse_fault(const std::string& text, fault& out);

// What a signed address's grant covers: every path that begins with the
// granted text (a folder, "/depots/5/"), or the granted path alone.
enum class signature_scope { folder, exact_path };

struct request_record {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // decoded path without the query
    std::string file;    // the path of the file asked for: `path`, or the one its query names (serve_by_query)
    std::string user_agent;
    std::string range;
    std::string host;
    int status = 0;                                  // the status answered
    std::uint64_t body_bytes = 0;                    // body bytes sent; final once the answer ended
    std::chrono::steady_clock::time_point received;  // when its head was read
    // The request's own number: 1 for the first one the service recorded, one
    // more for each after it, never reused (clear_requests() included). An
    // answer that is still being sent counts its body into the record of
    // this number, and into nothing once that record was cleared.
    std::uint64_t serial = 0;
};

class update_service {
public:
    // Serves `root`; nothing listens until start().
    explicit update_service(boost::filesystem::path root);
    ~update_service();

    update_service(const update_service&) = delete;
    update_service& operator=(const update_service&) = delete;

    // Binds 127.0.0.1:`port` (0: an ephemeral port) and starts serving.
    // Throws boost::system::system_error when the port cannot be bound.
    void start(std::uint16_t port = 0);
    // Closes the listener and every connection; waits for all threads.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path` (which should begin with '/').
    std::string url(const std::string& path = "") const;
    // "127.0.0.1:<port>", the host part of url().
    std::string host() const;
    const boost::filesystem::path& root() const;

    // `path` is a decoded request path ("/a/b.bin") or "*" for every path. A
    // request takes the first fault registered for its path (or for "*") that
    // still has uses left.
    void add_fault(const std::string& path, const fault& f);
    void clear_faults();
    // Answers the requests `hold` faults keep, and from then on lets every
    // such fault pass at once.
    void release_held();
    // How many requests `hold` faults keep now (they are recorded only once
    // answered).
    std::size_t held() const;

    // From now on a request of `path` ("/get"; "/" for an address
    // without a path) is served the file that its query parameter
    // `parameter` names, relative to the folder ("f=depots/9/app"); without
    // that parameter it is answered 404.
    void serve_by_query(const std::string& path, const std::string& parameter);

    // From now on the paths that begin with `below` ("/depots/") need a
    // signature.
    void require_signatures(const std::string& below);
    // A new grant for `path` with `scope`: the query text a client appends,
    // "sig=<32 hex digits>&exp=<n>"; every grant has a later "exp" than the
    // ones before, as a renewed signature has.
    std::string grant_signature(const std::string& path, signature_scope scope);
    // Every grant given so far ends: its addresses are answered 403.
    void revoke_signatures();

    // The requests recorded since the start or the last clear_requests(), in
    // the order they were recorded.
    std::vector<request_record> requests() const;
    // Forgets every record; an answer that is still being sent (a stalled or
    // throttled one) then updates no record, whatever was recorded since.
    void clear_requests();

    // Writes every request as one line to standard error while serving.
    void set_verbose(bool verbose);

private:
    struct impl;
    std::shared_ptr<impl> m_impl;
};

}  // namespace vyro::tools
