// Websocket request throughput of the local API server (a GET routed to an
// endpoint and answered) beside a minimal websocketpp echo server of our own
// that does the equal framing work (parse the envelope, set a result, write
// it back), both over loopback with the "protobuf" subprotocol. One client
// with `window` requests in flight, or 32 clients with one each. The
// endpoint's queue is throttled, as every endpoint's is, and quick (its
// handler answers at once, so an idle queue answers on the connection's
// thread); "/echo_workers" is the same handler on a queue that is not quick,
// answered on the router's workers; "/echo_free" is the quick one on a queue
// restarted without the throttle, to show what the throttle costs with many
// requests in flight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/server.hpp>

#include "vyro/api/server.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/message.pb.h"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/message_queue.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/dispatch.hpp"

namespace {

using client_t = websocketpp::client<websocketpp::config::asio_client>;
using echo_server_t = websocketpp::server<websocketpp::config::asio>;
using V = vyro::protocol::Message_Verb;

// Binds a listener to loopback port 0, which makes the system pick an unused port, and reads the
// number back. The acceptor closes on return, so the caller can bind that port itself. main needs
// the number before the API server exists, because the server takes its port as a parameter.
std::uint16_t free_port()
{
    websocketpp::lib::asio::io_service io;
    websocketpp::lib::asio::ip::tcp::acceptor acceptor(
        io, websocketpp::lib::asio::ip::tcp::endpoint(websocketpp::lib::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// One handler under a chosen path and queue mode. main registers three of these, so the measured
// paths differ only in their queues and not in the work done per request.
class echo_endpoint : public vyro::router::endpoint_base {
public:
    echo_endpoint(const std::string& name, const std::string& path, bool quick)
        : endpoint_base(name, nullptr), m_path(path), m_quick(quick)
    {
    }
    void on_register() override
    {
        message_queue()->set_quick(m_quick);
        register_get_handler(m_path,
                             [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
    }

private:
    std::string m_path;
    bool m_quick;
};

// The reference: parse, answer, write back, on the server's I/O thread.
class echo_server {
public:
    // The handlers are all set before listen and start_accept, and the I/O thread starts last, so
    // no connection can arrive at a half-configured server.
    echo_server()
    {
        m_server.clear_access_channels(websocketpp::log::alevel::all);
        m_server.clear_error_channels(websocketpp::log::elevel::all);
        m_server.init_asio();
        m_server.set_reuse_addr(true);
        m_server.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
            websocketpp::lib::asio::error_code error;
            // Turns off Nagle's algorithm. Otherwise a small frame could be held back until
            // earlier data is acknowledged, and the one-request runs would time that delay.
            // bench_client sets the same option on its side.
            m_server.get_con_from_hdl(hdl)->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true),
                                                                    error);
        });
        m_server.set_validate_handler([this](websocketpp::connection_hdl hdl) {
            // The subprotocol has to be chosen during the handshake, and it must be one the client
            // offered; bench_client offers exactly this one.
            m_server.get_con_from_hdl(hdl)->select_subprotocol("protobuf");
            return true;
        });
        m_server.set_message_handler([this](websocketpp::connection_hdl hdl, echo_server_t::message_ptr frame) {
            vyro::protocol::Message message;
            // A frame that does not parse gets no answer, so a client counting answers would wait
            // for it until its timeout.
            if (!message.ParseFromString(frame->get_payload()))
                return;
            // The result is set on the parsed request itself, so the verb, path and message id go
            // back unchanged along with it.
            message.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
            websocketpp::lib::error_code error;
            m_server.send(hdl, message.SerializeAsString(), websocketpp::frame::opcode::binary, error);
        });
        m_port = free_port();
        m_server.listen(websocketpp::lib::asio::ip::tcp::endpoint(
            websocketpp::lib::asio::ip::address::from_string("127.0.0.1"), m_port));
        m_server.start_accept();
        m_thread = std::thread([this] { m_server.run(); });
    }
    ~echo_server()
    {
        // stop() makes run() return, which lets the join finish. The join must come before the
        // members go, as the handlers use m_server through the captured this.
        m_server.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    echo_server_t m_server;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// Sends GET "/echo" envelopes and counts the answers (the greeting is not one).
class bench_client {
public:
    // Connects, waits for the open handler and prepares the request. It does not throw when the
    // connection fails to open in time, so callers check is_open() before calling exchange().
    bench_client(std::uint16_t port, const std::string& path)
    {
        m_client.clear_access_channels(websocketpp::log::alevel::all);
        m_client.clear_error_channels(websocketpp::log::elevel::all);
        m_client.init_asio();
        m_client.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
            websocketpp::lib::asio::error_code error;
            m_client.get_con_from_hdl(hdl)->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true),
                                                                    error);
        });
        // Runs on m_thread. The handle is stored before m_open is set, both under the lock, so the
        // constructor wakes with a usable m_connection.
        m_client.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection = hdl;
            m_open = true;
            m_condition.notify_all();
        });
        m_client.set_message_handler([this](websocketpp::connection_hdl, client_t::message_ptr frame) {
            vyro::protocol::Message message;
            message.ParseFromString(frame->get_payload());
            if (message.verb() == V::Message_Verb_OPTIONS)
                return;
            // Counting under the lock keeps exchange() from missing a wake-up between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_answers;
            m_condition.notify_all();
        });
        websocketpp::lib::error_code error;
        // A connection takes its handlers from the client when it is created, which is why they
        // are all set above.
        auto con = m_client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", error);
        con->add_subprotocol("protobuf");
        m_client.connect(con);
        m_thread = std::thread([this] { m_client.run(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; });

        vyro::protocol::Message request;
        request.set_verb(V::Message_Verb_GET);
        request.set_path(path);
        request.set_msg_id("0123456789abcdef");
        // Serialized once and sent again unchanged, so building the envelope is not part of the
        // measurement. Every request has the same message id, so answers can only be counted, not
        // matched to requests.
        m_request = request.SerializeAsString();
    }
    ~bench_client()
    {
        websocketpp::lib::error_code error;
        // The overload with an error code does not throw, even when no connection was ever opened
        // and the handle is empty.
        m_client.close(m_connection, websocketpp::close::status::normal, "", error);
        m_client.stop();
        m_thread.join();
    }
    bool is_open() const { return m_open; }

    // Sends `count` requests and waits for their answers.
    bool exchange(int count)
    {
        std::uint64_t target = 0;
        {
            // The target is fixed before the first send, because answers can arrive while the loop
            // is still sending. With 96 answers so far and a count of 32 the target is 128, and
            // the wait ends at once if all have already come in.
            std::lock_guard<std::mutex> lock(m_mutex);
            target = m_answers + static_cast<std::uint64_t>(count);
        }
        for (int i = 0; i < count; ++i) {
            websocketpp::lib::error_code error;
            m_client.send(m_connection, m_request, websocketpp::frame::opcode::binary, error);
            if (error)
                return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns false if the answers are not complete after 30 seconds. run_client then ends the
        // run, so late answers cannot be counted towards a later batch.
        return m_condition.wait_for(lock, std::chrono::seconds(30), [&] { return m_answers >= target; });
    }

private:
    client_t m_client;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    websocketpp::connection_hdl m_connection;
    bool m_open = false;
    std::uint64_t m_answers = 0;
    std::string m_request;
};

