#pragma once
// I/O thread only: who gets in. The server accepts by itself, one accept at
// a time, so that a failed accept is retried and logged on its own terms: a
// connection past the server's cap or its user's share is closed at once; a
// failed accept (out of descriptors, most likely) is retried after a pause
// that doubles from 10 ms up to a second, logged at a bounded rate. A
// connection let in holds its place in the cap and in its user's share for
// exactly as long as its object exists, and its handshake is timed: one
// accepted `handshake_timeout` ago that has neither been answered nor has
// bytes waiting for the server is closed, looked at every quarter of it.
//
// The listening socket is bound elsewhere (the server's bind loop) and
// handed over with listen(); start() and stop() then run on the I/O thread
// (or before it runs, or after it has ended).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/server.hpp>

#include "log_budget.hpp"
#include "server_config.hpp"
#include "vyro/api/server.hpp"

namespace vyro::api::detail {

class user_shares;

class connection_acceptor {
public:
    using server_t = websocketpp::server<server_config>;

    // `server` makes the connection objects and runs the I/O service;
    // `live` counts the connection objects that exist (the cap counts
    // these); `shares` gives each its user's slot; `take_in` gives a
    // connection let in (its account set) the server's hooks before it is
    // started. `server`, `shares`, `limits` and `stopping` outlive this
    // object.
    connection_acceptor(server_t& server, std::shared_ptr<std::atomic<std::size_t>> live, user_shares& shares,
                        const server_parameters& limits, const std::atomic<bool>& stopping,
                        std::function<void(const server_t::connection_ptr&)> take_in);
    connection_acceptor(const connection_acceptor&) = delete;
    connection_acceptor& operator=(const connection_acceptor&) = delete;

    // The bound, listening socket, before start().
    void listen(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor);
    // Begins accepting.
    void start();
    // Stops accepting and closes the listening socket (logged when there
    // was none open, or it would not close).
    void stop();

private:
    void _accept_next();
    void _on_accepted(server_t::connection_ptr con, const boost::system::error_code& error);
    // The connection's place among the open ones and its user's; false
    // (logged) when the server or that user holds as many as it may.
    bool _admit(const server_t::connection_ptr& con);
    void _watch_handshake(const server_t::connection_ptr& con);
    void _check_handshakes();
    void _arm_handshake_check();

    server_t& m_server;
    std::shared_ptr<std::atomic<std::size_t>> m_live;
    user_shares& m_shares;
    const server_parameters& m_limits;
    const std::atomic<bool>& m_stopping;
    std::function<void(const server_t::connection_ptr&)> m_take_in;

    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::unique_ptr<boost::asio::steady_timer> m_accept_timer;
    std::chrono::milliseconds m_accept_pause{0};
    bool m_accepting = false;
    // Connections whose handshake is under way, with their accept time.
    std::vector<std::pair<std::weak_ptr<server_t::connection_type>, std::chrono::steady_clock::time_point>>
        m_handshaking;
    std::unique_ptr<boost::asio::steady_timer> m_handshake_timer;
    log_budget m_refused_log;
    log_budget m_accept_error_log;
};

}  // namespace vyro::api::detail
