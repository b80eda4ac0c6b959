/*
 * Runs an HTTP server on the loopback address, with one thread driving a Boost.Asio loop. start()
 * takes the first port of a range that can be bound, arms the first accept and starts the thread;
 * from then on _do_accept() re-arms itself, and _admit() decides whether a client's user may have
 * another connection. Accepting rests while the server is full, until a connection is removed, and
 * backs off on a timer after errors. stop() closes everything on the loop's thread, joins it, then
 * tears the rest down. m_lock guards starting, stopping and the port; the accept state belongs to
 * the loop.
 */
#include "vyro/api/http_server.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "account_map.hpp"
#include "peer_owner.hpp"
#include "user_shares.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::api {

const std::string s_url_prefix = "http://127.0.0.1:";

namespace {

http_limits checked(http_limits limits)
{
    // The order matters: std::clamp needs its lower bound not to exceed its upper one, so the
    // total is raised to at least 1 first. Limits of 0 in total and 5 per user become 1 and 1.
    limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
    limits.max_connections_per_user =
        std::clamp<std::size_t>(limits.max_connections_per_user, 1, limits.max_connections);
    return limits;
}

}  // namespace

http_server::http_server(std::uint16_t first_port, std::uint16_t last_port, const http_limits& limits)
    : m_first_port(first_port), m_last_port(last_port), m_limits(checked(limits))
{
    detail::share_limits shares;
    shares.connections_per_user = m_limits.max_connections_per_user;
    m_users = std::make_unique<detail::user_shares>(shares, detail::account_map::machine());
    m_connection_manager.set_on_removed([this] {
        // Runs on the server thread, where a connection ended.
        if (m_accept_paused && m_acceptor && m_acceptor->is_open()) {
            // Cleared before the call, because _do_accept() sets it again if the server is still
            // full. Requiring the flag also keeps a removal from starting a second accept beside
            // one already pending.
            m_accept_paused = false;
            _do_accept();
        }
    });
}

http_server::~http_server() { stop(); }

void http_server::start()
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (m_thread)
        return;
    // An int, since a 16-bit counter would wrap from 65535 to 0 and never end the loop when the
    // last port is 65535.
    for (int port = m_first_port; port <= m_last_port; ++port) {
        auto io = std::make_unique<boost::asio::io_context>();
        auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(*io);
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                      static_cast<std::uint16_t>(port));
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        // Each step runs only if those before it succeeded, so ec keeps the first error for the
        // log. The option has to be set before bind() to have an effect there.
        if (!ec)
            acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(128, ec);
        std::uint16_t bound = 0;
        // Asks the socket rather than using the loop's port, as binding port 0 lets the system
        // choose one.
        if (!ec)
            bound = acceptor->local_endpoint(ec).port();
        if (ec) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            VYRO_LOG_WARNING("api", "Webserver start failed. (%s) Trying another port.\n", ec.message().c_str());
            continue;
        }
        m_io_service = std::move(io);
        m_acceptor = std::move(acceptor);
        m_accept_timer = std::make_unique<boost::asio::steady_timer>(*m_io_service);
        m_accept_pause = std::chrono::milliseconds(0);
        m_accept_failures = 0;
        m_accept_paused = false;
        try {
            // Armed before the thread exists: run() returns at once when the loop has no work, and
            // the thread would end. It also means that no other thread touches the accept state
            // yet.
            _do_accept();
            m_thread = std::make_unique<std::thread>([this] { _run(); });
        } catch (...) {
            m_acceptor.reset();
            m_io_service.reset();
            throw;
        }
        m_port = bound;
        VYRO_LOG_INFO("api", "Webserver now listening on port %d...\n", static_cast<int>(m_port));
        return;
    }
    VYRO_LOG_ERROR("api", "Webserver could not be started on any port.\n");
}

void http_server::stop()
{
    // Held until the teardown is done, the join included, so code on the server thread must not
    // wait for m_lock meanwhile. stop() itself must come from another thread, as a thread cannot
    // join itself.
    vyro::util::writer_lock_guard guard(m_lock);
    if (m_thread) {
        // Sockets are closed on the thread that uses them.
        boost::asio::post(*m_io_service, [this] {
            boost::system::error_code ignored;
            m_accept_timer->cancel(ignored);
            // The acceptor is closed before the connections are stopped: the removal callback
            // checks is_open(), so a connection that ends here cannot start a new accept.
            m_acceptor->close(ignored);
            m_connection_manager.stop_all();
            m_io_service->stop();
        });
        if (m_thread->joinable())
            m_thread->join();
        m_thread.reset();
    }
    // No thread runs the loop now (it may have ended before the job above).
    if (m_acceptor) {
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
    }
    m_connection_manager.stop_all();
    // The acceptor and the timer refer to the I/O service, so they go before it.
    m_acceptor.reset();
    m_accept_timer.reset();
    // Destroys the handlers still queued, and the connections they hold.
    m_io_service.reset();
    // Zero is what get_proper_url() takes for a server that is not started.
    m_port = 0;
}

void http_server::_run()
{
    for (;;) {
        try {
            // An exception from a handler leaves run(), but the service is not stopped by it, so
            // run() can be called again without a restart. A normal return means it was stopped or
            // ran out of work.
            m_io_service->run();
            return;
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("api", "Webserver loop exception (what=%s)\n", e.what());
        }
    }
}

