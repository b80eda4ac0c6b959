#pragma once
// The reply the content server writes on a connection: status line, header
// lines, an empty line and a body that is either held in memory or streamed
// from an open file.
//
// to_buffers() serialises the status line, the headers and the in-memory
// body into the reply itself (m_message), so the buffer it returns stays
// valid while the reply lives and to_buffers() is not called again; the
// writer of the reply keeps it alive until its write ends. A file body is
// not part of those buffers: the connection sends it after them, in chunks
// (http_connection). No header is added here but by stock_reply(); the
// producer of a reply adds "Content-Length" and "Content-Type" itself.
// Nothing here is shared between threads.

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "vyro/api/http_request.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::api {

// Header names and values the content server writes.
extern const std::string s_content_length;  // "Content-Length"
extern const std::string s_content_type;    // "Content-Type"
extern const std::string s_cache_control;   // "Cache-Control"
extern const std::string s_no_cache;        // "no-cache"

class http_reply {
public:
    enum reply_status {
        ok = 200,
        bad_request = 400,
        unauthorized = 401,
        not_found = 404,
        internal_server_error = 500,
    };

    http_reply() = default;
    http_reply(http_reply&&) noexcept = default;
    http_reply& operator=(http_reply&&) noexcept = default;

    void set_status(reply_status status) { m_status = status; }
    // Copies `content` into the in-memory body.
    void set_content(const std::string& content) { m_content = content; }
    // Appends a header; an earlier one of the same name stays.
    void add_header(const std::string& name, const std::string& value) { m_headers.emplace_back(name, value); }
    // A body of `size` bytes read from `file` (positioned at its start) after
    // the in-memory part; the reply owns the descriptor.
    void set_file_body(vyro::kit::unique_fd file, std::uint64_t size)
    {
        m_file = std::move(file);
        m_file_size = size;
    }

    reply_status status() const { return m_status; }
    const std::vector<http_header>& headers() const { return m_headers; }
    const std::string& content() const { return m_content; }
    bool has_file_body() const { return static_cast<bool>(m_file); }
    int file_body() const { return m_file.get(); }
    std::uint64_t file_body_size() const { return m_file_size; }

    // One buffer over the serialised status line, headers and in-memory body.
    std::vector<boost::asio::const_buffer> to_buffers();

    // The reply with the status's stock body, its "Content-Length" and
    // "Content-Type: text/html".
    static http_reply stock_reply(reply_status status);

private:
    reply_status m_status = internal_server_error;
    std::vector<http_header> m_headers;
    std::string m_content;
    std::string m_message;
    vyro::kit::unique_fd m_file;
    std::uint64_t m_file_size = 0;
};

// Status lines ("HTTP/1.0 200 OK\r\n", ...); any other value gives the 500 line.
namespace status_strings {
extern const std::string s_ok;
extern const std::string s_bad_request;
extern const std::string s_unauthorized;
extern const std::string s_not_found;
extern const std::string s_internal_server_error;
std::string to_string(http_reply::reply_status status);
}  // namespace status_strings

// Stock HTML bodies of the statuses (empty for 200); any other value gives
// the 500 body.
namespace stock_replies {
extern const std::string s_ok;
extern const std::string s_bad_request;
extern const std::string s_unauthorized;
extern const std::string s_not_found;
extern const std::string s_internal_server_error;
std::string to_string(http_reply::reply_status status);
}  // namespace stock_replies

}  // namespace vyro::api
