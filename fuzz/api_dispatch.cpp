// A websocket client's frame as the local API server receives it. The first
// byte picks the codec (even: JSON, odd: protobuf); the rest is the frame.
//
// The whole dispatch runs: the codec, the hello and the route announcements
// of a remote router, subscriptions, answers to forwarded requests, and the
// injection into a router with the server's own endpoint "api" (its payload
// templates) and an endpoint that answers, refuses and defers. The frames
// come on one connection object that is never started, so what the server
// sends back goes nowhere; the connection's routes, subscriptions and
// waiting requests are capped low, so that they stay bounded across runs.
//
// Besides crashes: what a codec accepts, it writes out again (JSON: when the
// envelope is valid) and reads back to the same envelope.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "server_impl.hpp"
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/message_protocol_protobuf.hpp"
#include "vyro/api/server.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/router.hpp"
#include "vyro/util/dispatch.hpp"

namespace {

using V = vyro::protocol::Message_Verb;
using vyro::router::request;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "api dispatch: %s\n", what);
        std::abort();
    }
}

// The server's endpoint without the server's start and stop: the fuzzer
// never lets the server bind a port.
class api_templates : public vyro::api::server_endpoint {
public:
    request::status on_start(std::shared_ptr<request> r) override { return r->complete_with_success(); }
    request::status on_stop(std::shared_ptr<request> r) override { return r->complete_with_success(); }
};

class service : public vyro::router::endpoint_base {
public:
    service() : endpoint_base("service", nullptr) {}
    void on_register() override
    {
        using vyro::protocol::api::remote_router_connection;
        register_io_handler(
            "/x", [](std::shared_ptr<request> r) { return r->complete_with_payload(remote_router_connection()); },
            std::make_shared<remote_router_connection>());
        register_remove_handler("/x", [](std::shared_ptr<request> r) {
            return r->complete_with_error(vyro::protocol::Result_Code_NOT_FOUND, "refused");
        });
        register_broadcast("/news", std::make_shared<remote_router_connection>());
        register_handler_for(
            V::Message_Verb_OPTIONS, "/x", [](std::shared_ptr<request> r) { return r->complete_with_success(); },
            nullptr);
    }
};

struct host {
    host()
    {
        vyro::kit::logger_manager::instance().set_level(vyro::kit::log_error);
        vyro::router::config configuration;
        configuration.worker_count = 2;
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("fuzz"), configuration);
        vyro::util::dp_initialize();
        vyro::api::server_parameters parameters;
        parameters.first_port = parameters.last_port = 1;  // never bound
        parameters.protocols = {"json", "protobuf"};
        parameters.max_routes_per_connection = 64;
        parameters.max_subscriptions_per_connection = 64;
        parameters.max_pending_per_connection = 64;
        vyro::api::server::create_singleton(&parameters);
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        router.register_endpoint(std::make_shared<api_templates>());
        router.register_endpoint(std::make_shared<service>());
        router.perform_startup();
        connection = vyro::api::server::instance()->get_impl().open_detached_connection();
    }
    // Router workers may still be answering the last frame: everything
    // stops in host order before the exit handlers destroy anything they
    // read.
    ~host()
    {
        vyro::util::singleton<vyro::router::router>::instance()->perform_shutdown();
        vyro::api::server::destroy_singleton();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
        vyro::util::dp_shutdown();
    }
    std::weak_ptr<void> connection;
};

host* the_host = nullptr;

void round_trip(vyro::api::message_protocol& codec, const vyro::protocol::Message& message)
{
    const std::string written = codec.serialize(message);
    if (written.empty())
        return;
    vyro::protocol::Message again;
    check(codec.parse(written, again), "an accepted envelope, written out, is refused");
    check(google::protobuf::util::MessageDifferencer::Equals(message, again),
          "an accepted envelope, written out, reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!the_host) {
        the_host = new host();
        std::atexit([] { delete the_host; });
    }
    if (size == 0)
        return 0;
    const bool binary = (data[0] & 1) != 0;
    const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::shared_ptr<vyro::api::message_protocol> codec;
    if (binary)
        codec = std::make_shared<vyro::api::message_protocol_protobuf>();
    else
        codec = std::make_shared<vyro::api::message_protocol_json>();

    vyro::protocol::Message message;
    if (codec->parse(frame, message) && (binary || codec->validate(message)))
        round_trip(*codec, message);

    auto& server = vyro::api::server::instance()->get_impl();
    server.dispatch_frame(the_host->connection, codec, frame);
    // What router threads sent to the connection meanwhile.
    server.run_posted();
    return 0;
}
