// Construction, the worker thread with its bind loop, start and stop.
#include "server_impl.hpp"

#include <malloc.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "account_map.hpp"
#include "broadcast_fanout.hpp"
#include "io_thread.hpp"
#include "vyro/configuration/ports.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/protobuf_json_reader.hpp"

namespace vyro::api {

namespace {

constexpr auto retry_delay = std::chrono::seconds(1);
// Descriptors the rest of the process keeps beside the websocket
// connections: the content server's connections, files, pipes, the log.
constexpr std::size_t reserved_descriptors = 128;

// The cap, below the descriptor limit whatever was asked for.
std::size_t connection_cap(std::size_t wanted, std::size_t content_server_connections)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::max<std::size_t>(wanted, 1);
    const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t kept = reserved_descriptors + content_server_connections;
    const std::size_t room = descriptors > kept + 1 ? descriptors - kept : 1;
    return std::max<std::size_t>(std::min(wanted, room), 1);
}

// Blocks this large are mapped of their own and unmapped when freed.
constexpr int large_block_bytes = 1024 * 1024;

// glibc's arenas, bounded. Each thread that allocates takes an arena of its
// own, up to eight per core, and each arena reserves address space 64 MiB at
// a time that it keeps (its first heap for good; a later one while a block
// in it lives). A block a thread cannot get from its own arena is tried in
// one other arena only (the main one, or from the main one another). So
// under an address-space limit one user's burst could leave the process at
// its limit with every byte freed again, spread over arenas that root's
// connection could not reach: with the process capped 64 MiB above its warm
// size, another user's burst left it at its cap in 7 to 11 arenas, and
// root's 1 MB GET was closed 1011 after each of ten bursts. With two
// arenas, a block that one cannot give is tried in the other: whatever was
// freed anywhere can be given again (root answered after each of twenty;
// server_memory_failure_test.cpp). The threads share them through glibc's
// per-thread caches of small blocks.
constexpr int allocator_arenas = 2;

// A host that chose the bound itself (glibc's tunable, or its older
// environment variable) keeps its choice.
bool host_bounds_arenas()
{
    if (std::getenv("MALLOC_ARENA_MAX"))
        return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, "glibc.malloc.arena_max");
}

// Set as this library is loaded, before the host's main makes its threads,
// not where the server is made: glibc fixes its limit on arenas for good once
// it counts more than eight (at eight per core), and a host may have made
// that many threads before it makes the server; a bound set then would hold
// nothing. Process-wide, like the mmap threshold (start()).
[[maybe_unused]] const bool arenas_bounded = !host_bounds_arenas() && ::mallopt(M_ARENA_MAX, allocator_arenas) == 1;

}  // namespace

