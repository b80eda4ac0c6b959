// The router's own clients of the server, in processes of their own: a
// remote router ("child1", which serves GET /volume and subscribes to /news)
// and an endpoint proxy (in "child2", standing for GET /main/ping, SET
// /report and the broadcast /main/news of this process), both over
// protobuf. Each child reports what it saw with SET "/report".
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/endpoint_proxy.hpp"
#include "vyro/router/future_result.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using vyro::protocol::api::remote_router_connection;
using vyro::router::request;

const char* const port_variable = "VYRO_API_REMOTE_TEST_PORT";
const char* const role_variable = "VYRO_API_REMOTE_TEST_ROLE";
constexpr std::chrono::seconds child_patience{60};

remote_router_connection tagged(const std::string& text)
{
    remote_router_connection payload;
    payload.set_service_id(text);
    return payload;
}

std::string tag_of(const std::shared_ptr<request>& done)
{
    remote_router_connection payload;
    return done && done->unpack_payload(&payload) ? payload.service_id() : std::string("<none>");
}

vyro::router::handler_t answer(const std::string& tag)
{
    return [tag](std::shared_ptr<request> r) { return r->complete_with_payload(tagged(tag)); };
}

// --- the children ---------------------------------------------------------------

// A child that is about to end waits for its last report's answer: the
// report would otherwise go down with its connection.
std::shared_ptr<vyro::router::future_result> report(const std::string& text)
{
    const auto payload = tagged(text);
    return vyro::router::post_set("/report", &payload);
}

std::uint16_t child_port() { return static_cast<std::uint16_t>(std::atoi(std::getenv(port_variable))); }

void run_remote_router()
{
    auto& the_router = testing::create_remote_router("child1", child_port());
    std::atomic<bool> quit{false};
    auto endpoint = std::make_shared<testing::test_endpoint>("remote endpoint");
    endpoint->routes = [&](testing::test_endpoint& e) {
        e.register_get_handler("/volume", answer("volume 7"), std::make_shared<remote_router_connection>());
        e.register_get_handler(
            "/quit",
            [&](std::shared_ptr<request> r) {
                // The answer goes out first: the shutdown that follows
                // withdraws the route, which would cancel it.
                const auto status = r->complete_with_success();
                quit = true;
                return status;
            },
            nullptr);
        e.register_subscription("/news", [](std::shared_ptr<request> r) {
            remote_router_connection payload;
            r->unpack_payload(&payload);
            report("news " + payload.uid());
            return r->complete_with_success();
        });
    };
    the_router.register_endpoint(endpoint);
    the_router.perform_startup();
    ASSERT_TRUE(vyro::testing::eventually([&] { return the_router.is_connected(); }, child_patience));

    // A request the main process serves, and one with an empty path.
    auto echo = vyro::router::post_get("/main/echo");
    ASSERT_TRUE(echo->wait_for(child_patience));
    report("echo " + std::to_string(echo->result()->result_code()) + " " + tag_of(echo->result()));
    auto empty = vyro::router::post_get("");
    ASSERT_TRUE(empty->wait_for(child_patience));
    report("empty " + std::to_string(empty->result()->result_code()));

    ASSERT_TRUE(vyro::testing::eventually([&] { return quit.load(); }, std::chrono::seconds(120)));
    the_router.perform_shutdown();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
}

// The object whose routes the proxy stands for: they are served by the main
// process.
class main_service : public vyro::router::endpoint_base {
public:
    main_service() : endpoint_base("main service", nullptr) {}
    void on_register() override
    {
        register_get_handler("/main/ping", answer("unused"), std::make_shared<remote_router_connection>());
        register_set_handler("/report", answer("unused"), std::make_shared<remote_router_connection>());
        register_broadcast("/main/news", std::make_shared<remote_router_connection>());
    }
};

void run_proxy()
{
    vyro::util::singleton<vyro::router::router>::create_singleton(std::string("child2"), testing::test_router_config());
    vyro::util::dp_initialize();
    auto& the_router = *vyro::util::singleton<vyro::router::router>::instance();
    auto proxy = vyro::router::create_websocket_proxy(child_port(), child_port());
    proxy->proxy_endpoint(std::make_unique<main_service>());
    std::atomic<bool> news{false};
    std::mutex news_mutex;
    std::shared_ptr<vyro::router::future_result> news_report;
    auto listener = std::make_shared<testing::test_endpoint>("listener");
    listener->routes = [&](testing::test_endpoint& e) {
        e.register_subscription("/main/news", [&](std::shared_ptr<request> r) {
            remote_router_connection payload;
            r->unpack_payload(&payload);
            auto sent = report("proxied news " + payload.uid());
            {
                std::lock_guard<std::mutex> lock(news_mutex);
                news_report = sent;
            }
            news = true;
            return r->complete_with_success();
        });
    };
    the_router.register_endpoint(proxy);
    the_router.register_endpoint(listener);
    the_router.perform_startup();

    auto ping = vyro::router::post_get("/main/ping");
    ASSERT_TRUE(ping->wait_for(child_patience));
    report("ping " + std::to_string(ping->result()->result_code()) + " " + tag_of(ping->result()));
    ASSERT_TRUE(vyro::testing::eventually([&] { return news.load(); }, std::chrono::seconds(120)));
    std::shared_ptr<vyro::router::future_result> sent;
    {
        std::lock_guard<std::mutex> lock(news_mutex);
        sent = news_report;
    }
    ASSERT_TRUE(sent->wait_for(child_patience));

    the_router.perform_shutdown();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
    vyro::util::dp_shutdown();
}

