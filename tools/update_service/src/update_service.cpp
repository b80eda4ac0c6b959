/*
 * Runs an HTTP server on the loopback address that serves files below a folder and plays faults on
 * chosen requests. One thread accepts connections and gives each its own thread, which reads
 * requests in a loop and hands them to handle; that checks the signature, takes a fault and
 * answers with a page or the file. The public class forwards to a shared impl that the threads
 * also hold. One mutex guards the log, the connection list and the flags, and one condition
 * variable wakes waiting requests when stop() or release_held() sets a flag.
 */
#include "vyro/tools/update_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "fault_table.hpp"
#include "request_text.hpp"
#include "served_file.hpp"
#include "signature_table.hpp"

namespace vyro::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Upper bound, 1048576 bytes, of the buffer in send_body and so of a single read and write there.
constexpr std::size_t chunk_size = 1 << 20;

std::string html_body(int status)
{
    const auto reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    return "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) + " " + reason +
           "</title></head><body><h1>" + std::to_string(status) + " " + reason +
           "</h1><p>update service fault</p></body></html>\n";
}

}  // namespace

// Shared ownership lets the accept thread and the connection threads keep this state alive through
// copies of their own.
struct update_service::impl : std::enable_shared_from_this<impl> {
    explicit impl(boost::filesystem::path root_) : root(std::move(root_)) {}

    struct connection {
        std::thread thread;
        // Guarded by `mutex`. It is -1 just before the socket is closed, which tells stop() that
        // there is nothing left to shut down.
        int fd = -1;
        // The thread sets this as its last step without holding the mutex, hence the atomic.
        std::atomic<bool> done{false};
    };

    boost::filesystem::path root;
    asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread accept_thread;
    std::uint16_t bound_port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;  // stalls and throttling wait on it
    bool stopping = false;
    // Neither start() nor stop() clears it, so a `hold` fault taken after a release passes without
    // waiting.
    bool held_released = false;
    std::size_t holding = 0;  // requests a `hold` fault keeps now
    bool verbose = false;
    std::list<std::shared_ptr<connection>> connections;
    detail::fault_table faults;
    detail::signature_table signatures;
    // serve_by_query, under `mutex`.
    std::string query_path;
    // While this is empty, requests are served by their own path.
    std::string query_parameter;
    std::vector<request_record> log;  // in the order of their serials
    // Keeps counting when the log is cleared, so the log stays sorted by serial for the search in
    // set_body_bytes.
    std::uint64_t last_serial = 0;