server::impl::impl(const server_parameters* parameters)
    : m_host("127.0.0.1"), m_live(std::make_shared<std::atomic<std::size_t>>(0)),
      m_http_server(parameters ? parameters->first_web_server_port : 0,
                    parameters ? parameters->last_web_server_port : 0),
      m_liveness(std::make_shared<liveness>())
{
    // Before any client's frame names a type, while memory is there.
    vyro::util::protobuf::prepare_generated_types();
    m_liveness->self = this;
    if (parameters) {
        m_limits = *parameters;
        m_first_port = parameters->first_port;
        m_last_port = std::max(parameters->first_port, parameters->last_port);
        m_protocols = parameters->protocols;
        m_web_server_enabled = parameters->first_web_server_port != 0;
    } else {
        m_first_port = vyro::configuration::ports::backend_first_port();
        m_last_port = std::max(m_first_port, vyro::configuration::ports::backend_last_port());
        m_protocols = {"json", "protobuf"};
    }
    m_max_send_queue_bytes = m_limits.max_send_queue_bytes;
    m_limits.max_connections = connection_cap(m_limits.max_connections, http_limits().max_connections);
    detail::share_limits shares;
    shares.connections_per_user = std::min(m_limits.max_connections_per_user, m_limits.max_connections);
    shares.pending_per_user = m_limits.max_pending_per_user;
    shares.bytes_per_user = std::min(m_limits.max_bytes_per_user, m_limits.max_total_bytes);
    shares.total_bytes = m_limits.max_total_bytes;
    shares.total_connections = m_limits.max_connections;
    // Root's room: its share, or its largest message with that message's
    // JSON decoding if more (so that it is decoded whatever the others
    // hold), at most a quarter of the whole, kept out of what the other
    // users may hold together.
    shares.reserved_uids = {0, static_cast<std::uint32_t>(::geteuid())};
    shares.reserved_connections = std::min(shares.connections_per_user, m_limits.max_connections / 4);
    const std::size_t quarter = m_limits.max_total_bytes / 4;
    const std::size_t largest = m_limits.max_message_bytes;
    // A message past an eighth of the quarter takes all of it (nor can the
    // product overflow then).
    const std::size_t largest_decoded =
        largest > quarter / 8 ? quarter
                              : largest + detail::codec_service::decode_cost(*get_message_protocol("json"), largest);
    shares.reserved_bytes = std::min(std::max(shares.bytes_per_user, largest_decoded), quarter);
    m_shares = std::make_unique<detail::user_shares>(shares, detail::account_map::machine());
    m_subscriptions = std::make_shared<subscriptions>();
    m_subscriptions->set_limits(m_limits.max_routes_per_connection, m_limits.max_subscriptions_per_connection);

    m_server.clear_access_channels(websocketpp::log::alevel::all);
    // The transport is set up here rather than on the worker so that stop
    // always has an I/O service to stop, whenever it comes.
    m_server.init_asio();
    m_server.set_reuse_addr(true);
    m_server.set_max_message_size(m_limits.max_message_bytes);
    // A handshake has no body.
    m_server.set_max_http_body_size(0);
    // The library's own handshake timer, once expired on a busy I/O thread,
    // still closes a connection whose 101 answer was written in the same
    // turn: the client is told it is in and then dropped. The server keeps
    // the time-out itself (connection_acceptor.hpp).
    m_server.set_open_handshake_timeout(0);
    m_reader = std::make_unique<detail::connection_reader>(
        m_server, m_limits, m_connections, m_stopping,
        detail::connection_reader::server_hooks{
            [this](const server_t::connection_ptr& con, const std::string& what) { _close_past_total(con, what); },
            [this](connection_t connection, const char* where, const char* what) {
                _close_after_failure(connection, where, what);
            }});
    m_connection_acceptor = std::make_unique<detail::connection_acceptor>(
        m_server, m_live, *m_shares, m_limits, m_stopping,
        [this](const server_t::connection_ptr& con) { m_reader->attach(con); });
    detail::room_holds::hooks holds;
    holds.inject = [this](const state_ptr& state, const std::shared_ptr<message_protocol>& codec,
                          vyro::protocol::Message& message, std::size_t size,
                          detail::byte_charge* paid) { return _inject(state, codec, message, size, paid); };
    holds.refuse = [this](const std::shared_ptr<message_protocol>& codec, connection_t connection,
                          const vyro::protocol::Message& message, vyro::protocol::Result_Code code,
                          const std::string& what) { _refuse(codec, connection, message, code, what); };
    holds.wake_room_jobs = [this] { return m_codecs->wake_room_jobs(); };
    holds.owed_answers = [this](const state_ptr& state) {
        std::lock_guard<std::mutex> lock(m_pending_requests_mutex);
        return state->pending_count;
    };
    m_holds =
        std::make_unique<detail::room_holds>(m_server.get_io_service(), m_shares->waker(), *m_reader,
                                             m_limits.room_timeout, request_overhead, m_stopping, std::move(holds));
    m_reader->hold_with(*m_holds);
    m_mailbox = std::make_unique<detail::io_mailbox>(m_server.get_io_service());
    m_mailbox->set_standing([this] { _close_lost_answers(); });
    // Room coming back (any thread) has the I/O thread look at what waits
    // for it; disarmed first thing in the destructor (the accounts outlive
    // this object).
    m_shares->waker().arm([this] { m_mailbox->post([this] { m_holds->look(); }); });
    // What only the server does for a remote router's or an integration's
    // connection (remote_routers.hpp); all on the I/O thread.
    detail::remote_routers::hooks peers;
    peers.answer = [this](const connection_t& connection, const vyro::protocol::Message& message) {
        send_message(connection, message);
    };
    peers.send_own = [this](vyro::protocol::Message message, const connection_t& holding) {
        _send_own(std::move(message), _state_of(holding));
    };
    peers.first_hello_refusal = [this](const connection_t& connection) {
        auto state = _state_of(connection);
        if (!state || state->hello_refusal_logged)
            return false;
        state->hello_refusal_logged = true;
        return true;
    };
    peers.hold_route = [this](const connection_t& connection, const vyro::protocol::Routes::Route& route) {
        using hold = detail::remote_routers::route_hold;
        auto state = _state_of(connection);
        if (!state || !_charge_entry(state, subscriptions::entry_cost(route.path(), route.payload()), route.path()))
            return hold::not_charged;
        if (m_subscriptions->subscribe(
                route.verb(), route.path(), route.payload(), connection,
                detail::remote_routers::route_callback(_router_callback(state), state->account, route.verb())))
            return hold::held;
        _settle_table(state);
        return hold::refused;
    };
    peers.settle = [this](const connection_t& connection) {
        if (auto state = _state_of(connection))
            _settle_table(state);
    };
    peers.is_open = [this](const connection_t& connection) { return _state_of(connection) != nullptr; };
    m_remote_routers =
        std::make_unique<detail::remote_routers>(m_limits, *m_subscriptions, *m_mailbox, std::move(peers));
    // Requests and answers are small frames that someone waits for.
    m_server.set_tcp_post_init_handler([this](connection_t connection) {
        websocketpp::lib::error_code error;
        auto con = m_server.get_con_from_hdl(connection, error);
        if (error || !con)
            return;
        websocketpp::lib::asio::error_code socket_error;
        con->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), socket_error);
    });
    m_server.set_message_handler(
        [this](connection_t connection, server_t::message_ptr frame) { on_websocket_message(connection, frame); });
    m_server.set_open_handler([this](connection_t connection) { on_websocket_connection_open(connection); });
    m_server.set_close_handler([this](connection_t connection) { on_websocket_connection_close(connection); });
    m_server.set_validate_handler([this](connection_t connection) { return on_websocket_validate(connection); });
    m_server.set_pong_handler([this](connection_t connection, std::string) {
        if (auto state = _state_of(connection)) {
            state->heard(std::chrono::steady_clock::now());
            state->pinged = false;
        }
        return true;
    });
    // No pong time-out handler: the library's would run from the ping being
    // queued, and the sweep closes the connections that do not answer.

    m_codecs = std::make_unique<detail::codec_service>(detail::codec_workers::default_threads());
    m_fanout = std::make_unique<detail::broadcast_fanout>(m_server, *m_mailbox, *m_codecs,
                                                          m_limits.max_broadcast_queue_bytes, m_max_send_queue_bytes);
}

