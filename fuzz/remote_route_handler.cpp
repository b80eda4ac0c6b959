// A frame from the main process's API server as a remote router receives it
// (its link's message handler): an answer to one of its requests, a
// greeting, a request for one of its routes, a broadcast, or bytes that are
// none of these.
//
// The remote router "r1" serves GET and SET /x (answering, and deferring
// every third request until the next frame completes it), a subscription
// to /news, and has requests of its own waiting for answers (msg_ids "a0"
// to "a7", kept waiting for ever, since its link never opens: no server
// listens on its port). Whatever the frame, nothing crashes, and what it
// serves it completes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote_router_impl.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"

namespace {

using V = vyro::protocol::Message_Verb;
using vyro::router::request;

class served : public vyro::router::endpoint_base {
public:
    served() : endpoint_base("served", nullptr) {}
    void on_register() override
    {
        using vyro::protocol::api::remote_router_connection;
        register_io_handler(
            "/x",
            [this](std::shared_ptr<request> r) {
                if (++m_count % 3 != 0)
                    return r->complete_with_payload(remote_router_connection());
                std::lock_guard<std::mutex> lock(m_mutex);
                m_deferred.push_back(r);
                return r->complete_later_process_next();
            },
            std::make_shared<remote_router_connection>());
        register_subscription("/news", [](std::shared_ptr<request> r) { return r->complete_with_success(); });
    }
    // Completes what the previous frames left deferred.
    void release()
    {
        std::vector<std::shared_ptr<request>> deferred;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            deferred.swap(m_deferred);
        }
        for (const auto& r : deferred)
            r->complete_with_success();
    }

private:
    std::atomic<unsigned> m_count{0};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<request>> m_deferred;
};

struct host {
    host()
    {
        vyro::kit::logger_manager::instance().set_level(vyro::kit::log_error);
        vyro::router::config configuration;
        configuration.remote = true;
        configuration.remote_first_port = configuration.remote_last_port = 1;  // nobody listens
        configuration.worker_count = 2;
        // At exit, a request deferred after the last release is cancelled
        // this soon rather than after the default wait.
        configuration.queue_idle_timeout = std::chrono::milliseconds(500);
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("r1"), configuration);
        auto& router = *vyro::util::singleton<vyro::router::router>::instance();
        endpoint = std::make_shared<served>();
        router.register_endpoint(endpoint);
        router.perform_startup();
        for (int i = 0; i < 8; ++i) {
            auto message = vyro::router::make_envelope(V::Message_Verb_GET, "/main/y", nullptr);
            message.set_msg_id("a" + std::to_string(i));
            router.send_message(message, {});
        }
        link = dynamic_cast<vyro::router::remote_router_impl*>(&router.impl());
    }
    // Stopped before the exit handlers destroy what its workers read. What
    // the last frames left deferred is answered first; what a worker defers
    // after that, shutdown cancels; the endpoint then lets go of it, so
    // that no request is left holding its queue.
    ~host()
    {
        endpoint->release();
        vyro::util::singleton<vyro::router::router>::instance()->perform_shutdown();
        endpoint->release();
        endpoint.reset();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
    }
    std::shared_ptr<served> endpoint;
    vyro::router::remote_router_impl* link = nullptr;
};

host* the_host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!the_host) {
        the_host = new host();
        std::atexit([] { delete the_host; });
    }
    if (!the_host->link) {
        std::fprintf(stderr, "remote route handler: the router is not a remote router\n");
        std::abort();
    }
    the_host->link->websocket_message_handler(std::string(reinterpret_cast<const char*>(data), size));
    the_host->endpoint->release();
    return 0;
}