    void accept_loop()
    {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            acceptor->accept(socket, ec);
            if (ec) {
                std::lock_guard<std::mutex> lock(mutex);
                // A failed accept ends the loop only when the service stops or the acceptor is
                // unusable; after another error, such as a client that gave up early, it tries
                // again.
                if (stopping || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted)
                    return;
                continue;
            }
            auto conn = std::make_shared<connection>();
            std::lock_guard<std::mutex> lock(mutex);
            reap_locked();
            // stop() may have set the flag while accept() was returning. The same lock covers this
            // test and the push_back below, so no connection enters the list after stop() has gone
            // through it.
            if (stopping)
                return;
            conn->fd = socket.native_handle();
            auto self = shared_from_this();
            // The handle was read above because the socket moves into the thread here. The lock is
            // still held, so the thread cannot reset conn->fd before the connection is in the
            // list.
            conn->thread = std::thread([self, conn, s = std::move(socket)]() mutable {
                self->serve(s);
                boost::system::error_code ignored;
                {
                    // The fd number may be reused once closed; stop() must
                    // not shut down a stranger's socket.
                    std::lock_guard<std::mutex> l(self->mutex);
                    conn->fd = -1;
                }
                s.close(ignored);
                // Must come after the last use of the mutex: reap_locked joins while holding it
                // and would deadlock with a thread that still needed it.
                conn->done = true;
            });
            connections.push_back(conn);
        }
    }

    // The caller holds `mutex`. This runs when a connection is accepted, so a finished thread
    // stays unjoined until the next client or stop().
    void reap_locked()
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Waits until `deadline` or stop(); false when stopping.
    bool wait_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested again on each wake, so the notification of release_held() does
        // not shorten a stall. A deadline already past returns at once.
        wake.wait_until(lock, deadline, [&] { return stopping; });
        return !stopping;
    }

    // Recorded before the answer goes out, so a client that has its answer
    // finds its request in the log; the body count follows when sent, to
    // the record of the serial returned.
    std::uint64_t record(request_record r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (verbose) {
            std::fprintf(stderr, "%s %s range='%s' -> %d\n", r.method.c_str(), r.target.c_str(), r.range.c_str(),
                         r.status);
        }
        r.serial = ++last_serial;
        log.push_back(std::move(r));
        return last_serial;
    }

    // A place in the log would name another request once the log was
    // cleared while this answer was being sent: the serial names its own.
    void set_body_bytes(std::uint64_t serial, std::uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Serials ascend, so a binary search works. If the log was cleared and now holds 5 and 6,
        // a late serial 3 lands on 5, does not match, and nothing is changed.
        const auto it = std::lower_bound(log.begin(), log.end(), serial,
                                         [](const request_record& r, std::uint64_t s) { return r.serial < s; });
        if (it != log.end() && it->serial == serial)
            it->body_bytes = bytes;
    }

    void serve(tcp::socket& socket)
    {
        // Kept across requests because one read may already take in the start of the next request;
        // a new buffer for each would lose those bytes.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser holds a single message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
            // A client that closed, a limit exceeded and the shutdown by stop() all end here,
            // without an answer.
            if (ec)
                return;
            if (!handle(socket, parser.get()))
                return;
        }
    }

    bool write_all(tcp::socket& socket, const char* data, std::size_t size)
    {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(data, size), ec);
        return !ec;
    }

    bool send_header(tcp::socket& socket, http::response<http::empty_body>& res)
    {
        http::response_serializer<http::empty_body> sr{res};
        boost::system::error_code ec;
        http::write_header(socket, sr, ec);
        return !ec;
    }

    // The request as the log keeps it; the decoded path and the status are
    // filled in later.
    static request_record describe(const http::request<http::string_body>& req)
    {
        request_record rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        rec.user_agent = std::string(req[http::field::user_agent]);
        rec.range = std::string(req[http::field::range]);
        rec.host = std::string(req[http::field::host]);
        rec.received = std::chrono::steady_clock::now();
        return rec;
    }

    // Answers one request; false when the connection must end.
    bool handle(tcp::socket& socket, const http::request<http::string_body>& req)
    {
        request_record rec = describe(req);
        const auto qpos = rec.target.find('?');
        // Without '?' qpos is npos and the whole target is the path. The split comes before
        // decoding, so that an encoded "%3F" stays part of the path.
        const std::string raw_path = rec.target.substr(0, qpos);
        const auto query = qpos == std::string::npos ? std::map<std::string, std::string>{}
                                                     : detail::parse_query(rec.target.substr(qpos + 1));
        const bool keep_alive = req.keep_alive();

        if (!detail::percent_decode(raw_path, rec.path)) {
            return answer_page(socket, req, rec, keep_alive, 400, "");
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return answer_page(socket, req, rec, keep_alive, 405, "");
        }

        // The signature, the fault and the file lookup go by this name, while rec.path keeps the
        // path the client asked for.
        rec.file = rec.path;
        std::string by_path, by_parameter;
        {
            // Both strings are copied under one lock, so they come from the same serve_by_query
            // call.
            std::lock_guard<std::mutex> lock(mutex);
            by_path = query_path;
            by_parameter = query_parameter;
        }
        if (!by_parameter.empty() && rec.path == by_path) {
            const auto named = query.find(by_parameter);
            if (named == query.end() || named->second.empty())
                return answer_page(socket, req, rec, keep_alive, 404, "");
            // open_served_file needs a leading slash: with parameter "f", both "f=a/b.bin" and
            // "f=/a/b.bin" name "/a/b.bin".
            rec.file = named->second.front() == '/' ? named->second : "/" + named->second;
        }
        if (!signatures.admits(rec.file, query))
            return answer_page(socket, req, rec, keep_alive, 403, "");
        // Taken after the signature check, so that a request refused with 403 uses up no fault.
        const fault f = faults.take(rec.file, rec.target, query);
        if (f.hold) {
            std::unique_lock<std::mutex> lock(mutex);
            ++holding;
            // The wait gives up the mutex, so other requests go on and held() can count this one.
            // A released request continues below and still gets the rest of its fault.
            wake.wait(lock, [&] { return stopping || held_released; });
            --holding;
            if (stopping)
                return false;
        }
        if (f.status != 0 || !f.location.empty()) {
            // A fault that sets only a location becomes a 302 redirect.
            const int status = f.status != 0 ? f.status : 302;
            return answer_page(socket, req, rec, keep_alive, status, f.location);
        }

        std::uint64_t size = 0;
        const int fd = detail::open_served_file(root, rec.file, size);
        if (fd < 0)
            return answer_page(socket, req, rec, keep_alive, 404, "");
        // Closes the descriptor on every way out of answer_file, an exception included.
        struct closer {
            int fd;
            ~closer() { ::close(fd); }
        } close_fd{fd};
        return answer_file(socket, req, rec, f, fd, size, keep_alive);
    }

    // An answer without a file: the status's HTML page, with `location` as
    // the redirect target when given and safe in a header.
    bool answer_page(tcp::socket& socket, const http::request<http::string_body>& req, request_record& rec,
                     bool keep_alive, int status, const std::string& location)
    {
        const std::string body = html_body(status);
        http::response<http::empty_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::server, "vyro_update_service");
        res.set(http::field::content_type, "text/html; charset=utf-8");
        if (!location.empty() && detail::header_safe(location))
            res.set(http::field::location, location);
        // The response type carries no body, so the length is set by hand and the page is written
        // separately. HEAD gets the same length but no page.
        res.content_length(body.size());
        res.keep_alive(keep_alive);
        rec.status = status;
        const auto serial = record(rec);
        bool ok = send_header(socket, res);
        if (ok && req.method() != http::verb::head) {
            ok = write_all(socket, body.data(), body.size());
            if (ok)
                set_body_bytes(serial, body.size());
        }
        return ok && keep_alive;
    }

    bool answer_unsatisfiable(tcp::socket& socket, const http::request<http::string_body>& req, request_record& rec,
                              bool keep_alive, std::uint64_t size)
    {
        http::response<http::empty_body> res{http::status::range_not_satisfiable, req.version()};
        res.set(http::field::server, "vyro_update_service");
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        res.content_length(0);
        res.keep_alive(keep_alive);
        rec.status = 416;
        record(rec);
        const bool ok = send_header(socket, res);
        return ok && keep_alive;
    }

    // Answers with the file open at `fd`, whole or the requested range, as
    // the fault cuts, stalls or throttles it.
    bool answer_file(tcp::socket& socket, const http::request<http::string_body>& req, request_record& rec,
                     const fault& f, int fd, std::uint64_t size, bool keep_alive)
    {
        detail::byte_range range{0, size == 0 ? 0 : size - 1};
        int status = 200;
        if (!f.ignore_range && !rec.range.empty()) {
            // A satisfiable range replaces the whole-file bounds and turns the answer into a 206;
            // a header that parse_range ignores leaves a plain 200.
            switch (detail::parse_range(rec.range, size, range)) {
            case detail::range_kind::satisfiable:
                status = 206;
                break;
            case detail::range_kind::unsatisfiable:
                return answer_unsatisfiable(socket, req, rec, keep_alive, size);
            case detail::range_kind::none:
                range = {0, size == 0 ? 0 : size - 1};
                break;
            }
        }
        // Both bounds are inclusive, so 800-999 is 200 bytes. An empty file keeps the bounds 0-0,
        // for which the formula would give 1.
        const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
        // A cut answer delivers less than its announced length, so no further response can follow
        // on this connection. It closes even when the cut lies beyond the end of the body.
        if (f.cut_after >= 0)
            keep_alive = false;

        http::response<http::empty_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::server, "vyro_update_service");
        res.set(http::field::content_type, "application/octet-stream");
        res.set(http::field::accept_ranges, "bytes");
        if (status == 206) {
            res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" + std::to_string(size));
        }
        res.content_length(length);
        res.keep_alive(keep_alive);
        rec.status = status;
        const auto serial = record(rec);
        if (!send_header(socket, res))
            return false;
        if (req.method() == http::verb::head)
            return keep_alive;

        std::uint64_t to_send = length;
        bool cut = false;
        // The header has already announced the full length; only the amount sent shrinks. With
        // length 1000 and cut_after 300, the client is promised 1000 bytes and gets 300.
        if (f.cut_after >= 0 && static_cast<std::uint64_t>(f.cut_after) < length) {
            to_send = static_cast<std::uint64_t>(f.cut_after);
            cut = true;
        }
        std::uint64_t sent = 0;
        const bool ok = send_body(socket, fd, range.first, to_send, f, sent);
        // Also done after a failure, so the log shows how far the body got.
        set_body_bytes(serial, sent);
        if (cut || !ok) {
            boost::system::error_code ignored;
            // Lets the client see the stream end at once instead of waiting for the missing bytes.
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            return false;
        }
        return keep_alive;
    }

    // Sends `to_send` bytes of the file from `first`, pausing once after
    // the fault's stall offset and pacing at its throttle; `sent` counts
    // what went out. False when reading or writing fails or stop() comes.
    bool send_body(tcp::socket& socket, int fd, std::uint64_t first, std::uint64_t to_send, const fault& f,
                   std::uint64_t& sent)
    {
        // True once no pause is left to make, which is so from the start when the fault sets no
        // stall time.
        bool stalled = f.stall_ms == 0;
        // At least one byte even when nothing is to be sent, since the clamp below needs an upper
        // bound no lower than 1.
        std::vector<char> chunk(std::min<std::uint64_t>(chunk_size, std::max<std::uint64_t>(to_send, 1)));
        std::size_t step = chunk.size();
        // Each step carries about 50 ms of data: a throttle of 100000 bytes per second gives steps
        // of 5000. The clamp keeps very low rates at one byte and high ones within the buffer.
        if (f.throttle > 0)
            step = static_cast<std::size_t>(std::clamp<std::uint64_t>(f.throttle / 20, 1, chunk.size()));
        const auto started = std::chrono::steady_clock::now();
        sent = 0;
        bool ok = true;
        // Includes sent == to_send so that a stall set exactly at the end still happens after the
        // last byte; the break below then leaves the loop.
        while (ok && sent <= to_send) {
            if (!stalled && sent >= static_cast<std::uint64_t>(std::max<std::int64_t>(f.stall_after, 0))) {
                stalled = true;
                if (!wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(f.stall_ms))) {
                    ok = false;
                    break;
                }
            }
            if (sent == to_send)
                break;
            std::uint64_t n = std::min<std::uint64_t>(step, to_send - sent);
            // Ends the step exactly at the stall offset: with steps of 1000 and stall_after 1500,
            // the second step sends 500. While the stall is pending, sent is below stall_after, so
            // n stays at least 1.
            if (!stalled)
                n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(f.stall_after) - sent);
            if (f.throttle > 0) {
                // Counted from the start and not from the previous step, so small delays do not
                // add up. At 100000 bytes per second, the step after 5000 sent bytes is due at
                // 50000 microseconds.
                const auto due = started + std::chrono::microseconds(sent * 1000000 / f.throttle);
                if (!wait_until(due)) {
                    ok = false;
                    break;
                }
            }
            const ssize_t got = ::pread(fd, chunk.data(), n, static_cast<off_t>(first + sent));
            // Zero means the file became shorter after it was opened; the announced length can no
            // longer be met, so this counts as a failure and the loop cannot spin.
            if (got <= 0) {
                ok = false;
                break;
            }
            ok = write_all(socket, chunk.data(), static_cast<std::size_t>(got));
            if (ok)
                sent += static_cast<std::uint64_t>(got);
        }
        return ok;
    }

    // Sets the flag first, then wakes whatever may block: socket reads and writes, timed or held
    // waits, and accept(). Only then does it join the threads, so it returns once they have ended.
    // It must not run on one of those threads, which would join itself.
    void stop()
    {
        std::list<std::shared_ptr<connection>> conns;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A repeated call, such as the destructor's after an explicit stop(), has nothing left
            // to do.
            if (stopping && !accept_thread.joinable())
                return;
            stopping = true;
            for (auto& c : connections) {
                if (c->fd >= 0)
                    ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        wake.notify_all();
        if (acceptor) {
            // Wakes the blocking accept(); the thread then sees `stopping`.
            ::shutdown(acceptor->native_handle(), SHUT_RDWR);
        }
        if (accept_thread.joinable())
            accept_thread.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // With the accept thread joined, nothing adds to the list any more. The connection
            // threads are joined outside the lock because each takes the mutex to reset its fd.
            conns.swap(connections);
        }
        for (auto& c : conns) {
            if (c->thread.joinable())
                c->thread.join();
        }
        // Closed only now because the accept thread was using it until its join.
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    }
};

