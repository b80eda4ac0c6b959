/*
 * Serves one HTTP request per socket as a chain of asynchronous steps: reads feed the parser until
 * the head is complete or refused, the handler or a stock page gives the reply, and file chunks
 * follow the first write until the promised size is sent. One timer covers whichever step is
 * running, and its expiry ends the connection. The pending handlers hold a shared pointer to the
 * connection, so it outlives its own callbacks, and m_finished makes those that arrive after the
 * end do nothing.
 */
#include "vyro/api/http_connection.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "vyro/api/http_connection_manager.hpp"
#include "vyro/api/http_request_handler.hpp"
#include "log_budget.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

http_connection::http_connection(boost::asio::ip::tcp::socket socket, http_connection_manager& manager,
                                 const http_request_handler& handler, const http_limits& limits)
    : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_connection_manager(manager),
      m_request_handler(handler), m_limits(limits)
{
}

// The manager calls this with its mutex held, so nothing here may reach _finish() directly: that
// would lock the same mutex again. The timer and the read only report later, from their handlers.
void http_connection::start()
{
    m_accepted_at = std::chrono::steady_clock::now();
    _arm_timer(std::min(m_limits.first_byte_timeout, m_limits.head_timeout));
    _read();
}

// Also runs under the manager's mutex. The flag is set before the close, so that the handlers the
// close aborts find the connection finished and do not go back to the manager.
void http_connection::stop()
{
    m_finished = true;
    m_timer.cancel();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

// The connection's own way out: the manager drops it from its set and calls stop(), which closes
// the socket. The flag lets the timer and an I/O handler both come here with one removal.
void http_connection::_finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_connection_manager.stop(shared_from_this());
}

// Setting a new expiry cancels the wait before it, so the connection has one deadline at a time.
void http_connection::_arm_timer(std::chrono::milliseconds delay)
{
    m_timer.expires_after(delay);
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // A cancelled or re-armed wait ends aborted; only an expiry cuts.
        if (error != boost::asio::error::operation_aborted)
            self->_finish();
    });
}

// Counted from the accept, not from the last read, so a client cannot win time by sending single
// bytes. With a first-byte timeout of 5 s, a head timeout of 30 s and a rate of 100 bytes/s, 200
// bytes allow 5 + 2 = 7 s; 4 s after the accept, 3 s are left. A deadline already past gives 0,
// which expires at once.
std::chrono::milliseconds http_connection::_head_time_left() const
{
    using std::chrono::milliseconds;
    auto allowed = m_limits.head_timeout;
    if (m_limits.min_request_rate != 0)
        allowed = std::min(allowed,
                           m_limits.first_byte_timeout + milliseconds(m_head_bytes * 1000 / m_limits.min_request_rate));
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - m_accepted_at);
    return std::max(allowed - elapsed, milliseconds(0));
}

// `more` is the size of the write about to start, counted as if sent. With a grace of 10 s and a
// rate of 1000 bytes/s, 20000 bytes written and 5000 more allow 35 s; 12 s into the reply 23 s are
// left, cut to write_timeout if that is shorter.
std::chrono::milliseconds http_connection::_write_time_left(std::size_t more) const
{
    using std::chrono::milliseconds;
    if (m_limits.min_answer_rate == 0)
        return m_limits.write_timeout;
    const auto allowed = m_limits.answer_grace + milliseconds((m_written + more) * 1000 / m_limits.min_answer_rate);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - m_reply_started);
    return std::clamp(allowed - elapsed, milliseconds(0), m_limits.write_timeout);
}

void http_connection::_read()
{
    m_socket.async_read_some(boost::asio::buffer(m_buffer),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                                 self->_on_read(error, bytes);
                             });
}

