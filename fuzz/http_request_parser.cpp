// Any bytes as the head of a request to the content server. The first byte
// seeds the sizes of the reads the rest arrives in; the rest is what a peer
// sends.
//
// The parser alone: fed whole, in those reads and one byte at a time, it
// reaches the same result at the same byte with the same request, keeps no
// more than it consumed, and stays decided after its deciding byte (a
// refused byte is refused again; after a complete head every byte leaves it
// complete).
//
// A connection: the same reads go through a socket pair to an
// http_connection run on this thread. The peer sends nothing after the byte
// the connection decides on (what it left unread would reset the socket),
// then ends its side. A malformed head, or one longer than the limit, must
// be answered 400; a complete head within the limit is answered 200 for the
// registered path and 404 for any other; an unfinished head within the limit
// gets no answer.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vyro/api/http_connection.hpp"
#include "vyro/api/http_connection_manager.hpp"
#include "vyro/api/http_request_handler.hpp"
#include "vyro/api/http_request_parser.hpp"
#include "vyro/kit/logger.hpp"

namespace {

using vyro::api::http_request;
using vyro::api::http_request_parser;

constexpr std::size_t head_limit = 512;
// The connection reads at most this much at once.
constexpr std::size_t largest_read = 8192;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "http request head: %s\n", what);
        std::abort();
    }
}

// Read sizes from 1 to `largest` bytes, drawn from `seed`, covering `size`.
std::vector<std::size_t> reads(std::uint8_t seed, std::size_t size)
{
    std::vector<std::size_t> sizes;
    std::uint32_t x = 0x9E3779B9u ^ seed;
    // Seeds below 16 read one size throughout (1 to 16 bytes); others vary.
    const bool fixed = seed < 16;
    for (std::size_t done = 0; done < size;) {
        std::size_t n;
        if (fixed) {
            n = static_cast<std::size_t>(seed) + 1;
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Mostly short reads, now and then a long one.
            n = (x & 7) == 0 ? 1 + x % largest_read : 1 + x % 64;
        }
        n = std::min(n, size - done);
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

struct outcome {
    http_request_parser::result_type result = http_request_parser::incomplete;
    std::size_t consumed = 0;
    http_request request;
};

bool same_request(const http_request& a, const http_request& b)
{
    if (a.method != b.method || a.uri != b.uri || a.version_major != b.version_major ||
        a.version_minor != b.version_minor || a.headers.size() != b.headers.size())
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i)
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value)
            return false;
    return true;
}

std::size_t kept_bytes(const http_request& request)
{
    std::size_t kept = request.method.size() + request.uri.size();
    for (const auto& header : request.headers)
        kept += header.name.size() + header.value.size();
    return kept;
}

outcome parse_in(const std::string& data, const std::vector<std::size_t>& sizes)
{
    outcome out;
    http_request_parser parser;
    const char* const begin = data.data();
    const char* at = begin;
    for (const std::size_t n : sizes) {
        const auto [result, end] = parser.parse(out.request, at, at + n);
        out.result = result;
        out.consumed = static_cast<std::size_t>(end - begin);
        if (result == http_request_parser::malformed) {
            // The refused byte is refused again: the state did not move.
            check(parser.consume(out.request, end[-1]) == result, "a refused byte was taken on a second try");
            return out;
        }
        if (result == http_request_parser::complete) {
            // Whatever follows the head, the parser stays complete.
            const char next = end < begin + data.size() ? *end : '\n';
            check(parser.consume(out.request, next) == http_request_parser::complete,
                  "a complete parser did not stay complete");
            return out;
        }
        at += n;
    }
    return out;
}

void check_parser(const std::string& data, const std::vector<std::size_t>& sizes, const outcome& whole)
{
    check(whole.consumed <= data.size(), "consumed past the end");
    check(whole.result != http_request_parser::incomplete || whole.consumed == data.size(),
          "an unfinished head left bytes unread");
    // A byte consumed adds at most one byte to the request.
    check(kept_bytes(whole.request) <= whole.consumed, "the request holds more than was consumed");

    const outcome split = parse_in(data, sizes);
    check(split.result == whole.result && split.consumed == whole.consumed, "the reads changed the result");
    check(same_request(split.request, whole.request), "the reads changed the request");

    const outcome bytewise = parse_in(data, std::vector<std::size_t>(data.size(), 1));
    check(bytewise.result == whole.result && bytewise.consumed == whole.consumed, "byte by byte changed the result");
    check(same_request(bytewise.request, whole.request), "byte by byte changed the request");
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The head through a connection; its reply ("" when none).
std::string serve(const std::string& data, const std::vector<std::size_t>& sizes, std::size_t stop_after)
{
    static boost::asio::io_context io;
    static vyro::api::http_connection_manager manager;
    static const auto& handler = *[] {
        auto* h = new vyro::api::http_request_handler;
        h->add_content_at("a", "x", "text/html", false);
        return h;
    }();
    vyro::api::http_limits limits;
    limits.max_head_bytes = head_limit;

    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "no socket pair");
    boost::asio::ip::tcp::socket server_end(io);
    boost::system::error_code ec;
    server_end.assign(boost::asio::ip::tcp::v4(), ends[0], ec);
    check(!ec, "socket not taken");
    const int peer = ends[1];
    manager.start(std::make_shared<vyro::api::http_connection>(std::move(server_end), manager, handler, limits));

    std::size_t sent = 0;
    for (const std::size_t n : sizes) {
        if (sent >= stop_after)
            break;
        const std::size_t part = std::min(n, stop_after - sent);
        check(::send(peer, data.data() + sent, part, MSG_NOSIGNAL) == static_cast<ssize_t>(part),
              "the connection did not take a read");
        sent += part;
        io.poll();
        io.restart();
    }
    ::shutdown(peer, SHUT_WR);
    io.run();
    io.restart();
    check(manager.size() == 0, "the connection is still open after its peer ended");

    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(peer);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const bool quiet = [] {
        vyro::kit::logger_manager::instance().set_level(vyro::kit::log_error);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    const auto sizes = reads(bytes[0], data.size());

    outcome whole;
    {
        http_request_parser parser;
        const auto [result, end] = parser.parse(whole.request, data.data(), data.data() + data.size());
        whole.result = result;
        whole.consumed = static_cast<std::size_t>(end - data.data());
    }
    check_parser(data, sizes, whole);

    // The head is too long when more than the limit was consumed before the
    // parser decided (all of it when it never did). The connection decides
    // at the parser's deciding byte or at the end of the read that takes it
    // past the limit; the peer sends no further.
    const bool too_long = whole.consumed > head_limit;
    std::size_t stop_after = whole.consumed;
    if (too_long) {
        std::size_t sent = 0;
        for (auto n = sizes.begin(); sent <= head_limit; ++n)
            sent += *n;
        stop_after = std::min(sent, whole.consumed);
    }

    const std::string reply = serve(data, sizes, stop_after);
    const std::string status = status_line(reply);
    if (whole.result == http_request_parser::malformed || too_long) {
        check(status == "HTTP/1.0 400 Bad Request", "a malformed or too long head was not refused");
    } else if (whole.result == http_request_parser::complete) {
        const std::string key = whole.request.uri.substr(0, whole.request.uri.find('?'));
        check(status == (key == "/a" ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found"),
              "a complete head within the limit got the wrong answer");
    } else {
        check(reply.empty(), "an unfinished head was answered");
    }
    return 0;
}
