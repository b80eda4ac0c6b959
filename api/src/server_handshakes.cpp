// The handshake's time-out, kept by the server. A client that opens a
// socket and never finishes its upgrade request is closed after
// `handshake_timeout`; a client the server itself has not got round to (its
// request waits unread while the I/O thread works through other clients'
// messages) is not, and a handshake answered 101 is never closed by it.
#include <algorithm>

#include "server_impl.hpp"

namespace vyro::api {

namespace {

std::chrono::milliseconds handshake_check_period(std::chrono::milliseconds timeout)
{
    return std::clamp(timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

void server::impl::_watch_handshake(const server_t::connection_ptr& con)
{
    if (m_limits.handshake_timeout.count() <= 0)
        return;
    const bool armed = !m_handshaking.empty();
    m_handshaking.emplace_back(con, std::chrono::steady_clock::now());
    if (armed)
        return;
    m_handshake_timer->expires_after(handshake_check_period(m_limits.handshake_timeout));
    m_handshake_timer->async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !m_stopping.load())
            _check_handshakes();
    });
}

void server::impl::_check_handshakes()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<server_t::connection_ptr> late;
    auto kept = m_handshaking.begin();
    for (auto& entry : m_handshaking) {
        auto con = entry.first.lock();
        // Gone, opened, or answered (the 101 is on its way: from then on
        // it is an open connection and the sweep's to look after).
        if (!con || con->get_state() != websocketpp::session::state::connecting ||
            con->get_response_code() == websocketpp::http::status_code::switching_protocols)
            continue;
        if (now - entry.second >= m_limits.handshake_timeout) {
            boost::system::error_code error;
            // Bytes the I/O thread has not read yet are the server's delay,
            // not the client's: it is looked at again next time.
            if (con->get_raw_socket().available(error) == 0 || error) {
                late.push_back(std::move(con));
                continue;
            }
        }
        if (&*kept != &entry)
            *kept = std::move(entry);
        ++kept;
    }
    m_handshaking.erase(kept, m_handshaking.end());
    // What the library's own timer does when it expires: the connection
    // fails with "open handshake timeout" and its socket is closed.
    for (const auto& con : late)
        con->handle_open_handshake_timeout(websocketpp::lib::error_code());
    if (m_handshaking.empty())
        return;
    m_handshake_timer->expires_after(handshake_check_period(m_limits.handshake_timeout));
    m_handshake_timer->async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !m_stopping.load())
            _check_handshakes();
    });
}

}  // namespace vyro::api
