#pragma once
// One accepted connection of the content server: it reads one request head,
// writes one reply and is closed.
//
// Everything a connection does runs on the server thread (the I/O loop of
// its socket): reads, parsing, the registry's answer, writes and the reading
// of a file body, chunk by chunk. A connection is always owned by shared
// pointers: the manager's set and its pending operations.
//
// Limits (http_limits): the first bytes of the head must come within
// `first_byte_timeout` of the accept (a connection that sends nothing holds a
// slot only that long), the whole head within `head_timeout` and within
// `max_head_bytes`; a head past that size is answered 400, a head still
// incomplete at its deadline closes the connection without a reply; after
// its first bytes, the head must also keep coming at `min_request_rate`. A
// file body goes out in chunks of 64 KiB, the first one with the head; when
// that first read fails the reply becomes 500, a later failure cuts the
// connection (the head promised the length). While the reply is written,
// each chunk must be taken by the peer within `write_timeout`, and the
// reply as a whole at `min_answer_rate` after `answer_grace`, else the
// connection is closed. Whatever ends the
// connection (reply written, read or write error, a time-out, the server
// stopping) removes it from its manager exactly once.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "vyro/api/http_reply.hpp"
#include "vyro/api/http_request.hpp"
#include "vyro/api/http_request_parser.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::api {

class http_connection_manager;
class http_request_handler;

struct http_limits {
    std::size_t max_connections = 64;                    // accepting pauses at this many open connections
    std::size_t max_connections_per_user = 16;           // one more of that user is closed at its accept
    std::size_t max_head_bytes = 16 * 1024;              // a longer head is answered 400
    std::chrono::milliseconds first_byte_timeout{2000};  // from accept to the first bytes of the head
    std::chrono::milliseconds head_timeout{10000};       // from accept to the end of the head
    // After the first bytes, the head must keep coming at this rate: each
    // byte buys this much more time (bytes per second; 0: no minimum).
    std::size_t min_request_rate = 1024;
    std::chrono::milliseconds write_timeout{30000};  // for each chunk of the reply
    // The reply must be taken at this rate at least, after a grace from its
    // start (bytes per second; 0: no minimum).
    std::size_t min_answer_rate = 64 * 1024;
    std::chrono::milliseconds answer_grace{2000};
};

class http_connection : public vyro::util::shared_object<http_connection> {
public:
    http_connection(boost::asio::ip::tcp::socket socket, http_connection_manager& manager,
                    const http_request_handler& handler, const http_limits& limits);

    // Arms the head deadline and starts the first read. On the server thread.
    void start();
    // Keeps `slot` (the connection's place in its user's share) as long as
    // the connection lives.
    void hold(std::shared_ptr<void> slot) { m_slot = std::move(slot); }
    // Closes the socket (failures ignored) and cancels the timer; pending
    // operations end aborted and do nothing more. On the server thread.
    void stop();

private:
    void _read();
    void _on_read(const boost::system::error_code& error, std::size_t bytes);
    void _write_reply();
    void _write_file_chunk();
    // The next chunk of the file body into m_file_buffer; false (logged) on a
    // read error or a file that ended early.
    bool _read_chunk(std::size_t& got);
    void _on_written(const boost::system::error_code& error);
    void _arm_timer(std::chrono::milliseconds delay);
    // The time left for the head, or for the reply's next `more` bytes,
    // at the minimum rates.
    std::chrono::milliseconds _head_time_left() const;
    std::chrono::milliseconds _write_time_left(std::size_t more) const;
    // Removes this connection from its manager (which stops it) once.
    void _finish();

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    http_connection_manager& m_connection_manager;
    const http_request_handler& m_request_handler;
    const http_limits m_limits;
    static constexpr std::size_t s_file_chunk = 64 * 1024;

    std::array<char, 8192> m_buffer{};
    std::vector<char> m_file_buffer;  // one chunk of a file body
    std::size_t m_head_bytes = 0;
    std::chrono::steady_clock::time_point m_accepted_at{};
    http_request m_request;
    http_request_parser m_request_parser;
    http_reply m_reply;
    std::uint64_t m_file_left = 0;
    std::chrono::steady_clock::time_point m_reply_started{};
    std::uint64_t m_written = 0;
    bool m_finished = false;
    std::shared_ptr<void> m_slot;
};

}  // namespace vyro::api
