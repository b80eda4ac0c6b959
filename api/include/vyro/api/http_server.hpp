#pragma once
// The API server's loopback HTTP/1.0 content server.
//
// It listens on 127.0.0.1 on the first port of its range that it can bind
// (each port tried once, in increasing order; port 0 in the range binds a
// port the system picks, which tests use), runs its own thread with its own
// I/O loop, and on each connection reads one request head, answers it from
// its content registry (http_request_handler) and closes the connection.
// In-memory content is written from memory; local files are streamed from
// an open descriptor in chunks on the server thread, never read whole and
// never under a lock. Connections are bounded by http_limits: at
// `max_connections` open connections accepting pauses (further clients wait
// in the listen backlog) until one closes; silent connections, slow heads and
// stalled readers are cut by the time-outs. A failed accept (out of
// descriptors) is retried after a pause that doubles up to a second, and
// logged at most once a second.
//
// Threads: start() and stop() may be called from any one thread at a time
// (in the API server, its worker thread); they hold the server's lock as
// writer, binding and joining included. The registration operations may be
// called from any thread at any time, before, during and after a run, and
// do not take the server's lock; what is registered stays registered across
// stop and start. get_proper_url takes the lock as reader. Lock order: the
// server's lock before the registry's mutex.
//
// Failures: a port that cannot be bound is logged as a warning under "api"
// and the next one is tried; when none can be bound an error is logged and
// the server stays stopped (port() 0). stop() never throws. The destructor
// stops a server that is still running.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "vyro/api/http_connection.hpp"
#include "vyro/api/http_connection_manager.hpp"
#include "vyro/api/http_request_handler.hpp"
#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/util/non_copyable.hpp"

namespace vyro::api {

namespace detail {
class user_shares;
}  // namespace detail

// "http://127.0.0.1:", the start of every URL the server hands out.
extern const std::string s_url_prefix;

class http_server : public vyro::util::non_copyable {
public:
    http_server(std::uint16_t first_port, std::uint16_t last_port, const http_limits& limits = http_limits());
    ~http_server() override;

    // Binds the first free port of the range and starts the server thread;
    // does nothing while already running. Success shows in port().
    void start();
    // Stops accepting, closes every connection, ends and joins the server
    // thread; the port becomes 0. Does nothing when not running.
    void stop();

    // See http_request_handler; each returns the URL path of the content.
    std::string add_content(const std::string& content, const std::string& mime_type);
    std::string add_content_at(const std::string& name, const std::string& content, const std::string& mime_type,
                               bool no_cache);
    std::string add_local_content(const std::string& name, const std::string& local_file_path);
    // Throws std::invalid_argument when `relative` would leave `folder`.
    std::string add_local_content_below(const std::string& name, const std::string& folder,
                                        const std::string& relative);

    // The full URL ("http://127.0.0.1:<port><path>") of a registered path; a
    // text that already begins with s_url_prefix comes back unchanged. ""
    // (and an error logged) when the server is not running, the path is
    // empty or nothing is registered under it.
    std::string get_proper_url(const std::string& path);

    // The bound port, 0 while not running.
    std::uint16_t port();
    // Connections open right now (for tests and diagnostics).
    std::size_t open_connections() const { return m_connection_manager.size(); }

private:
    void _do_accept();
    void _accept_later();
    // The accepted socket's place in its user's share; null when that user
    // holds its share already.
    std::shared_ptr<void> _admit(boost::asio::ip::tcp::socket& socket);
    void _run();

    std::uint16_t m_port = 0;
    const std::uint16_t m_first_port;
    const std::uint16_t m_last_port;
    const http_limits m_limits;
    vyro::kit::spin_rw_lock m_lock;
    // Made anew for each run, so nothing of a stopped run is left queued.
    std::unique_ptr<boost::asio::io_context> m_io_service;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::unique_ptr<std::thread> m_thread;
    bool m_accept_paused = false;  // server thread only
    // Server thread only: the pause before the next try after failed
    // accepts, and when and how often that was last logged.
    std::unique_ptr<boost::asio::steady_timer> m_accept_timer;
    std::chrono::milliseconds m_accept_pause{0};
    std::chrono::steady_clock::time_point m_accept_logged{};
    std::size_t m_accept_failures = 0;
    std::chrono::steady_clock::time_point m_refused_logged{};
    http_connection_manager m_connection_manager;
    http_request_handler m_request_handler;
    // Server thread only.
    std::unique_ptr<detail::user_shares> m_users;
};

}  // namespace vyro::api
