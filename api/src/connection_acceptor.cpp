#include "connection_acceptor.hpp"

#include <algorithm>
#include <cstring>

#include "io_thread.hpp"
#include "peer_owner.hpp"
#include "user_shares.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api::detail {

namespace {

constexpr std::chrono::milliseconds first_accept_pause{10};
constexpr std::chrono::milliseconds longest_accept_pause{1000};

// Holds a connection's place in the cap, and in its user's share, for
// exactly as long as its object (and so its socket) exists.
struct live_slot {
    live_slot(std::shared_ptr<std::atomic<std::size_t>> count, std::unique_ptr<connection_slot> user)
        : m_count(std::move(count)), m_user(std::move(user))
    {
        ++*m_count;
    }
    ~live_slot() { --*m_count; }
    live_slot(const live_slot&) = delete;
    live_slot& operator=(const live_slot&) = delete;
    std::shared_ptr<std::atomic<std::size_t>> m_count;
    std::unique_ptr<connection_slot> m_user;
};

std::chrono::milliseconds handshake_check_period(std::chrono::milliseconds timeout)
{
    return std::clamp(timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

connection_acceptor::connection_acceptor(server_t& server, std::shared_ptr<std::atomic<std::size_t>> live,
                                         user_shares& shares, const server_parameters& limits,
                                         const std::atomic<bool>& stopping,
                                         std::function<void(const server_t::connection_ptr&)> take_in)
    : m_server(server), m_live(std::move(live)), m_shares(shares), m_limits(limits), m_stopping(stopping),
      m_take_in(std::move(take_in)),
      m_accept_timer(std::make_unique<boost::asio::steady_timer>(server.get_io_service())),
      m_handshake_timer(std::make_unique<boost::asio::steady_timer>(server.get_io_service()))
{
}

void connection_acceptor::listen(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor)
{
    m_acceptor = std::move(acceptor);
}

void connection_acceptor::start()
{
    VYRO_API_IO_THREAD_ONLY();
    m_accepting = true;
    _accept_next();
}

void connection_acceptor::stop()
{
    m_accepting = false;
    try {
        boost::system::error_code error;
        m_accept_timer->cancel(error);
        if (!m_acceptor || !m_acceptor->is_open())
            throw std::runtime_error("not listening");
        m_acceptor->close(error);
        if (error)
            VYRO_LOG_ERROR("api", "ignoring exception thrown while stopping to listen for connections...\n");
    } catch (...) {
        VYRO_LOG_ERROR("api", "ignoring exception thrown while stopping to listen for connections...\n");
    }
}

void connection_acceptor::_accept_next()
{
    if (!m_accepting || m_stopping.load() || !m_acceptor || !m_acceptor->is_open())
        return;
    server_t::connection_ptr con;
    try {
        con = m_server.get_connection();
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("api", "accepting connections: %s\n", e.what());
    }
    if (!con) {
        _on_accepted(nullptr, boost::asio::error::no_memory);
        return;
    }
    // A connection object that is never started holds nothing but itself: an
    // accept that fails just lets it go.
    try {
        m_acceptor->async_accept(con->get_raw_socket(), [this, con](const boost::system::error_code& accepted) {
            _on_accepted(con, accepted);
        });
    } catch (const std::exception&) {
        // Out of memory for the operation: tried again after a pause, as a
        // failed accept is; nothing else would issue the next one.
        _on_accepted(nullptr, boost::asio::error::no_memory);
    }
}

void connection_acceptor::_on_accepted(server_t::connection_ptr con, const boost::system::error_code& error)
{
    if (error) {
        if (error == boost::asio::error::operation_aborted || !m_accepting || m_stopping.load())
            return;
        // Out of descriptors, most likely: trying again at once would spin
        // (the waiting connection stays in the backlog) and log without end.
        m_accept_pause =
            m_accept_pause.count() == 0 ? first_accept_pause : std::min(m_accept_pause * 2, longest_accept_pause);
        std::size_t left_out = 0;
        if (m_accept_error_log.allow(left_out))
            VYRO_LOG_ERROR("api", "accepting a connection failed (%s); trying again in %lld ms (%zu more failures)\n",
                           std::strerror(error.value()), static_cast<long long>(m_accept_pause.count()), left_out);
        m_accept_timer->expires_after(m_accept_pause);
        m_accept_timer->async_wait([this](const boost::system::error_code& waited) {
            if (!waited)
                _accept_next();
        });
        return;
    }
    m_accept_pause = std::chrono::milliseconds(0);
    try {
        if (_admit(con)) {
            con->start();
            _watch_handshake(con);
        } else {
            boost::system::error_code ignored;
            con->get_raw_socket().close(ignored);
        }
    } catch (const std::exception& e) {
        // Taking a connection in allocates (its account's slot, its hooks,
        // the library's start): under memory pressure that fails, and the
        // connection goes; the accepting must not go with it, or no client
        // is ever answered again.
        std::size_t left_out = 0;
        if (m_accept_error_log.allow(left_out))
            VYRO_LOG_ERROR("api", "taking in a connection failed (%s); it is closed (%zu more failures)\n", e.what(),
                           left_out);
        boost::system::error_code ignored;
        con->get_raw_socket().close(ignored);
    }
    _accept_next();
}

bool connection_acceptor::_admit(const server_t::connection_ptr& con)
{
    VYRO_API_IO_THREAD_ONLY();
    const char* refused = nullptr;
    std::unique_ptr<connection_slot> user;
    if (m_live->load() >= m_limits.max_connections) {
        refused = "the server's limit";
    } else if (const auto uid = peer_owner(con->get_raw_socket())) {
        user = m_shares.admit(*uid);
        if (!user)
            refused = "its user's share";
    } else {
        // Gone before it could be asked who it is: nobody's to charge.
        refused = "its client is gone";
    }
    if (refused) {
        std::size_t left_out = 0;
        if (m_refused_log.allow(left_out))
            VYRO_LOG_WARNING("api", "refusing a connection: %zu are open, %s (%zu more refused)\n", m_live->load(),
                             refused, left_out);
        return false;
    }
    con->m_account = user->account();
    m_take_in(con);
    con->m_slot = std::make_shared<live_slot>(m_live, std::move(user));
    return true;
}

// The handshake's time-out is kept here, not by the library: its own timer,
// once expired on a busy I/O thread, still closes a connection whose 101
// answer was written in the same turn. A client the server itself has not
// got round to (its request waits unread while the I/O thread works through
// other clients' messages) is not closed, and a handshake answered 101 is
// never closed by it.
void connection_acceptor::_watch_handshake(const server_t::connection_ptr& con)
{
    if (m_limits.handshake_timeout.count() <= 0)
        return;
    const bool armed = !m_handshaking.empty();
    m_handshaking.emplace_back(con, std::chrono::steady_clock::now());
    if (!armed)
        _arm_handshake_check();
}

void connection_acceptor::_arm_handshake_check()
{
    m_handshake_timer->expires_after(handshake_check_period(m_limits.handshake_timeout));
    m_handshake_timer->async_wait([this](const boost::system::error_code& waited) {
        if (!waited && !m_stopping.load())
            _check_handshakes();
    });
}

void connection_acceptor::_check_handshakes()
{
    VYRO_API_IO_THREAD_ONLY();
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
    if (!m_handshaking.empty())
        _arm_handshake_check();
}

}  // namespace vyro::api::detail
