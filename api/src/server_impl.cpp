// Construction, the worker thread with its bind loop, start and stop.
#include "server_impl.hpp"

#include <chrono>

#include "vyro/configuration/ports.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::api {

namespace {

constexpr auto retry_delay = std::chrono::seconds(1);

}  // namespace

server::impl::impl(const server_parameters* parameters)
    : m_host("127.0.0.1"), m_http_server(parameters ? parameters->first_web_server_port : 0,
                                         parameters ? parameters->last_web_server_port : 0),
      m_liveness(std::make_shared<liveness>())
{
    m_liveness->self = this;
    if (parameters) {
        m_first_port = parameters->first_port;
        m_last_port = std::max(parameters->first_port, parameters->last_port);
        m_protocols = parameters->protocols;
        m_max_send_queue_bytes = parameters->max_send_queue_bytes;
        m_web_server_enabled = parameters->first_web_server_port != 0;
    } else {
        m_first_port = vyro::configuration::ports::backend_first_port();
        m_last_port = std::max(m_first_port, vyro::configuration::ports::backend_last_port());
        m_protocols = {"json", "protobuf"};
        m_max_send_queue_bytes = server_parameters().max_send_queue_bytes;
    }
    m_subscriptions = std::make_shared<subscriptions>();

    m_server.clear_access_channels(websocketpp::log::alevel::all);
    // The transport is set up here rather than on the worker so that stop
    // always has an I/O service to stop, whenever it comes.
    m_server.init_asio();
    m_server.set_reuse_addr(true);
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
}

server::impl::~impl()
{
    stop();
    wait_until_stopped();
    // Router callbacks under way finish; later ones find nobody.
    std::unique_lock<std::shared_mutex> lock(m_liveness->mutex);
    m_liveness->self = nullptr;
}

void server::impl::start()
{
    VYRO_ASSERT(!m_thread);
    {
        std::lock_guard<std::mutex> lock(m_started_mutex);
        if (m_ran_once) {
            VYRO_LOG_ERROR("api", "server: a stopped server is not started again\n");
            return;
        }
        m_ran_once = true;
        m_stopping.store(false);
        m_started = false;
        m_worker_ended = false;
    }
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

    if (m_stopping.load())
        return;

    const auto address = websocketpp::lib::asio::ip::address::from_string(m_host);
    unsigned port = m_first_port;
    bool bound = false;
    while (!m_stopping.load()) {
        try {
            websocketpp::lib::error_code error;
            m_server.listen(websocketpp::lib::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port)),
                            error);
            bound = error.value() == 0;
        } catch (const websocketpp::lib::error_code& error) {
            VYRO_LOG_ERROR("api", "websocketpp listen exception (code=%d)\n", error.value());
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
        m_server.start_accept();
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
            m_server.run();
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
        try {
            websocketpp::lib::error_code error;
            m_server.stop_listening(error);
            if (error)
                VYRO_LOG_ERROR("api", "ignoring exception thrown while stopping to listen for connections...\n");
        } catch (...) {
            VYRO_LOG_ERROR("api", "ignoring exception thrown while stopping to listen for connections...\n");
        }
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
        m_started_condition.notify_all();
    }
    m_server.stop();
    // Nobody can answer them any more.
    _complete_pending(_take_all_pending());
}

void server::impl::wait_until_stopped()
{
    if (!m_thread)
        return;
    std::unique_ptr<std::thread> thread;
    thread.swap(m_thread);
    thread->join();
}

std::uint16_t server::impl::listening_port()
{
    websocketpp::lib::asio::error_code error;
    auto endpoint = m_server.get_local_endpoint(error);
    return error ? 0 : endpoint.port();
}

}  // namespace vyro::api
