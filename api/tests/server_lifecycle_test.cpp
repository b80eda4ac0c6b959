// Start, bind loop and stop of the server, driven directly (no endpoint).
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "api_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/ports.hpp"
#include "server_impl.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {
namespace {

// Each test builds a server over a port range with make(), drives its start, stop and wait calls
// by hand, and judges the result by listening_port() and the captured log lines. A port of 0 means
// the server is not listening. The router singleton is created before the server and destroyed
// after it. A stop is final for a server object, so a test that needs a fresh one has to make
// another.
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
    // The reference returned belongs to the server singleton, so it must not be used after
    // destroy_singleton(). Nothing is bound yet: the range is only tried once start() is called.
    server::impl& make(std::uint16_t first, std::uint16_t last)
    {
        server_parameters p;
        p.first_port = first;
        p.last_port = last;
        p.protocols = {"json"};
        server::create_singleton(&p);
        return server::instance()->get_impl();
    }
    // Captures from debug level up. As a fixture member it exists before SetUp() and outlives
    // TearDown().
    vyro::testing::log_capture m_log{vyro::kit::log_debug};
};

TEST_F(lifecycle_test, last_port_below_first_gives_the_one_port_range)
{
    // Held without listen(), which leaves the server able to bind it; the tests that want a busy
    // port call listen() as well.
    vyro::testing::held_port held;
    const auto port = held.port();
    // With port 40000 the range is 40000 to 39999, which has to behave as 40000 alone.
    auto& impl = make(port, port - 1);
    impl.start();
    impl.wait_until_started();
    EXPECT_EQ(port, impl.listening_port());
    EXPECT_TRUE(m_log.contains("Server now listening on port " + std::to_string(port) + "..."));
    impl.stop();
    impl.wait_until_stopped();
    // A second wait finds the worker already joined and has to return too.
    impl.wait_until_stopped();
}

TEST_F(lifecycle_test, port_zero_binds_a_port_the_system_picks_and_reports_it)
{
    auto& impl = make(0, 0);
    impl.start();
    impl.wait_until_started();
    const auto port = impl.listening_port();
    ASSERT_NE(0, port);
    EXPECT_TRUE(m_log.contains("Server now listening on port " + std::to_string(port) + "..."));
    // Trying to hold the same port must fail while the server has it.
    EXPECT_FALSE(vyro::testing::held_port(port).ok()) << "the reported port is the one bound";
    impl.stop();
    impl.wait_until_stopped();
    EXPECT_EQ(0, impl.listening_port());
}

TEST_F(lifecycle_test, busy_port_is_skipped_for_the_next_of_the_range)
{
    auto range = vyro::testing::held_consecutive_ports();
    // Only the first of the two ports gets a listener: with 40000 and 40001, binding 40000 fails
    // and 40001 succeeds.
    ASSERT_TRUE(range.first.listen());
    const auto port = range.first.port();
    auto& impl = make(port, port + 1);
    impl.start();
    impl.wait_until_started();
    EXPECT_EQ(port + 1, impl.listening_port());
    // The line names the port tried next, not the one that failed.
    EXPECT_TRUE(m_log.contains("listening failed, retrying on port " + std::to_string(port + 1) + "..."));
}

TEST_F(lifecycle_test, stop_interrupts_the_bind_loop_and_ends_every_wait)
{
    vyro::testing::held_port taken;
    ASSERT_TRUE(taken.listen());
    const auto port = taken.port();
    // With a range of one busy port the loop comes back to the same port each time, so only a stop
    // can end it.
    auto& impl = make(port, port);
    impl.start();
    // Waiting for a failed attempt makes sure the stop meets a loop that is already retrying.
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
    auto& impl = make(0, 0);
    // No worker exists yet, so neither wait has anything to block on.
    impl.wait_until_stopped();
    impl.wait_until_started();
    impl.start();
    impl.wait_until_started();
    impl.stop_accepting_new_connections();
    impl.stop();
    impl.wait_until_stopped();
    impl.start();
    EXPECT_TRUE(m_log.contains("a stopped server is not started again"));
    // The refused start left no new worker behind, so this wait returns.
    impl.wait_until_stopped();
}

// A start while the worker runs, or after a stop whose worker has not been
// joined yet, is ignored with a log line: the server runs on (or stops) as
// it was. (Each aborted the process on an assertion.)
TEST_F(lifecycle_test, a_second_start_while_its_worker_exists_is_ignored_with_a_log_line)
{
    auto& impl = make(0, 0);
    impl.start();
    impl.wait_until_started();
    const auto port = impl.listening_port();
    ASSERT_NE(0, port);
    impl.start();
    EXPECT_TRUE(m_log.contains("a start of a server already started is ignored"));
    impl.wait_until_started();
    // An unchanged port shows that the second start did not bind again.
    EXPECT_EQ(port, impl.listening_port());
    impl.stop();
    // The worker may still be winding down here, yet the refusal is the one for a stopped server,
    // not for one already started.
    impl.start();
    EXPECT_TRUE(m_log.contains("a stopped server is not started again"));
    impl.wait_until_stopped();
    EXPECT_EQ(0, impl.listening_port());
}

TEST_F(lifecycle_test, stop_before_start_leaves_nothing_running)
{
    auto& impl = make(0, 0);
    // The stop is remembered although no worker ever ran, which is why the later start is refused.
    impl.stop();
    impl.wait_until_stopped();
    impl.wait_until_started();
    EXPECT_EQ(0, impl.listening_port());
    // A start that comes after it (a late start job) is refused, and its
    // wait returns.
    impl.start();
    EXPECT_TRUE(m_log.contains("a stopped server is not started again"));
    impl.wait_until_started();
    EXPECT_EQ(0, impl.listening_port());
    EXPECT_FALSE(m_log.contains("Server now listening"));
}

// The endpoint's stop job and the server's destruction may wait for the
// same worker: neither returns before the worker is gone, and neither
// trips over the other.
TEST_F(lifecycle_test, two_waiters_both_return_once_the_worker_has_been_joined)
{
    // Repeated because the outcome depends on how the threads interleave; each round has its own
    // server.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto& impl = make(0, 0);
        impl.start();
        impl.wait_until_started();
        ASSERT_NE(0, impl.listening_port());
        std::atomic<int> entering{0};
        std::atomic<int> returned_while_serving{0};
        auto waiter = [&] {
            ++entering;
            impl.wait_until_stopped();
            // A waiter that came back before the worker ended could still see a port other than 0.
            if (impl.listening_port() != 0)
                ++returned_while_serving;
        };
        std::thread first(waiter);
        std::thread second(waiter);
        // The count rises just before each wait, so both threads are at or inside it when the stop
        // comes.
        ASSERT_TRUE(vyro::testing::eventually([&] { return entering.load() == 2; }, testing::generous));
        impl.stop();
        first.join();
        second.join();
        EXPECT_EQ(0, returned_while_serving.load());
        // Only after both joins, since the waiters use impl by reference.
        server::destroy_singleton();
    }
}

}  // namespace
}  // namespace vyro::api