// Set by main before any benchmark runs and only read afterwards, so the benchmark threads share
// it without a lock.
std::uint16_t g_api_port = 0;
std::unique_ptr<echo_server> g_echo;

// Connects outside the timed loop, then times whole batches: one iteration sends the full window
// and waits until every answer is in. With a window of 32, 100 iterations count as 3200 items.
void run_client(benchmark::State& state, std::uint16_t port, const std::string& path = "/echo")
{
    bench_client client(port, path);
    if (!client.is_open()) {
        state.SkipWithError("cannot connect");
        return;
    }
    const int window = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!client.exchange(window)) {
            state.SkipWithError("answers missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * window);
}

void BM_api_server(benchmark::State& state) { run_client(state, g_api_port); }
void BM_api_server_unthrottled(benchmark::State& state) { run_client(state, g_api_port, "/echo_free"); }
void BM_api_server_on_workers(benchmark::State& state) { run_client(state, g_api_port, "/echo_workers"); }
void BM_websocketpp_echo(benchmark::State& state) { run_client(state, g_echo->port()); }

// Wall time is what counts here: the benchmark's thread mostly sleeps while I/O threads do the
// work, so its CPU time would make the rate look far too high.
BENCHMARK(BM_api_server)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_api_server_unthrottled)->Arg(32)->UseRealTime();
BENCHMARK(BM_api_server_on_workers)->Arg(1)->UseRealTime();
BENCHMARK(BM_websocketpp_echo)->Arg(1)->Arg(32)->UseRealTime();
// 32 connections, one request in flight on each.
BENCHMARK(BM_api_server)->Arg(1)->Threads(32)->UseRealTime();
// Each of the 32 threads runs the function itself and so opens its own bench_client with its own
// connection and I/O thread.
BENCHMARK(BM_websocketpp_echo)->Arg(1)->Threads(32)->UseRealTime();

}  // namespace

// Sets up the router, the dispatch queues, the server and the endpoints in that order, runs the
// benchmarks, then takes it all down. Both servers live in this process and serve every benchmark.
int main(int argc, char** argv)
{
    // Neither side logs per message.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_error);
    vyro::util::singleton<vyro::router::router>::create_singleton(std::string("bench"));
    vyro::util::dp_initialize();
    g_api_port = free_port();
    vyro::api::server_parameters parameters;
    // A range of one port ties the server to the number the clients will use.
    parameters.first_port = parameters.last_port = g_api_port;
    parameters.protocols = {"protobuf"};
    vyro::api::server::create_singleton(&parameters);
    auto& router = *vyro::util::singleton<vyro::router::router>::instance();
    router.register_endpoint(vyro::api::create_endpoint());
    router.register_endpoint(std::make_shared<echo_endpoint>("bench", "/echo", true));
    router.register_endpoint(std::make_shared<echo_endpoint>("bench_workers", "/echo_workers", false));
    // Kept in a variable because its queue is restarted below, after the router has started up.
    auto free = std::make_shared<echo_endpoint>("bench_free", "/echo_free", true);
    router.register_endpoint(free);
    router.perform_startup();
    // This happens before any client exists, so no request can reach the queue while it is
    // stopped.
    free->message_queue()->stop();
    free->message_queue()->start(vyro::router::message_queue::unthrottled);
    g_echo = std::make_unique<echo_server>();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The echo server's thread is joined here, inside main, rather than during the destruction of
    // globals.
    g_echo.reset();
    // The router shuts down while the server and the dispatch queues still exist. The local
    // reference to it must not be used once its singleton is destroyed below.
    router.perform_shutdown();
    vyro::api::server::destroy_singleton();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
    vyro::util::dp_shutdown();
    return 0;
}
