#include "vyro/tools/update_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace vyro::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t chunk_size = 1 << 20;

bool parse_int(const std::string& text, std::int64_t& out)
{
    if (text.empty() || text.size() > 18)
        return false;
    std::int64_t value = 0;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
        if (text.size() == 1)
            return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    out = negative ? -value : value;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool percent_decode(const std::string& in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        const int hi = hex_value(in[i + 1]);
        const int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The file below `root` that `path` names, or an empty path when it names
// nothing servable: no "..", no NUL, no escape through a link.
boost::filesystem::path resolve(const boost::filesystem::path& root, const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return {};
    boost::filesystem::path relative;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            relative /= part;
        start = end + 1;
    }
    if (relative.empty())
        return {};
    boost::system::error_code ec;
    const auto canonical_root = boost::filesystem::canonical(root, ec);
    if (ec)
        return {};
    const auto candidate = boost::filesystem::canonical(canonical_root / relative, ec);
    if (ec)
        return {};
    const std::string r = canonical_root.string();
    const std::string c = candidate.string();
    if (c.size() <= r.size() || c.compare(0, r.size(), r) != 0 || c[r.size()] != '/')
        return {};
    if (!boost::filesystem::is_regular_file(candidate, ec) || ec)
        return {};
    return candidate;
}

struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class range_kind { none, satisfiable, unsatisfiable };

// One range of the "bytes" unit; anything else (several ranges, another
// unit, bad syntax) is ignored as RFC 9110 allows.
range_kind parse_range(const std::string& header, std::uint64_t size, byte_range& out)
{
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0)
        return range_kind::none;
    const std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos)
        return range_kind::none;
    const auto dash = spec.find('-');
    if (dash == std::string::npos)
        return range_kind::none;
    const std::string a = spec.substr(0, dash);
    const std::string b = spec.substr(dash + 1);
    std::int64_t first = 0;
    std::int64_t last = 0;
    if (a.empty()) {
        if (!parse_int(b, last) || last < 0)
            return range_kind::none;
        if (last == 0 || size == 0)
            return range_kind::unsatisfiable;
        const auto suffix = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
        out = {size - suffix, size - 1};
        return range_kind::satisfiable;
    }
    if (!parse_int(a, first) || first < 0)
        return range_kind::none;
    if (b.empty()) {
        last = static_cast<std::int64_t>(size) - 1;
    } else if (!parse_int(b, last) || last < first) {
        return range_kind::none;
    }
    if (static_cast<std::uint64_t>(first) >= size)
        return range_kind::unsatisfiable;
    out = {static_cast<std::uint64_t>(first), std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1)};
    return range_kind::satisfiable;
}

std::map<std::string, std::string> parse_query(const std::string& query)
{
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            std::string key;
            std::string value;
            percent_decode(pair.substr(0, eq), key);
            if (eq != std::string::npos)
                percent_decode(pair.substr(eq + 1), value);
            out[key] = value;
        }
        start = end + 1;
    }
    return out;
}

// A header value may hold no control character: CR or LF would end the
// header and start one of the client's choosing (the query is decoded first).
bool header_safe(const std::string& value)
{
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool apply_fault_key(const std::string& key, const std::string& value, fault& f)
{
    std::int64_t n = 0;
    if (key == "ignore_range") {
        f.ignore_range = value.empty() || value == "1" || value == "true";
        return true;
    }
    if (key == "location") {
        if (!header_safe(value))
            return false;
        f.location = value;
        return true;
    }
    if (!parse_int(value, n))
        return false;
    if (key == "status" && n >= 100 && n <= 999) {
        f.status = static_cast<int>(n);
    } else if (key == "cut_after" || key == "cut") {
        f.cut_after = n;
    } else if (key == "throttle" && n >= 0) {
        f.throttle = static_cast<std::uint64_t>(n);
    } else if (key == "stall_ms" || key == "stall") {
        if (n < 0 || n > 3600 * 1000)
            return false;
        f.stall_ms = static_cast<std::uint32_t>(n);
    } else if (key == "stall_after" && n >= 0) {
        f.stall_after = n;
    } else if (key == "times" || key == "fail_first") {
        f.times = static_cast<int>(n);
    } else {
        return false;
    }
    return true;
}

std::string html_body(int status)
{
    const auto reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    return "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) + " " + reason +
           "</title></head><body><h1>" + std::to_string(status) + " " + reason +
           "</h1><p>update service fault</p></body></html>\n";
}

struct fault_rule {
    std::string path;
    fault value;
};

}  // namespace

bool parse_fault(const std::string& text, fault& out)
{
    out = fault{};
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",&", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            if (!apply_fault_key(key, value, out))
                return false;
        }
        start = end + 1;
    }
    return true;
}

struct update_service::impl : std::enable_shared_from_this<impl> {
    explicit impl(boost::filesystem::path root_) : root(std::move(root_)) {}

    struct connection {
        std::thread thread;
        int fd = -1;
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
    bool verbose = false;
    std::list<std::shared_ptr<connection>> connections;
    std::vector<fault_rule> faults;
    std::map<std::string, int> query_failures;  // target -> requests failed so far
    std::vector<request_record> log;