server::impl::~impl()
{
    m_shares->waker().disarm();
    stop();
    wait_until_stopped();
    // The jobs under way post to the mailbox, which outlives them.
    m_codecs->stop();
    m_janitor.stop();
    // Router callbacks under way finish; later ones find nobody.
    std::unique_lock<std::shared_mutex> lock(m_liveness->mutex);
    m_liveness->self = nullptr;
}

void server::impl::start()
{
    std::lock_guard<std::mutex> thread_lock(m_thread_mutex);
    {
        std::lock_guard<std::mutex> lock(m_started_mutex);
        if (m_ran_once) {
            if (m_stopping.load())
                VYRO_LOG_ERROR("api", "server: a stopped server is not started again\n");
            else
                VYRO_LOG_ERROR("api", "server: a start of a server already started is ignored\n");
            return;
        }
        m_ran_once = true;
        m_stopping.store(false);
        m_started = false;
        m_worker_ended = false;
    }
    // Frames of megabytes, and the texts and lists they are made from, come
    // and go. Past its first large free, glibc serves such blocks from its
    // arenas and keeps them once freed: a user's route lists, made and
    // dropped within its share, left 690 MiB resident that nobody held.
    // A fixed threshold gives every block of a mebibyte or more back to
    // the system when it is freed (the process's, once: mallopt is
    // process-wide, and the threshold is one a server of large frames
    // wants).
    static std::once_flag large_blocks;
    std::call_once(large_blocks, [] { ::mallopt(M_MMAP_THRESHOLD, large_block_bytes); });
    m_thread = std::make_unique<std::thread>(&impl::workerThread, this);
}

void server::impl::workerThread(void* argument)
{
    VYRO_ASSERT(argument != nullptr);
    static_cast<impl*>(argument)->on_worker_thread();
}

