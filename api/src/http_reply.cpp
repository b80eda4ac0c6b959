/*
 * Turns a status, headers and content into the bytes of an HTTP/1.0 answer, and builds the stock
 * pages for errors. One index, worked out from the status, picks both the status line and the
 * stock page, so the two tables must keep the same order.
 */
#include "vyro/api/http_reply.hpp"

namespace vyro::api {

const std::string s_content_length = "Content-Length";
const std::string s_content_type = "Content-Type";
const std::string s_cache_control = "Cache-Control";
const std::string s_no_cache = "no-cache";

namespace {

// Where a status stands in the tables below: ok, bad request, unauthorized,
// not found, and the internal server error for every other value.
std::size_t status_index(http_reply::reply_status status)
{
    // A new status needs its case here and an entry at the same place in both tables; the internal
    // server error stays last, where the default points.
    switch (status) {
    case http_reply::ok:
        return 0;
    case http_reply::bad_request:
        return 1;
    case http_reply::unauthorized:
        return 2;
    case http_reply::not_found:
        return 3;
    default:
        return 4;
    }
}

}  // namespace

namespace status_strings {

const std::string s_ok = "HTTP/1.0 200 OK\r\n";
const std::string s_bad_request = "HTTP/1.0 400 Bad Request\r\n";
const std::string s_unauthorized = "HTTP/1.0 401 Unauthorized\r\n";
const std::string s_not_found = "HTTP/1.0 404 Not Found\r\n";
const std::string s_internal_server_error = "HTTP/1.0 500 Internal Server Error\r\n";

std::string to_string(http_reply::reply_status status)
{
    static const std::string* const texts[] = {&s_ok, &s_bad_request, &s_unauthorized, &s_not_found,
                                               &s_internal_server_error};
    return *texts[status_index(status)];
}

}  // namespace status_strings

namespace stock_replies {

const std::string s_ok;
const std::string s_bad_request =
    "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
const std::string s_unauthorized =
    "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>";
const std::string s_not_found = "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
const std::string s_internal_server_error = "<html><head><title>Internal Server Error</title></head><body><h1>500 "
                                            "Internal Server Error</h1></body></html>";

std::string to_string(http_reply::reply_status status)
{
    static const std::string* const texts[] = {&s_ok, &s_bad_request, &s_unauthorized, &s_not_found,
                                               &s_internal_server_error};
    return *texts[status_index(status)];
}

}  // namespace stock_replies

// The buffer returned points into m_message, so the reply must stay alive and unchanged until the
// write is done, and a second call invalidates the first one's buffer. Content-Length is not added
// here: whoever fills the reply sets it. A file body is not included either; the connection sends
// it after these bytes.
std::vector<boost::asio::const_buffer> http_reply::to_buffers()
{
    m_message = status_strings::to_string(m_status);
    for (const auto& header : m_headers) {
        m_message += header.name;
        m_message += ": ";
        m_message += header.value;
        m_message += "\r\n";
    }
    m_message += "\r\n";
    m_message += m_content;
    return {boost::asio::buffer(m_message)};
}

http_reply http_reply::stock_reply(reply_status status)
{
    http_reply reply;
    reply.set_status(status);
    // Set before the length header, which is measured from the stored content: the not-found page
    // goes out with "Content-Length: 85".
    reply.set_content(stock_replies::to_string(status));
    reply.add_header(s_content_length, std::to_string(reply.content().size()));
    reply.add_header(s_content_type, "text/html");
    return reply;
}

}  // namespace vyro::api