update_service::update_service(boost::filesystem::path root) : m_impl(std::make_shared<impl>(std::move(root))) {}

// The threads share ownership of the impl, so dropping m_impl alone would not end them.
update_service::~update_service() { stop(); }

// Port 0 lets the system pick a free port, which port() then reports. A failing open, bind or
// listen throws before the thread starts. A running service must be stopped before another start,
// since assigning to a joinable std::thread terminates the program.
void update_service::start(std::uint16_t port)
{
    auto& d = *m_impl;
    d.acceptor = std::make_unique<tcp::acceptor>(d.io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    d.acceptor->open(endpoint.protocol());
    d.acceptor->set_option(asio::socket_base::reuse_address(true));
    d.acceptor->bind(endpoint);
    d.acceptor->listen(asio::socket_base::max_listen_connections);
    d.bound_port = d.acceptor->local_endpoint().port();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Allows a start after stop(). It must precede the new thread, which would otherwise
        // return at its first connection.
        d.stopping = false;
    }
    auto self = m_impl;
    d.accept_thread = std::thread([self] { self->accept_loop(); });
}

void update_service::stop() { m_impl->stop(); }

std::uint16_t update_service::port() const { return m_impl->bound_port; }

std::string update_service::host() const { return "127.0.0.1:" + std::to_string(port()); }