void http_connection::_on_read(const boost::system::error_code& error, std::size_t bytes)
{
    if (m_finished)
        return;
    if (error) {
        _finish();
        return;
    }
    // Must be taken before m_head_bytes counts this read.
    const bool first = m_head_bytes == 0 && bytes > 0;
    char* const begin = m_buffer.data();
    // The parser goes on from where the last read left it, filling the same m_request. Bytes after
    // `end` are neither counted nor kept.
    const auto [result, end] = m_request_parser.parse(m_request, begin, begin + bytes);
    m_head_bytes += static_cast<std::size_t>(end - begin);
    // Something came: the rest of the head has until its own deadline, or
    // less when it trickles.
    if ((first && m_limits.first_byte_timeout < m_limits.head_timeout) || m_limits.min_request_rate != 0)
        _arm_timer(_head_time_left());
    // Tested before completeness, so a head over the limit is refused even when this read
    // completes it.
    if (result == http_request_parser::malformed || m_head_bytes > m_limits.max_head_bytes) {
        m_reply = http_reply::stock_reply(http_reply::bad_request);
        _write_reply();
    } else if (result == http_request_parser::complete) {
        // An exception leaving this handler would unwind into the thread that runs the I/O
        // context; it becomes a 500 page instead.
        try {
            m_reply = m_request_handler.handle_request(m_request);
        } catch (const std::exception& e) {
            VYRO_API_LOG_BOUNDED(::vyro::kit::log_error, "Request for '%s' failed: %s\n", m_request.uri.c_str(),
                                 e.what());
            m_reply = http_reply::stock_reply(http_reply::internal_server_error);
        }
        _write_reply();
    } else {
        _read();
    }
}

void http_connection::_write_reply()
{
    m_file_left = m_reply.has_file_body() ? m_reply.file_body_size() : 0;
    std::size_t first = 0;
    if (m_file_left > 0 && !_read_chunk(first)) {
        // Nothing is sent yet: the file's failure can still be told.
        m_reply = http_reply::stock_reply(http_reply::internal_server_error);
        m_file_left = 0;
    }
    // The head and the first chunk of a file go out in one write.
    auto buffers = m_reply.to_buffers();
    if (first > 0)
        buffers.push_back(boost::asio::buffer(m_file_buffer.data(), first));
    m_reply_started = std::chrono::steady_clock::now();
    _arm_timer(_write_time_left(boost::asio::buffer_size(buffers)));
    // The buffers point into m_reply and m_file_buffer, so neither may change until the write's
    // handler runs; the next chunk is read from there.
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t written) {
                                 self->m_written += written;
                                 self->_on_written(error);
                             });
}

// Reads the next piece of the file, at most s_file_chunk bytes; m_file_left falls only when the
// piece came whole. If chunks were 64 KiB, a 150 KiB file would go as 64, 64 and 22 KiB. What the
// file gained since it was sized is not sent.
bool http_connection::_read_chunk(std::size_t& got)
{
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_file_left, s_file_chunk));
    m_file_buffer.resize(want);
    std::error_code ec;
    got = vyro::kit::read_full(m_reply.file_body(), m_file_buffer.data(), want, ec);
    if (ec || got != want) {
        VYRO_LOG_ERROR("api", "Local content for '%s' could not be read to its end (%llu bytes short): %s\n",
                       m_request.uri.c_str(), static_cast<unsigned long long>(m_file_left - got),
                       ec ? ec.message().c_str() : "the file shrank");
        return false;
    }
    m_file_left -= got;
    return true;
}

void http_connection::_write_file_chunk()
{
    std::size_t got = 0;
    if (!_read_chunk(got)) {
        // The head already promised the size: the only honest end is a cut.
        _finish();
        return;
    }
    _arm_timer(_write_time_left(got));
    boost::asio::async_write(m_socket, boost::asio::buffer(m_file_buffer.data(), got),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t written) {
                                 self->m_written += written;
                                 self->_on_written(error);
                             });
}

// Closes the loop with _write_file_chunk() until m_file_left is 0. A failed write skips the
// shutdown and goes straight to the close.
void http_connection::_on_written(const boost::system::error_code& error)
{
    if (m_finished)
        return;
    if (!error && m_file_left > 0) {
        _write_file_chunk();
        return;
    }
    if (!error) {
        boost::system::error_code ignored;
        m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    _finish();
}

}  // namespace vyro::api