    void accept_loop()
    {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            acceptor->accept(socket, ec);
            if (ec) {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted)
                    return;
                continue;
            }
            auto conn = std::make_shared<connection>();
            std::lock_guard<std::mutex> lock(mutex);
            reap_locked();
            if (stopping)
                return;
            conn->fd = socket.native_handle();
            auto self = shared_from_this();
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
                conn->done = true;
            });
            connections.push_back(conn);
        }
    }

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
        wake.wait_until(lock, deadline, [&] { return stopping; });
        return !stopping;
    }

    fault take_fault(const std::string& path, const std::string& target,
                     const std::map<std::string, std::string>& query)
    {
        fault f;
        bool from_query = false;
        bool any_key = false;
        for (const auto& [key, value] : query) {
            if (apply_fault_key(key, value, f))
                any_key = true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (any_key) {
            from_query = true;
            if (f.times >= 0) {
                int& used = query_failures[target];
                if (used >= f.times)
                    return fault{};
                ++used;
            }
        }
        if (from_query)
            return f;
        for (auto& rule : faults) {
            if ((rule.path == path || rule.path == "*") && rule.value.times != 0) {
                if (rule.value.times > 0)
                    --rule.value.times;
                return rule.value;
            }
        }
        return fault{};
    }

    // Recorded before the answer goes out, so a client that has its answer
    // finds its request in the log; the body count follows when sent.
    std::size_t record(const request_record& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (verbose) {
            std::fprintf(stderr, "%s %s range='%s' -> %d\n", r.method.c_str(), r.target.c_str(), r.range.c_str(),
                         r.status);
        }
        log.push_back(r);
        return log.size() - 1;
    }

    void set_body_bytes(std::size_t index, std::uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < log.size())
            log[index].body_bytes = bytes;
    }

    void serve(tcp::socket& socket)
    {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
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
        return rec;
    }

    // The regular file at `file`, open for reading, and its size; -1 for
    // anything else.
    static int open_regular(const boost::filesystem::path& file, std::uint64_t& size)
    {
        if (file.empty())
            return -1;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        size = static_cast<std::uint64_t>(st.st_size);
        return fd;
    }

    // Answers one request; false when the connection must end.
    bool handle(tcp::socket& socket, const http::request<http::string_body>& req)
    {
        request_record rec = describe(req);
        const auto qpos = rec.target.find('?');
        const std::string raw_path = rec.target.substr(0, qpos);
        const auto query =
            qpos == std::string::npos ? std::map<std::string, std::string>{} : parse_query(rec.target.substr(qpos + 1));
        const bool keep_alive = req.keep_alive();

        if (!percent_decode(raw_path, rec.path)) {
            return answer_page(socket, req, rec, keep_alive, 400, "");
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return answer_page(socket, req, rec, keep_alive, 405, "");
        }

        const fault f = take_fault(rec.path, rec.target, query);
        if (f.status != 0 || !f.location.empty()) {
            const int status = f.status != 0 ? f.status : 302;
            return answer_page(socket, req, rec, keep_alive, status, f.location);
        }

        std::uint64_t size = 0;
        const int fd = open_regular(resolve(root, rec.path), size);
        if (fd < 0)
            return answer_page(socket, req, rec, keep_alive, 404, "");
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
        if (!location.empty() && header_safe(location))
            res.set(http::field::location, location);
        res.content_length(body.size());
        res.keep_alive(keep_alive);
        rec.status = status;
        const auto index = record(rec);
        bool ok = send_header(socket, res);
        if (ok && req.method() != http::verb::head) {
            ok = write_all(socket, body.data(), body.size());
            if (ok)
                set_body_bytes(index, body.size());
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
        byte_range range{0, size == 0 ? 0 : size - 1};
        int status = 200;
        if (!f.ignore_range && !rec.range.empty()) {
            switch (parse_range(rec.range, size, range)) {
            case range_kind::satisfiable:
                status = 206;
                break;
            case range_kind::unsatisfiable:
                return answer_unsatisfiable(socket, req, rec, keep_alive, size);
            case range_kind::none:
                range = {0, size == 0 ? 0 : size - 1};
                break;
            }
        }
        const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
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
        const auto index = record(rec);
        if (!send_header(socket, res))
            return false;
        if (req.method() == http::verb::head)
            return keep_alive;

        std::uint64_t to_send = length;
        bool cut = false;
        if (f.cut_after >= 0 && static_cast<std::uint64_t>(f.cut_after) < length) {
            to_send = static_cast<std::uint64_t>(f.cut_after);
            cut = true;
        }
        std::uint64_t sent = 0;
        const bool ok = send_body(socket, fd, range.first, to_send, f, sent);
        set_body_bytes(index, sent);
        if (cut || !ok) {
            boost::system::error_code ignored;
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
        bool stalled = f.stall_ms == 0;
        std::vector<char> chunk(std::min<std::uint64_t>(chunk_size, std::max<std::uint64_t>(to_send, 1)));
        std::size_t step = chunk.size();
        if (f.throttle > 0)
            step = static_cast<std::size_t>(std::clamp<std::uint64_t>(f.throttle / 20, 1, chunk.size()));
        const auto started = std::chrono::steady_clock::now();
        sent = 0;
        bool ok = true;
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
            if (!stalled)
                n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(f.stall_after) - sent);
            if (f.throttle > 0) {
                const auto due = started + std::chrono::microseconds(sent * 1000000 / f.throttle);
                if (!wait_until(due)) {
                    ok = false;
                    break;
                }
            }
            const ssize_t got = ::pread(fd, chunk.data(), n, static_cast<off_t>(first + sent));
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

    void stop()
    {
        std::list<std::shared_ptr<connection>> conns;
        {
            std::lock_guard<std::mutex> lock(mutex);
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
            conns.swap(connections);
        }
        for (auto& c : conns) {
            if (c->thread.joinable())
                c->thread.join();
        }
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    }
};

update_service::update_service(boost::filesystem::path root) : m_impl(std::make_shared<impl>(std::move(root))) {}

update_service::~update_service() { stop(); }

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

void update_service::add_fault(const std::string& path, const fault& f)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->faults.push_back({path, f});
}

void update_service::clear_faults()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->faults.clear();
    m_impl->query_failures.clear();
}

std::vector<request_record> update_service::requests() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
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