TEST(remote_processes_child, DISABLED_serve)
{
    const char* role = std::getenv(role_variable);
    if (!role || !std::getenv(port_variable))
        GTEST_SKIP() << "run by remote_processes_test only";
    if (std::string(role) == "remote")
        run_remote_router();
    else
        run_proxy();
}

// --- the main process -----------------------------------------------------------

class remote_processes_test : public testing::server_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        e.register_get_handler("/main/ping", answer("pong"), std::make_shared<remote_router_connection>());
        e.register_get_handler("/main/echo", answer("echo"), std::make_shared<remote_router_connection>());
        e.register_set_handler(
            "/report",
            [this](std::shared_ptr<request> r) {
                remote_router_connection payload;
                r->unpack_payload_or_throw(&payload);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_reports.push_back(payload.service_id());
                }
                return r->complete_with_success();
            },
            std::make_shared<remote_router_connection>());
        e.register_broadcast("/main/news", std::make_shared<remote_router_connection>());
        e.register_broadcast("/news", std::make_shared<remote_router_connection>());
    }

    vyro::testing::child spawn(const std::string& role)
    {
        return vyro::testing::test_program_child(
            "remote_processes_child.DISABLED_serve",
            {std::string(port_variable) + "=" + std::to_string(m_port), std::string(role_variable) + "=" + role});
    }
    bool reported(const std::string& text)
    {
        return vyro::testing::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                return std::count(m_reports.begin(), m_reports.end(), text) > 0;
            },
            std::chrono::seconds(120));
    }
    std::size_t reports_of(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_reports.begin(), m_reports.end(), text));
    }
    bool routed(V verb, const std::string& path)
    {
        return vyro::testing::eventually(
            [&] {
                const auto routes = all_routes();
                for (const auto& route : routes.route())
                    if (route.verb() == verb && route.path() == path)
                        return true;
                return false;
            },
            std::chrono::seconds(120));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

TEST_F(remote_processes_test, a_remote_router_and_a_proxy_work_with_the_server_over_protobuf)
{
    auto remote = spawn("remote");
    auto proxied = spawn("proxy");
    ASSERT_GT(remote.pid(), 0);
    ASSERT_GT(proxied.pid(), 0);

    // The remote router's requests to this process, one with an empty path:
    // the router's answer (no such path) comes back like any other.
    EXPECT_TRUE(reported("echo 1 echo"));
    EXPECT_TRUE(reported("empty -3"));

    // Its routes are served from here, under its origin.
    ASSERT_TRUE(routed(V::Message_Verb_GET, "child1/volume"));
    auto volume = round_trip(V::Message_Verb_GET, "child1/volume");
    ASSERT_TRUE(volume);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, volume->result_code()) << volume->result_what();
    EXPECT_EQ("volume 7", tag_of(volume));

    // A broadcast of this process reaches its subscription once (the request
    // with the empty path got its answer, not a greeting, so it did not
    // announce its routes a second time).
    ASSERT_TRUE(routed(V::Message_Verb_BROADCAST, "/news"));
    for (const char* uid : {"n1", "n2"}) {
        remote_router_connection news;
        news.set_uid(uid);
        vyro::router::send_broadcast("/news", &news);
        EXPECT_TRUE(reported(std::string("news ") + uid));
    }
    EXPECT_EQ(1u, reports_of("news n1"));

    // The proxy forwards its requests here and takes this process's broadcasts.
    EXPECT_TRUE(reported("ping 1 pong"));
    ASSERT_TRUE(routed(V::Message_Verb_BROADCAST, "/main/news"));
    remote_router_connection main_news;
    main_news.set_uid("m1");
    vyro::router::send_broadcast("/main/news", &main_news);
    EXPECT_TRUE(reported("proxied news m1"));
    EXPECT_EQ(0, proxied.wait(std::chrono::seconds(120)));

    // At its shutdown the remote router withdraws its routes.
    auto quit = round_trip(V::Message_Verb_GET, "child1/quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, quit->result_code());
    EXPECT_EQ(0, remote.wait(std::chrono::seconds(120)));
    EXPECT_TRUE(m_log.contains("Unregistering remote route child1/volume"));
    ASSERT_TRUE(vyro::testing::eventually([&] {
        auto after = round_trip(V::Message_Verb_GET, "child1/volume");
        return after && after->result_code() == vyro::protocol::Result_Code_NO_SUCH_PATH;
    }));
}

}  // namespace
}  // namespace vyro::api
