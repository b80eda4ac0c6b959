// The handshake time-out against the server's own delays: a client whose
// upgrade request came in time but waited while the I/O thread was busy
// elsewhere is answered, and a client answered 101 is never dropped by the
// time-out afterwards. (That clients who send nothing are closed by it is
// bounds_test's.)
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/router/message_queue.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Long enough that the client holding the I/O thread has begun within it
// (a python client answering a line on a loaded machine).
constexpr milliseconds handshake_timeout{3000 * testing::slowdown};

class handshake_test : public testing::server_fixture {
protected:
    server_parameters parameters() override
    {
        auto p = server_fixture::parameters();
        p.handshake_timeout = handshake_timeout;
        return p;
    }

    void routes(testing::test_endpoint& e) override
    {
        // A quick endpoint's handler runs on the I/O thread itself: this
        // one stands for an I/O thread busy with other clients' messages,
        // until the test lets it go.
        e.message_queue()->set_quick(true);
        e.register_get_handler("/stall", [this](std::shared_ptr<vyro::router::request> r) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_stalling = true;
            m_condition.notify_all();
            m_condition.wait_for(lock, testing::generous, [this] { return m_released; });
            return r->complete_with_success();
        });
    }

    bool wait_for_stall()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, testing::generous, [this] { return m_stalling; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_condition.notify_all();
    }

    void TearDown() override
    {
        release();
        server_fixture::TearDown();
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_stalling = false;
    bool m_released = false;
};

TEST_F(handshake_test, a_request_that_waited_for_a_busy_server_is_answered_and_kept)
{
    auto staller = testing::start_session(
        m_port, {{"protocols", {"json"}},
                 {"steps", json::array({{{"recv", 1}},
                                        {{"event", "ready"}},
                                        {{"wait_stdin", true}},
                                        {{"send", {{"msgId", "stall"}, {"verb", "GET"}, {"path", "/stall"}}}},
                                        {{"recv", 1}},
                                        {{"close", true}}})}});
    ASSERT_EQ("EVENT ready", staller->read_until("EVENT"));
    // Accepted before the stall: its time-out runs from here.
    // Its own waits outlast the hold below.
    const auto late_timeout = std::chrono::duration_cast<std::chrono::seconds>(testing::generous).count();
    auto late = testing::start_client({"late_handshake", std::to_string(m_port), std::to_string(late_timeout)}, false);
    ASSERT_EQ("CONNECTED", late->read_line());
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() == 2; }));
    const auto accepted = std::chrono::steady_clock::now();
    staller->write_line("go");
    ASSERT_TRUE(wait_for_stall());
    ASSERT_LT(std::chrono::steady_clock::now() - accepted, handshake_timeout) << "the stall began too late to tell";
    // Sent while the I/O thread is held, which is let go only once the
    // time-out has passed (and been looked at): the server reads the request
    // late through no fault of the client's.
    late->write_line("go");
    while (std::chrono::steady_clock::now() - accepted < handshake_timeout + handshake_timeout / 2)
        std::this_thread::sleep_for(milliseconds(50));
    release();
    EXPECT_EQ("STATUS 101", late->read_line(testing::generous)) << testing::last_warnings(m_log);
    EXPECT_EQ("GREETED", late->read_line(testing::generous)) << testing::last_warnings(m_log);
    EXPECT_NE("", staller->read_until("DONE"));
}

}  // namespace
}  // namespace vyro::api