std::string update_service::url(const std::string& path) const { return "http://" + host() + path; }

const boost::filesystem::path& update_service::root() const { return m_impl->root; }

void update_service::add_fault(const std::string& path, const fault& f) { m_impl->faults.add(path, f); }

void update_service::clear_faults() { m_impl->faults.clear(); }

std::size_t update_service::held() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->holding;
}

void update_service::release_held()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Set under the mutex, so that a request between testing the flag and going to sleep
        // cannot miss the notification.
        m_impl->held_released = true;
    }
    m_impl->wake.notify_all();
}

void update_service::serve_by_query(const std::string& path, const std::string& parameter)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->query_path = path;
    m_impl->query_parameter = parameter;
}

void update_service::require_signatures(const std::string& below) { m_impl->signatures.require(below); }

std::string update_service::grant_signature(const std::string& path, signature_scope scope)
{
    return m_impl->signatures.grant(path, scope);
}

void update_service::revoke_signatures() { m_impl->signatures.revoke_all(); }

std::vector<request_record> update_service::requests() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Returns a copy made under the lock. An answer still being sent may show in it with a body
    // count not yet filled in.
    return m_impl->log;
}

void update_service::clear_requests()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log.clear();
}

void update_service::set_verbose(bool verbose)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->verbose = verbose;
}

}  // namespace vyro::tools