bool server::impl::_wait_before_retry()
{
    std::unique_lock<std::mutex> lock(m_started_mutex);
    m_started_condition.wait_for(lock, retry_delay, [this] { return m_stopping.load(); });
    return !m_stopping.load();
}

void server::impl::on_worker_thread()
{
    struct end_of_worker {
        impl& self;
        ~end_of_worker()
        {
            std::lock_guard<std::mutex> lock(self.m_started_mutex);
            self.m_worker_ended = true;
            self.m_started_condition.notify_all();
        }
    } end_of_worker{*this};
    // Marked while it runs, and only then (io_thread.hpp).
    const detail::io_thread_scope io_thread;

    if (m_stopping.load())
        return;

    const auto address = boost::asio::ip::address::from_string(m_host);
    unsigned port = m_first_port;
    bool bound = false;
    while (!m_stopping.load()) {
        try {
            const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
            auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(m_server.get_io_service());
            boost::system::error_code error;
            acceptor->open(endpoint.protocol(), error);
            if (!error)
                acceptor->set_option(boost::asio::socket_base::reuse_address(true), error);
            if (!error)
                acceptor->bind(endpoint, error);
            if (!error)
                acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
            // Port 0 binds one the system picks: the one it got is reported.
            std::uint16_t got = 0;
            if (!error)
                got = acceptor->local_endpoint(error).port();
            if (!error) {
                m_connection_acceptor->listen(std::move(acceptor));
                m_bound_port.store(got);
                port = got;
                bound = true;
            }
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("api", "websocketpp listen exception (what=%s)\n", e.what());
        }
        if (bound) {
            VYRO_LOG_INFO("api", "Server now listening on port %d...\n", static_cast<int>(port));
            break;
        }
        port = port >= m_last_port ? m_first_port : port + 1;
        VYRO_LOG_WARNING("api", "listening failed, retrying on port %d...\n", static_cast<int>(port));
        if (!_wait_before_retry())
            break;
    }
    if (m_stopping.load() || !bound)
        return;

    try {
        m_connection_acceptor->start();
        m_reader->start_sweep();
        m_mailbox->start();
        // The content server runs before the start is announced, so that a
        // host that waited for it can hand out content URLs at once.
        if (m_web_server_enabled && !m_stopping.load())
            m_http_server.start();
        {
            std::lock_guard<std::mutex> lock(m_started_mutex);
            m_started = true;
            m_started_condition.notify_all();
        }
        if (!m_stopping.load())
            _run_io();
        if (m_web_server_enabled)
            m_http_server.stop();
    } catch (const websocketpp::lib::error_code& error) {
        VYRO_LOG_ERROR("api", "websocketpp exception (what=%s)\n", error.message().c_str());
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("api", "websocketpp/http_server exception (what=%s)\n", e.what());
    }
}

void server::impl::wait_until_started()
{
    std::unique_lock<std::mutex> lock(m_started_mutex);
    m_started_condition.wait(lock, [this] { return m_started || m_worker_ended || !m_ran_once; });
}

void server::impl::stop_accepting_new_connections()
{
    auto close_listener = [this] {
        m_bound_port.store(0);
        m_connection_acceptor->stop();
    };
    bool serving = false;
    {
        std::lock_guard<std::mutex> lock(m_started_mutex);
        serving = m_started && !m_worker_ended && !m_stopping.load();
    }
    // The acceptor belongs to the worker's I/O loop while it runs.
    if (serving)
        websocketpp::lib::asio::post(m_server.get_io_service(), close_listener);
    else
        close_listener();
}

void server::impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_started_mutex);
        m_stopping.exchange(true);
        // A start that comes later (a start job that was late) is refused
        // and its wait returns: no worker will run.
        if (!m_ran_once) {
            m_ran_once = true;
            m_worker_ended = true;
        }
        m_started_condition.notify_all();
    }
    m_server.stop();
    // Nobody can answer them any more.
    _complete_pending(_take_all_pending());
}

void server::impl::wait_until_stopped()
{
    std::lock_guard<std::mutex> lock(m_thread_mutex);
    if (!m_thread)
        return;
    m_thread->join();
    m_thread.reset();
}

std::uint16_t server::impl::listening_port() { return m_stopping.load() ? 0 : m_bound_port.load(); }

std::uint64_t server::impl::broadcasts_lost() const { return m_fanout->lost(); }

}  // namespace vyro::api
