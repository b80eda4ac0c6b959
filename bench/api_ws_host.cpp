// The server side of bench/api_ws.sh: a host as a product's program runs
// it (router, background queue, the API server on a free port with the
// endpoint "api"), plus an ordinary endpoint whose GET "/echo_workers"
// answers on the router's workers, and whose GET "/bench_sized" takes a
// payload (a remote_router_connection, as the api tests' sized GET) and
// answers without one (bench/api_ws_flood.py). Prints PORT <n>, serves until its
// standard input ends or gets a line, then stops in host order.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vyro/api/server.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/dispatch.hpp"

namespace {

class worker_endpoint : public vyro::router::endpoint_base {
public:
    worker_endpoint() : endpoint_base("bench_workers", nullptr) {}
    void on_register() override
    {
        register_get_handler("/echo_workers",
                             [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); });
        register_get_handler(
            "/bench_sized", [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); },
            std::make_shared<vyro::protocol::api::remote_router_connection>());
    }
};

std::uint16_t free_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io,
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace

int main()
{
    // The product's own level: nothing per message at info.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::logger_manager::default_level);
    vyro::util::singleton<vyro::router::router>::create_singleton(std::string("bench"));
    vyro::util::dp_initialize();
    vyro::api::server_parameters parameters;
    parameters.first_port = parameters.last_port = free_port();
    parameters.protocols = {"json", "protobuf"};
    vyro::api::server::create_singleton(&parameters);
    auto& router = *vyro::util::singleton<vyro::router::router>::instance();
    router.register_endpoint(vyro::api::create_endpoint());
    router.register_endpoint(std::make_shared<worker_endpoint>());
    router.perform_startup();
    // The endpoint starts the server on the background queue: wait until
    // it takes connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code error;
        probe.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), parameters.first_port),
                      error);
        if (!error)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the server never listened\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("PORT %d\n", static_cast<int>(parameters.first_port));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    router.perform_shutdown();
    vyro::api::server::destroy_singleton();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
    vyro::util::dp_shutdown();
    return 0;
}
