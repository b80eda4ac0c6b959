/*
 * Checks how a lifecycler starts and stops endpoints and waits for those still under way.
 * Endpoints made by parked() defer their start request, which holds them in "starting" until
 * release_parked() completes it; in between a test can observe timeouts, pending lists and
 * callbacks. A start request may reach its handler on another thread, so tests wait for
 * parked_count() before they release, or there might be nothing to complete yet.
 */
#include "vyro/router/endpoint_lifecycler.hpp"

#include <gtest/gtest.h>

#include "request_impl.hpp"
#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::router {
namespace {

using std::chrono::milliseconds;
using testing::test_endpoint;
using vyro::testing::eventually;

class lifecycler_test : public testing::router_test {
protected:
    void SetUp() override
    {
        router_test::SetUp();
        start_router();
    }

    // An endpoint whose start request waits until the test completes it.
    std::shared_ptr<test_endpoint> parked(const std::string& name)
    {
        auto endpoint = std::make_shared<test_endpoint>(name);
        endpoint->start_work = [this](std::shared_ptr<request> request) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_parked.push_back(request);
            return request->complete_later();
        };
        return endpoint;
    }

    void release_parked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The requests are completed with m_mutex held, so a completion must not run start_work on
        // this thread: the mutex is not recursive.
        for (auto& request : m_parked)
            request->complete_with_success();
        m_parked.clear();
    }

    std::size_t parked_count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parked.size();
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<request>> m_parked;
};

TEST_F(lifecycler_test, waiting_with_nothing_pending_returns_at_once)
{
    testing::log_capture log;
    auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
    lifecycler->wait_for_endpoints();
    // A negative timeout must not become a long wait; with nothing pending the returned list is
    // empty.
    EXPECT_TRUE(lifecycler->wait_for_endpoints_with_timeout(milliseconds(-1)).empty());
    EXPECT_EQ(2u, log.count("done waiting..."));
    EXPECT_FALSE(log.contains("waiting for endpoints to finish up"));
}

TEST_F(lifecycler_test, timed_wait_returns_the_pending_endpoints_in_order)
{
    auto first = parked("first");
    auto second = parked("second");
    auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
    lifecycler->start_endpoint(first);
    lifecycler->start_endpoint(second);
    lifecycler->start_endpoint(first);  // already starting: not listed twice
    ASSERT_TRUE(eventually([&] { return parked_count() == 2; }));
    // The wait is bound to expire because both start requests are parked; it reports who is still
    // pending instead of failing.
    const auto pending = lifecycler->wait_for_endpoints_with_timeout(milliseconds(20));
    ASSERT_EQ(2u, pending.size());
    EXPECT_EQ(first, pending.front());
    EXPECT_EQ(second, pending.back());
    EXPECT_EQ("starting", first->state_name());

    release_parked();
    lifecycler->wait_for_endpoints();
    EXPECT_EQ("started", first->state_name());
    EXPECT_EQ("started", second->state_name());
}

TEST_F(lifecycler_test, a_late_completion_after_the_lifecycler_is_gone_still_starts_the_endpoint)
{
    auto late = parked("late");
    {
        auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
        lifecycler->start_endpoint(late);
        ASSERT_TRUE(eventually([&] { return parked_count() == 1; }));
        // The wait gives up after 1 ms and the lifecycler is then destroyed with the start still
        // open; the endpoint's own state change must not depend on it.
        EXPECT_EQ(1u, lifecycler->wait_for_endpoints_with_timeout(milliseconds(1)).size());
    }
    release_parked();
    ASSERT_TRUE(eventually([&] { return late->state_name() == "started"; }));
}

TEST_F(lifecycler_test, now_forms_act_only_where_their_trigger_applies)
{
    auto endpoint = std::make_shared<test_endpoint>("now");
    endpoint_lifecycler::stop_endpoint_now(endpoint);
    EXPECT_EQ("init", endpoint->state_name());
    endpoint_lifecycler::start_endpoint_now(endpoint);
    EXPECT_EQ("started", endpoint->state_name());
    endpoint_lifecycler::start_endpoint_now(endpoint);
    EXPECT_EQ("started", endpoint->state_name());
    endpoint_lifecycler::stop_endpoint_now(endpoint);
    EXPECT_EQ("stopped", endpoint->state_name());
    endpoint_lifecycler::stop_endpoint_now(endpoint);
    EXPECT_EQ("stopped", endpoint->state_name());
    // Of the three stop calls only the one made in "started" pushes a request; those in "init" and
    // "stopped" do nothing.
    EXPECT_EQ(1u, m_log.count("pushing request [SET stop:now]"));
    EXPECT_TRUE(m_log.contains("started now\n"));
}

TEST_F(lifecycler_test, wait_all_completes_the_request_from_its_callback)
{
    vyro::util::dp_initialize();
    auto endpoint = parked("behalf");
    testing::collector done;
    auto owner = request_impl::create_direct_request("/start-all", handler_t(), done.callback());
    auto lifecycler = endpoint_lifecycler::create_with_request(owner);
    lifecycler->start_endpoint(endpoint);
    // wait_all returns without blocking and the owner request stays open until the callback
    // completes it. With the endpoint parked the callback cannot have run yet, which is why done
    // is still empty.
    EXPECT_EQ(request::status::later_process_next, lifecycler->wait_all([owner] { owner->complete_with_success(); }));
    EXPECT_EQ(0u, done.size());
    ASSERT_TRUE(eventually([&] { return parked_count() == 1; }));
    release_parked();
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_TRUE(done.requests().front()->is_success());
    EXPECT_EQ("started", endpoint->state_name());
    // Let go before dp_shutdown, the reverse of the order in which the two were set up.
    lifecycler.reset();
    vyro::util::dp_shutdown();
}

}  // namespace
}  // namespace vyro::router
