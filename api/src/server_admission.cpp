// Who gets in and how long they may stay: the accept loop with its
// connection cap and its back-off, the sweep that bounds slow messages and
// silent connections, and the hold on a connection's reading that stands in
// for the router throttle's sleep.
#include "server_impl.hpp"

#include <algorithm>
#include <cstring>

#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

constexpr std::chrono::milliseconds first_accept_pause{10};
constexpr std::chrono::milliseconds longest_accept_pause{1000};

// Holds a connection's place in the cap for exactly as long as its object
// (and so its socket) exists.
struct live_slot {
    explicit live_slot(std::shared_ptr<std::atomic<std::size_t>> count) : m_count(std::move(count)) { ++*m_count; }
    ~live_slot() { --*m_count; }
    live_slot(const live_slot&) = delete;
    live_slot& operator=(const live_slot&) = delete;
    std::shared_ptr<std::atomic<std::size_t>> m_count;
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
    m_acceptor->async_accept(con->get_raw_socket(),
                             [this, con](const boost::system::error_code& accepted) { _on_accepted(con, accepted); });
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
    if (m_live->load() >= m_limits.max_connections) {
        std::size_t left_out = 0;
        if (m_refused_log.allow(left_out))
            VYRO_LOG_WARNING("api", "refusing a connection: %zu are open, the limit (%zu more refused)\n",
                             m_live->load(), left_out);
        boost::system::error_code ignored;
        con->get_raw_socket().close(ignored);
    } else {
        con->m_slot = std::make_shared<live_slot>(m_live);
        con->start();
    }
    _accept_next();
}

// --- the sweep ----------------------------------------------------------------

void server::impl::_arm_sweep()
{
    m_sweep_timer->expires_after(m_sweep_period);
    m_sweep_timer->async_wait([this](const boost::system::error_code& waited) {
        if (waited || m_stopping.load())
            return;
        _sweep();
        _arm_sweep();
    });
}

void server::impl::_sweep()
{
    std::vector<state_ptr> states;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        states.reserve(m_connections.size());
        for (const auto& entry : m_connections)
            states.push_back(entry.second);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& state : states) {
        websocketpp::lib::error_code error;
        auto con = m_server.get_con_from_hdl(state->handle, error);
        if (error || !con || con->get_state() != websocketpp::session::state::open)
            continue;
        if (state->progress && state->progress->in_progress) {
            if (now - state->progress->began < m_limits.message_timeout)
                continue;
            std::size_t left_out = 0;
            if (m_timeout_log.allow(left_out))
                VYRO_LOG_WARNING("api",
                                 "closing a connection whose message is still arriving after %lld ms (%zu more)\n",
                                 static_cast<long long>(m_limits.message_timeout.count()), left_out);
            state->progress->in_progress = false;
            con->close(websocketpp::close::status::policy_violation, "message too slow", error);
            continue;
        }
        if (state->pinged || now - state->last_heard < m_limits.idle_timeout)
            continue;
        // The library closes it when the pong does not come in time.
        state->pinged = true;
        state->pinged_at = now;
        const detail::outgoing_scope sending;
        con->ping(std::string(), error);
    }
}

// --- holding a connection's reading -------------------------------------------

void server::impl::_hold_reading(const state_ptr& state, std::chrono::milliseconds pause)
{
    if (pause.count() <= 0)
        return;
    websocketpp::lib::error_code error;
    auto con = m_server.get_con_from_hdl(state->handle, error);
    if (error || !con)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto from = state->reading_held ? std::max(state->reading_held_until, now) : now;
    state->reading_held_until = from + pause;
    if (!state->reading_held) {
        state->reading_held = true;
        // Nothing else holds a connection that neither reads nor writes.
        state->held_connection = con;
        // At once, not posted (pause_reading posts it): the library's read
        // handler, which runs this, then issues no further read, so that the
        // resume below never starts a read beside one still under way.
        con->handle_pause_reading();
    }
    if (!state->resume_timer)
        state->resume_timer = std::make_unique<boost::asio::steady_timer>(m_server.get_io_service());
    state->resume_timer->expires_at(state->reading_held_until);
    std::weak_ptr<connection_state> weak = state;
    state->resume_timer->async_wait([weak](const boost::system::error_code& waited) {
        auto held = weak.lock();
        if (waited || !held || !held->reading_held)
            return;
        held->reading_held = false;
        auto con = std::move(held->held_connection);
        if (con)
            con->resume_reading();
    });
}

}  // namespace vyro::api
