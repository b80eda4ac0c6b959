// Who gets in: the accept loop with its connection cap and its back-off.
#include "server_impl.hpp"

#include <algorithm>

#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

constexpr std::chrono::milliseconds first_accept_pause{10};
constexpr std::chrono::milliseconds longest_accept_pause{1000};

// Holds a connection's place in the cap, and in its user's share, for
// exactly as long as its object (and so its socket) exists.
struct live_slot {
    live_slot(std::shared_ptr<std::atomic<std::size_t>> count, std::unique_ptr<detail::connection_slot> user)
        : m_count(std::move(count)), m_user(std::move(user))
    {
        ++*m_count;
    }
    ~live_slot() { --*m_count; }
    live_slot(const live_slot&) = delete;
    live_slot& operator=(const live_slot&) = delete;
    std::shared_ptr<std::atomic<std::size_t>> m_count;
    std::unique_ptr<detail::connection_slot> m_user;
};

}  // namespace

void server::impl::_accept_next()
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

void server::impl::_on_accepted(server_t::connection_ptr con, const boost::system::error_code& error)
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

bool server::impl::_admit(const server_t::connection_ptr& con)
{
    const char* refused = nullptr;
    std::unique_ptr<detail::connection_slot> user;
    if (m_live->load() >= m_limits.max_connections) {
        refused = "the server's limit";
    } else if (const auto uid = detail::peer_owner(con->get_raw_socket())) {
        user = m_shares->admit(*uid);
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
    m_reader->attach(con);
    con->m_slot = std::make_shared<live_slot>(m_live, std::move(user));
    return true;
}

}  // namespace vyro::api
