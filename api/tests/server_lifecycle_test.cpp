// Start, bind loop and stop of the server, driven directly (no endpoint).
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_test_support.hpp"
#include "vyro/testing/log_capture.hpp"
#include "server_impl.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {
namespace {

class lifecycle_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"),
                                                                      testing::test_router_config());
    }
    void TearDown() override
    {
        server::destroy_singleton();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
    }
    server::impl& make(std::uint16_t first, std::uint16_t last)
    {
        server_parameters p;
        p.first_port = first;
        p.last_port = last;
        p.protocols = {"json"};
        server::create_singleton(&p);
        return server::instance()->get_impl();
    }
    // A port p with p + 1 free as well.
    static std::uint16_t free_pair()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto port = testing::free_port();
            if (port < 65535 && testing::busy_port(port + 1).ok())
                return port;
        }
        return 0;
    }

    vyro::testing::log_capture m_log{vyro::kit::log_debug};
};

TEST_F(lifecycle_test, last_port_below_first_gives_the_one_port_range)
{
    const auto port = testing::free_port();
    auto& impl = make(port, port - 1);
    impl.start();
    impl.wait_until_started();
    EXPECT_EQ(port, impl.listening_port());
    EXPECT_TRUE(m_log.contains("Server now listening on port " + std::to_string(port) + "..."));
    impl.stop();
    impl.wait_until_stopped();
    impl.wait_until_stopped();
}

TEST_F(lifecycle_test, busy_port_is_skipped_for_the_next_of_the_range)
{
    const auto port = free_pair();
    ASSERT_NE(0, port);
    testing::busy_port taken(port);
    ASSERT_TRUE(taken.ok());
    auto& impl = make(port, port + 1);
    impl.start();
    impl.wait_until_started();
    EXPECT_EQ(port + 1, impl.listening_port());
    EXPECT_TRUE(m_log.contains("listening failed, retrying on port " + std::to_string(port + 1) + "..."));
}

TEST_F(lifecycle_test, stop_interrupts_the_bind_loop_and_ends_every_wait)
{
    const auto port = testing::free_port();
    testing::busy_port taken(port);
    ASSERT_TRUE(taken.ok());
    auto& impl = make(port, port);
    impl.start();
    ASSERT_TRUE(m_log.wait_for("listening failed, retrying on port " + std::to_string(port), testing::generous));
    impl.stop();
    impl.wait_until_stopped();
    // Returns although the server never got to accept connections.
    impl.wait_until_started();
    EXPECT_FALSE(m_log.contains("Server now listening"));
    EXPECT_EQ(0, impl.listening_port());
}

TEST_F(lifecycle_test, waits_without_start_return_at_once_and_a_stopped_server_stays_stopped)
{
    auto& impl = make(testing::free_port(), 0);
    impl.wait_until_stopped();
    impl.wait_until_started();
    impl.start();
    impl.wait_until_started();
    impl.stop_accepting_new_connections();
    impl.stop();
    impl.wait_until_stopped();
    impl.start();
    EXPECT_TRUE(m_log.contains("a stopped server is not started again"));
    impl.wait_until_stopped();
}

TEST_F(lifecycle_test, stop_before_start_leaves_nothing_running)
{
    auto& impl = make(testing::free_port(), 0);
    impl.stop();
    impl.wait_until_stopped();
    impl.wait_until_started();
    EXPECT_EQ(0, impl.listening_port());
}

}  // namespace
}  // namespace vyro::api
