// The remote router link against this project's local API server, which
// answers every hello: two client processes ask for one name; the first
// links, the second is refused and says why, and the name stays with the
// first. This process is the main one (router, server, endpoint "api").

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "router_test_support.hpp"
#include "vyro/api/server.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/future_result.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::router::testing {
namespace {

using vyro::protocol::api::remote_router_connection;

const char* const port_variable = "VYRO_ROUTER_API_LINK_PORT";
const char* const role_variable = "VYRO_ROUTER_API_LINK_ROLE";
constexpr std::chrono::seconds patience{60};
const std::string shared_name = "twin";

remote_router_connection tagged(const std::string& text)
{
    remote_router_connection payload;
    payload.set_service_id(text);
    return payload;
}

// --- the client processes ---------------------------------------------------------

// Reports to the main process and waits for the answer (the report would
// otherwise go down with a child that ends).
void report(const std::string& text)
{
    const auto payload = tagged(text);
    auto done = post_set("/report", &payload);
    ASSERT_TRUE(done->wait_for(patience));
}

// Run by the main test through a second copy of this program; does nothing
// when started otherwise.
TEST(api_server_link_child, DISABLED_run)
{
    const char* port = std::getenv(port_variable);
    const char* role = std::getenv(role_variable);
    if (!port || !role)
        GTEST_SKIP() << "run by api_server_link_test only";
    config configuration = test_config();
    configuration.remote = true;
    configuration.service_id = role;
    configuration.remote_first_port = configuration.remote_last_port = static_cast<std::uint16_t>(std::atoi(port));
    vyro::util::singleton<router>::create_singleton(shared_name, configuration);
    auto& the_router = *vyro::util::singleton<router>::instance();
    std::atomic<bool> quit{false};
    auto endpoint = std::make_shared<test_endpoint>("remote endpoint");
    endpoint->routes = [&](test_endpoint& e) {
        e.register_get_handler("/volume", answer_with(tagged(std::string("volume of the ") + role)),
                               std::make_shared<remote_router_connection>());
        e.register_get_handler("/quit", [&](std::shared_ptr<request> r) {
            const auto status = r->complete_with_success();
            quit = true;
            return status;
        });
    };
    the_router.register_endpoint(endpoint);
    the_router.perform_startup();

    if (std::string(role) == "first") {
        ASSERT_TRUE(vyro::testing::eventually([&] { return the_router.is_connected(); }, patience));
        report("linked");
        ASSERT_TRUE(vyro::testing::eventually([&] { return quit.load(); }, patience));
    } else {
        ASSERT_TRUE(vyro::testing::eventually([&] { return !the_router.link_refusal().empty(); }, patience));
        EXPECT_FALSE(the_router.is_connected());
        // Requests to the main process still go out on the socket.
        report("refused " + the_router.link_refusal());
    }
    the_router.perform_shutdown();
    vyro::util::singleton<router>::destroy_singleton();
}

// --- the main process ---------------------------------------------------------------

class api_server_link_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::util::singleton<router>::create_singleton(std::string("main"), test_config());
        vyro::util::dp_initialize();
        vyro::api::server_parameters parameters;
        // The server binds a port the system picks and reports it.
        parameters.first_port = parameters.last_port = 0;
        parameters.protocols = {"protobuf"};
        vyro::api::server::create_singleton(&parameters);
        auto endpoint = std::make_shared<test_endpoint>("reports");
        endpoint->routes = [this](test_endpoint& e) {
            e.register_set_handler(
                "/report",
                [this](std::shared_ptr<request> r) {
                    remote_router_connection payload;
                    r->unpack_payload_or_throw(&payload);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_reports.push_back(payload.service_id());
                    return r->complete_with_success();
                },
                std::make_shared<remote_router_connection>());
        };
        the_router().register_endpoint(vyro::api::create_endpoint());
        the_router().register_endpoint(endpoint);
        the_router().perform_startup();
        ASSERT_TRUE(m_log.wait_for("Server now listening on port ")) << "the server did not start";
        m_port = vyro::api::server::instance()->listening_port();
        ASSERT_NE(0, m_port);
    }
    void TearDown() override
    {
        the_router().perform_shutdown();
        vyro::api::server::destroy_singleton();
        vyro::util::singleton<router>::destroy_singleton();
        vyro::util::dp_shutdown();
    }
    router& the_router() { return *vyro::util::singleton<router>::instance(); }

    vyro::testing::child spawn(const std::string& role)
    {
        return vyro::testing::test_program_child(
            "api_server_link_child.DISABLED_run",
            {std::string(port_variable) + "=" + std::to_string(m_port), std::string(role_variable) + "=" + role});
    }
    // The first report that begins with `prefix`; "" when none came in time.
    std::string report_beginning(const std::string& prefix)
    {
        std::string found;
        vyro::testing::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto& text : m_reports)
                    if (text.rfind(prefix, 0) == 0) {
                        found = text;
                        return true;
                    }
                return false;
            },
            patience);
        return found;
    }
    // "<result code> <tag of the payload>" of a GET sent from here.
    std::string answer_to_get(const std::string& path)
    {
        auto done = post_get(path);
        if (!done->wait_for(patience))
            return "<no answer>";
        remote_router_connection payload;
        done->result()->message().payload().UnpackTo(&payload);
        return vyro::protocol::Result_Code_Name(done->result()->result_code()) + " " + payload.service_id();
    }

    log_capture m_log;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

TEST_F(api_server_link_test, a_name_already_linked_is_refused_and_the_refused_router_says_why)
{
    auto first = spawn("first");
    ASSERT_GT(first.pid(), 0);
    ASSERT_EQ("linked", report_beginning("linked"));

    auto second = spawn("second");
    ASSERT_GT(second.pid(), 0);
    const std::string refused = report_beginning("refused ");
    EXPECT_EQ(0u, refused.rfind("refused DUPLICATE_NAME: ", 0)) << refused;
    EXPECT_NE(std::string::npos, refused.find("\"" + shared_name + "\"")) << refused;
    EXPECT_EQ(0, second.wait(patience * 2));

    // The name stays with the first router: its route is served from here.
    EXPECT_EQ("SUCCESS volume of the first", answer_to_get(shared_name + "/volume"));
    EXPECT_EQ("SUCCESS ", answer_to_get(shared_name + "/quit"));
    EXPECT_EQ(0, first.wait(patience * 2));
}

}  // namespace
}  // namespace vyro::router::testing
