// Large requests of another user (uid 65534, a process of its own) to a
// remote router that root linked: they are charged to their sender until
// the library has written them, and they wait in their sender's turn
// instead of filling the link's send queue, so the link is never closed for
// them and root's own request to it is answered.
//
// Root's router here is link_client.py, which reads nothing until told: what
// the server sends it stays in the server's hands meanwhile.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::results_of;
using testing::sync_step;

constexpr int client_timeout = 300;
constexpr seconds patience{120 * testing::slowdown};
const std::string route = "R/q";
// The route's payload, so that a JSON client can send one (its uid).
const std::string payload_type = "vyro.protocol.api.remote_router_connection";

class router_links_test : public testing::other_users_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        if (testing::full_scale()) {
            // Room for the sender's four 30 MB requests and the frame of one
            // of them being written: the server holds both copies.
            p.max_bytes_per_user = 160u * 1024 * 1024;
        } else {
            // The 48 MiB of the full size scaled as the requests are.
            p.max_send_queue_bytes = 4u * 1024 * 1024;
        }
        return p;
    }

    // Root's remote router "R" serving R/q, with a receive buffer of a page
    // and reading nothing until serve() is called.
    void link_root_router()
    {
        m_router = std::make_unique<testing::child>(
            std::vector<std::string>{VYRO_PYTHON3, std::string(VYRO_API_CLIENTS_DIR) + "/link_client.py",
                                     std::to_string(m_port), "R", route, payload_type, "4096", "1000"});
        ASSERT_EQ("READY", m_router->read_until("READY", seconds(client_timeout))) << testing::last_lines(*m_router);
    }
    void serve() { m_router->write_line("serve"); }
    // Ends the router's serving; how many requests it answered ("" if it
    // was closed instead).
    std::string served()
    {
        m_router->write_line("stop");
        return m_router->read_until("SERVED", seconds(client_timeout));
    }

    // A session of uid 65534 that sends `count` GETs of R/q, each with a
    // payload of `size` letters, then counts their answers by result.
    std::unique_ptr<testing::child> send_large(std::size_t size, int count)
    {
        const json steps = json::array(
            {{{"send_sized",
               {{"message", {{"verb", "GET"}, {"path", route}}}, {"size", size}, {"into", "uid"}, {"count", count}}}},
             {{"count_results", count}}});
        return testing::start_session_as(testing::attacker_uid, m_port,
                                         {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", steps}});
    }

    bool pending_at_least(std::size_t count)
    {
        return vyro::testing::eventually([&] { return impl().pending_request_count() >= count; }, patience);
    }

    std::unique_ptr<testing::child> m_router;
};

TEST_F(router_links_test, a_forwarded_request_stays_charged_to_its_sender_until_it_is_written)
{
    link_root_router();
    const std::size_t before = impl().held_bytes();
    // Far more than the kernel's buffers take from a reader with a page of
    // receive buffer: the frame stays in the library until the router reads.
    constexpr std::size_t size = 4000000;
    auto sender = send_large(size, 1);
    ASSERT_TRUE(pending_at_least(1));
    // The request (its envelope in the router) and its frame waiting to be
    // written: two copies, both the sender's.
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= before + 2 * size; }, patience))
        << "held " << impl().held_bytes() - before << " bytes more";

    serve();
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*sender));
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() < before + size / 4; }, patience))
        << "still held: " << impl().held_bytes() - before << " bytes more";
    EXPECT_EQ("SERVED 1", served());
}

TEST_F(router_links_test, another_users_large_requests_leave_roots_link_open_and_roots_request_answered)
{
    link_root_router();
    json root_steps = json::array({sync_step(),
                                   {{"recv_path", s_remote_router_connections}},
                                   {{"event", "ready"}},
                                   {{"wait_stdin", true}},
                                   {{"send", {{"msgId", "root"}, {"verb", "GET"}, {"path", route}}}},
                                   {{"count_results", 1}}});
    auto root =
        testing::start_session(m_port, {{"protocols", {"json"}}, {"timeout", client_timeout}, {"steps", root_steps}});
    ASSERT_EQ("EVENT ready", root->read_until("EVENT", seconds(client_timeout)));

    // Four requests that, were they all handed to the library at once, would
    // pass the link's send queue twice over.
    const std::size_t size = testing::full_scale() ? 30000000 : 3000000;
    auto sender = send_large(size, 4);
    ASSERT_TRUE(pending_at_least(4)) << "waiting: " << impl().pending_request_count() << "\n"
                                     << testing::last_warnings(m_log);
    root->write_line("ask");
    ASSERT_TRUE(pending_at_least(5));

    serve();
    EXPECT_EQ(json({{"SUCCESS", 1}}), results_of(*root)) << testing::last_warnings(m_log);
    EXPECT_EQ(json({{"SUCCESS", 4}}), results_of(*sender)) << testing::last_warnings(m_log);
    EXPECT_EQ("SERVED 5", served()) << testing::last_lines(*m_router);
    EXPECT_FALSE(m_log.contains("send queue full"));
}

}  // namespace
}  // namespace vyro::api
