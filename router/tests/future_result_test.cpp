/*
 * Checks the slot that carries a finished request from the thread that completes it to the threads
 * waiting for it. The tests store a request with set_result or set_failed_result and read it back
 * through has_result, wait_for and result. Requests are completed by hand, with no router behind
 * them, so a future is filled exactly when a test says so.
 */
#include "future_result_impl.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "request_impl.hpp"
#include "router_test_support.hpp"
#include "vyro/router/callback_queue.hpp"

namespace vyro::router {
namespace {

using std::chrono::milliseconds;
using testing::log_capture;

class future_result_test : public ::testing::Test {
protected:
    void SetUp() override { rdp_initialize(2); }
    void TearDown() override { rdp_shutdown(); }

    // An empty handler and callback are enough because the request is completed directly and never
    // travels through a queue.
    static std::shared_ptr<request> completed_request(const std::string& path)
    {
        vyro::protocol::Message message;
        message.set_verb(vyro::protocol::Message_Verb_GET);
        message.set_path(path);
        auto request = request_impl::create_request(message, handler_t(), {});
        request->complete_with_success();
        return request;
    }

    log_capture m_log;
};

TEST_F(future_result_test, empty_until_set_and_never_waits_for_zero_or_negative_times)
{
    auto future = std::make_shared<future_result_impl>();
    for (const auto timeout : {milliseconds(0), milliseconds(-5)}) {
        SCOPED_TRACE(timeout.count());
        EXPECT_FALSE(future->has_result());
        EXPECT_FALSE(future->wait_for(timeout));
    }
    EXPECT_FALSE(future->wait_for(milliseconds(1)));
    auto result = completed_request("/a");
    future->set_result(result);
    EXPECT_TRUE(future->has_result());
    EXPECT_TRUE(future->wait_for(milliseconds(0)));
    EXPECT_EQ(result, future->result());
    // The second read shows that result() does not consume what was stored.
    EXPECT_EQ(result, future->result());
}

TEST_F(future_result_test, one_result_wakes_every_waiter)
{
    auto future = std::make_shared<future_result_impl>();
    std::shared_ptr<request> seen[2];
    // The order of result() and set_result() is left to chance, so a waiter that arrives late must
    // succeed as well as one that blocks. Each thread writes its own slot of seen, with i captured
    // by value, and the joins make those writes visible to the checks.
    std::thread waiters[2];
    for (int i = 0; i < 2; ++i)
        waiters[i] = std::thread([&, i] { seen[i] = future->result(); });
    auto result = completed_request("/a");
    future->set_result(result);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(result, seen[0]);
    EXPECT_EQ(result, seen[1]);
}

TEST_F(future_result_test, wait_for_returns_once_set_from_another_thread)
{
    auto future = std::make_shared<future_result_impl>();
    std::thread setter([&] { future->set_result(completed_request("/a")); });
    EXPECT_TRUE(future->wait_for(testing::generous));
    setter.join();
}

TEST_F(future_result_test, keeps_the_first_result_and_warns_about_a_second)
{
    auto future = std::make_shared<future_result_impl>();
    auto first = completed_request("/first");
    future->set_result(first);
    // The second request is dropped with a warning; a waiter that has already read the first would
    // otherwise disagree with a later one.
    future->set_result(completed_request("/second"));
    EXPECT_EQ(first, future->result());
    EXPECT_TRUE(m_log.contains("trying to set result to a future_result twice"));
}

TEST_F(future_result_test, failed_result_is_a_completed_set_on_the_path)
{
    vyro::protocol::Message message;
    message.set_verb(vyro::protocol::Message_Verb_REMOVE);
    message.set_path("/gone");
    // The caller's id is set so that the checks can prove it is not reused: the result gets a
    // fresh 36-character id, the length of a UUID in text form.
    message.set_msg_id("caller-id");
    auto future = std::make_shared<future_result_impl>();
    future->set_failed_result(message, vyro::protocol::Result_Code_NO_SUCH_PATH, "nothing here");
    ASSERT_TRUE(future->has_result());
    auto result = future->result();
    EXPECT_EQ(vyro::protocol::Message_Verb_SET, result->message().verb());
    EXPECT_EQ("/gone", result->path());
    EXPECT_EQ(vyro::protocol::Result_Code_NO_SUCH_PATH, result->result_code());
    EXPECT_EQ("nothing here", result->result_what());
    EXPECT_FALSE(result->is_success());
    EXPECT_NE("caller-id", result->uid());
    EXPECT_EQ(36u, result->uid().size());
}

TEST_F(future_result_test, a_request_whose_future_is_gone_completes_quietly)
{
    vyro::protocol::Message message;
    message.set_verb(vyro::protocol::Message_Verb_GET);
    message.set_path("/a");
    auto request = std::make_shared<request_impl>(message, completion_callback_t());
    {
        // The block drops the last owning pointer; has_future() turning false shows that the
        // request does not keep its future alive.
        auto future = std::make_shared<future_result_impl>();
        request->attach_to_future_result(future);
        EXPECT_TRUE(request->has_future());
    }
    EXPECT_FALSE(request->has_future());
    EXPECT_EQ(request::status::completed, request->complete_with_success());
}

}  // namespace
}  // namespace vyro::router