void http_server::_do_accept()
{
    if (m_connection_manager.size() >= m_limits.max_connections) {
        // No accept is armed while the server is full; new clients wait in the system's backlog
        // until the removal callback resumes accepting.
        m_accept_paused = true;
        return;
    }
    m_acceptor->async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        // A closed acceptor or a cancelled accept means the server is stopping; going on to the
        // error branch would set a timer for a retry.
        if (!m_acceptor->is_open() || error == boost::asio::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors, most likely: the waiting client stays in
            // the backlog, so trying again at once would only spin.
            _accept_later();
            return;
        }
        // A success ends the run of failures, so the next one starts again from the shortest
        // pause.
        m_accept_pause = std::chrono::milliseconds(0);
        // _admit() only looks at the socket; it is moved into a connection once a slot is granted.
        // A refused client gets no HTTP answer, just a closed socket.
        if (auto slot = _admit(socket)) {
            auto connection =
                std::make_shared<http_connection>(std::move(socket), m_connection_manager, m_request_handler, m_limits);
            // The connection owns its slot before it starts, so the user's share is already
            // counted when its first work runs.
            connection->hold(std::move(slot));
            m_connection_manager.start(std::move(connection));
        } else {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        _do_accept();
    });
}

// Returns the slot that counts a connection against its user's share, or null when the client's
// owner cannot be told or has no share left. The slot comes back as shared_ptr<void>, so its
// holder needs no knowledge of the type, while the deleter made for connection_slot is kept.
std::shared_ptr<void> http_server::_admit(boost::asio::ip::tcp::socket& socket)
{
    const auto owner = detail::peer_owner(socket);
    auto slot = owner ? m_users->admit(*owner) : nullptr;
    if (!slot) {
        const auto now = std::chrono::steady_clock::now();
        // At most one refusal a second is logged, so a client that keeps reconnecting cannot flood
        // the log; those in between go unreported.
        if (now - m_refused_logged >= std::chrono::seconds(1)) {
            if (owner)
                VYRO_LOG_WARNING("api", "Webserver: refusing a connection of user %u: it holds %zu, its share\n",
                                 static_cast<unsigned>(*owner), m_limits.max_connections_per_user);
            else
                VYRO_LOG_WARNING("api", "Webserver: refusing a connection whose client is gone\n");
            m_refused_logged = now;
        }
        return nullptr;
    }
    return std::shared_ptr<detail::connection_slot>(std::move(slot));
}

void http_server::_accept_later()
{
    // The pause doubles from 10 ms up to 1000 ms: 10, 20, 40, 80, 160, 320, 640, 1000.
    m_accept_pause = m_accept_pause.count() == 0 ? std::chrono::milliseconds(10)
                                                 : std::min(m_accept_pause * 2, std::chrono::milliseconds(1000));
    ++m_accept_failures;
    const auto now = std::chrono::steady_clock::now();
    // The default time point means nothing was logged yet; it is tested by itself because the
    // steady clock's epoch is arbitrary. The count covers the failures since the last message:
    // with failures at 0, 10, 30, 70, 150, 310, 630 and 1270 ms, the first is logged alone and the
    // last reports 7.
    if (m_accept_logged == std::chrono::steady_clock::time_point() ||
        now - m_accept_logged >= std::chrono::seconds(1)) {
        VYRO_LOG_ERROR("api", "Webserver: accepting failed %zu times; trying again in %lld ms\n", m_accept_failures,
                       static_cast<long long>(m_accept_pause.count()));
        m_accept_logged = now;
        m_accept_failures = 0;
    }
    m_accept_timer->expires_after(m_accept_pause);
    m_accept_timer->async_wait([this](const boost::system::error_code& waited) {
        // A wait cancelled by stop() reports an error. One that had already expired does not,
        // hence the look at the acceptor as well.
        if (!waited && m_acceptor && m_acceptor->is_open())
            _do_accept();
    });
}

std::string http_server::add_content(const std::string& content, const std::string& mime_type)
{
    // Passed on without taking m_lock, as are the three calls below, so content can be added
    // before start() and does not depend on the port.
    return m_request_handler.add_content(content, mime_type);
}

std::string http_server::add_content_at(const std::string& name, const std::string& content,
                                        const std::string& mime_type, bool no_cache)
{
    return m_request_handler.add_content_at(name, content, mime_type, no_cache);
}

std::string http_server::add_local_content(const std::string& name, const std::string& local_file_path)
{
    return m_request_handler.add_local_content(name, local_file_path);
}

std::string http_server::add_local_content_below(const std::string& name, const std::string& folder,
                                                 const std::string& relative)
{
    return m_request_handler.add_local_content_below(name, folder, relative);
}

std::string http_server::get_proper_url(const std::string& path)
{
    vyro::util::reader_lock_guard guard(m_lock);
    if (m_port == 0) {
        VYRO_LOG_ERROR("api", "Attempting to use http_server::get_proper_url() before the http_server is started.\n");
        return std::string();
    }
    if (path.empty()) {
        VYRO_LOG_ERROR("api", "Empty path given to http_server::get_proper_url()\n");
        return std::string();
    }
    // rfind() from position 0 tests only the start of the string. A path that is already a full
    // URL comes back unchanged, whatever its port and without a check that the content exists.
    if (path.rfind(s_url_prefix, 0) == 0)
        return path;
    if (m_request_handler.content_exists(path))
        return s_url_prefix + std::to_string(m_port) + path;
    VYRO_LOG_ERROR("api", "Content for path (%s) is missing.\n", path.c_str());
    return std::string();
}

std::uint16_t http_server::port()
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_port;
}

}  // namespace vyro::api
