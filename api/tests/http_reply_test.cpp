// Replies on the wire: status lines, header order, stock bodies.

#include "vyro/api/http_reply.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>

namespace vyro::api {
namespace {

// Builds replies in memory and compares their exact bytes, without a socket. wire() joins the
// buffers of to_buffers() into a string of its own, copying while the reply they point into is
// still alive. It also expects a single buffer, so head and body must come out together; a
// different count is reported, but the joined bytes are still returned and compared.
std::string wire(http_reply& reply)
{
    const auto buffers = reply.to_buffers();
    EXPECT_EQ(1u, buffers.size());
    std::string out;
    for (const auto& buffer : buffers)
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
    return out;
}

TEST(http_reply, serialises_status_headers_and_body_in_order)
{
    // With no status set the reply goes out as a 500, and with no headers the blank line follows
    // the status line at once.
    http_reply unset;
    unset.set_content("x");
    EXPECT_EQ("HTTP/1.0 500 Internal Server Error\r\n\r\nx", wire(unset));

    http_reply reply;
    reply.set_status(http_reply::ok);
    reply.add_header("A", "1");
    // A repeated name is sent as a second line, neither merged nor replaced.
    reply.add_header("A", "2");
    reply.add_header("B", "");
    // The length is given because a plain literal would end at the zero byte: 4 + 1 + 9 = 14. The
    // 50 below counts the same way: 17 for the status line, 6 + 6 + 5 for the headers, 2 for the
    // blank line and 14 for the body.
    reply.set_content(std::string("body\0with zero", 14));
    EXPECT_EQ(std::string("HTTP/1.0 200 OK\r\nA: 1\r\nA: 2\r\nB: \r\n\r\nbody\0with zero", 50), wire(reply));
    // Serialising again gives the same bytes (the buffer refers to the reply).
    EXPECT_EQ(std::string("HTTP/1.0 200 OK\r\nA: 1\r\nA: 2\r\nB: \r\n\r\nbody\0with zero", 50), wire(reply));
}

TEST(http_reply, stock_replies_carry_length_type_and_body)
{
    // The sizes follow from the page text: 67 fixed characters plus the reason twice. "Not Found"
    // gives 67 + 2 * 9 = 85, "Bad Request" 67 + 2 * 11 = 89.
    struct {
        int status;
        const char* line;
        std::size_t body_size;
        const char* title;
    } cases[] = {
        {200, "HTTP/1.0 200 OK\r\n", 0, ""},
        {400, "HTTP/1.0 400 Bad Request\r\n", 89, "<title>Bad Request</title>"},
        {401, "HTTP/1.0 401 Unauthorized\r\n", 91, "<title>Unauthorized</title>"},
        {404, "HTTP/1.0 404 Not Found\r\n", 85, "<title>Not Found</title>"},
        {500, "HTTP/1.0 500 Internal Server Error\r\n", 109, "<title>Internal Server Error</title>"},
        // Outside the table: the 500 texts.
        {302, "HTTP/1.0 500 Internal Server Error\r\n", 109, "<title>Internal Server Error</title>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto status = static_cast<http_reply::reply_status>(c.status);
        EXPECT_EQ(c.line, status_strings::to_string(status));
        auto reply = http_reply::stock_reply(status);
        EXPECT_EQ(c.body_size, reply.content().size());
        EXPECT_EQ(stock_replies::to_string(status), reply.content());
        // For 200 both strings are empty, and an empty string is found at position 0, so this
        // holds there too.
        EXPECT_NE(std::string::npos, reply.content().find(c.title));
        EXPECT_EQ(std::string(c.line) + "Content-Length: " + std::to_string(c.body_size) +
                      "\r\nContent-Type: text/html\r\n\r\n" + reply.content(),
                  wire(reply));
    }
    // Spells one page out in full, since the loop checks the bodies by size, title and the
    // library's own text.
    EXPECT_EQ("<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>",
              stock_replies::s_not_found);
}

}  // namespace
}  // namespace vyro::api
