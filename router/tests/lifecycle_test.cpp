/*
 * Drives a router through start, traffic and shutdown, and checks what callers see at each stage:
 * state names, the order in which endpoints start and stop, the answer of "/routes" and the fate
 * of open requests. Tests built on router_test start the router themselves, since messages sent
 * earlier are held. Those router_facade tests that need a router create and destroy the singleton
 * by hand, because they vary its name, its configuration or the moment it goes. Callbacks run on
 * other threads, so results are awaited through a collector, a future or eventually(), except
 * where destruction itself has to deliver them.
 */
#include "router_impl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "router_test_support.hpp"
#include "vyro/router/callback_queue.hpp"
#include "vyro/kit/system_info.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::router {
namespace {

using testing::collector;
using R = vyro::protocol::Result_Code;
using V = vyro::protocol::Message_Verb;

class lifecycle_test : public testing::router_test {};

TEST_F(lifecycle_test, state_names_follow_startup_shutdown_and_reset)
{
    EXPECT_EQ("idle", the_router().get_state());
    the_router().perform_shutdown();  // never started: stays idle, messages still held
    EXPECT_EQ("idle", the_router().get_state());
    the_router().perform_startup();
    EXPECT_EQ("active", the_router().get_state());
    // Reset works from active without a shutdown first and leads back to idle, from where the
    // router can start again.
    the_router().perform_reset();
    EXPECT_EQ("idle", the_router().get_state());
    the_router().perform_startup();
    the_router().perform_shutdown();
    EXPECT_EQ("down", the_router().get_state());
    the_router().perform_reset();
    EXPECT_EQ("idle", the_router().get_state());
    EXPECT_FALSE(the_router().is_connected());
}

TEST_F(lifecycle_test, endpoints_start_in_registration_order_and_stop_in_reverse)
{
    add_endpoint("alpha", nullptr);
    add_endpoint("beta", nullptr);
    the_router().perform_startup();
    the_router().perform_shutdown();

    std::vector<std::string> started;
    // The search also finds lines that hold the text further in, such as " starting new processing
    // job for ...", so those that do not begin with it are filtered out.
    for (const auto& line : m_log.lines_with("starting "))
        if (line.rfind("starting ", 0) == 0)
            started.push_back(line);
    // The router's own endpoint comes last at start and first at stop, so the registered ones are
    // up before it and outlive it.
    EXPECT_EQ((std::vector<std::string>{"starting alpha\n", "starting beta\n", "starting router\n"}), started);
    EXPECT_EQ((std::vector<std::string>{"stopping router\n", "stopping beta\n", "stopping alpha\n"}),
              m_log.lines_with("stopping "));
    EXPECT_EQ((std::vector<std::string>{"calling register_routes() for alpha\n", "calling register_routes() for beta\n",
                                        "calling register_routes() for router\n"}),
              m_log.lines_with("calling register_routes()"));
}

TEST_F(lifecycle_test, routes_endpoint_lists_itself)
{
    the_router().perform_startup();
    auto future = post_get("/routes");
    ASSERT_TRUE(future->wait_for(testing::generous));
    vyro::protocol::Routes routes;
    ASSERT_TRUE(future->result()->unpack_payload(&routes));
    // With no other endpoint added, the table holds the router's own route alone.
    ASSERT_EQ(1, routes.route_size());
    EXPECT_EQ(V::Message_Verb_GET, routes.route(0).verb());
    EXPECT_EQ("/routes", routes.route(0).path());
    EXPECT_EQ("vyro.protocol.Routes", routes.route(0).payload());
    EXPECT_EQ("router", routes.route(0).endpoint());

    collector done;
    // A SET on this GET route is answered with INVALID_ARG rather than as an unknown path.
    send_set("/routes", done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_EQ(R::Result_Code_INVALID_ARG, done.requests().front()->result_code());
}

// A routing table longer than the answer's bound: what is listed must say it
// is not the whole table, and how much of it is missing.
class routes_bound_test : public testing::router_test, public ::testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override
    {
        m_config.routes_answer_bytes = GetParam();
        testing::router_test::SetUp();
    }
};

TEST_P(routes_bound_test, a_capped_list_says_how_many_routes_it_left_out)
{
    constexpr int filler_routes = 200;
    add_endpoint("filler", [](testing::test_endpoint& endpoint) {
        for (int i = 0; i < filler_routes; ++i)
            endpoint.register_get_handler("/filler/" + std::to_string(1000 + i), testing::succeed());
    });
    the_router().perform_startup();
    const int table = filler_routes + 1;  // and "/routes" itself

    auto future = post_get("/routes");
    ASSERT_TRUE(future->wait_for(testing::generous));
    ASSERT_TRUE(future->result()->is_success());
    vyro::protocol::Routes routes;
    ASSERT_TRUE(future->result()->unpack_payload(&routes));
    const std::string what = future->result()->result_what();
    const bool whole = GetParam() >= 1024u * 1024u;
    // Holds in both directions: the largest bound must list all 201 routes and a smaller one must
    // not.
    ASSERT_EQ(whole, routes.route_size() == table) << routes.route_size() << " routes listed";
    if (whole) {
        EXPECT_EQ("", what);
        return;
    }
    EXPECT_LE(routes.ByteSizeLong(), GetParam());
    // With a bound of 0 no route fits, so 201 - 0 = 201 are missing and the text has to hold " 201
    // left out" and "0 bytes".
    const int left_out = table - routes.route_size();
    EXPECT_EQ(0u, what.rfind("partial: ", 0)) << what;
    // The leading space keeps a count from matching the tail of a longer one, such as 1 in "101
    // left out".
    EXPECT_NE(std::string::npos, what.find(" " + std::to_string(left_out) + " left out")) << what;
    EXPECT_NE(std::string::npos, what.find(std::to_string(GetParam()) + " bytes")) << what;
    // What is listed is still in order and belongs to the table.
    for (int i = 0; i < routes.route_size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(V::Message_Verb_GET, routes.route(i).verb());
        EXPECT_TRUE(routes.route(i).path() == "/routes" || routes.route(i).path().rfind("/filler/", 0) == 0);
        if (i > 0) {
            // Strictly less also rules out a route listed twice.
            EXPECT_LT(routes.route(i - 1).path(), routes.route(i).path());
        }
    }
}

// Nothing fits; about half fits; everything fits.
INSTANTIATE_TEST_SUITE_P(bounds, routes_bound_test, ::testing::Values(0u, 4096u, 1024u * 1024u));

// The senders race with perform_startup, so some messages may be held before the start and others
// routed directly; both kinds must be served once. Ids such as "t3-17" are unique across threads,
// which lets the map of uids expose a lost or repeated callback: 8 * 150 = 1200 entries, each
// counted once.
TEST_F(lifecycle_test, eight_threads_sending_across_start_up_get_every_callback_once)
{
    std::atomic<int> served{0};
    add_endpoint("counter", [&](testing::test_endpoint& endpoint) {
        endpoint.register_get_handler("/count", [&](std::shared_ptr<request> request) {
            served.fetch_add(1);
            return request->complete_with_success();
        });
    });
    constexpr int threads = 8;
    constexpr int per_thread = 150;
    std::mutex seen_mutex;
    std::map<std::string, int> seen;
    std::atomic<int> callbacks{0};
    std::atomic<int> failures{0};
    auto callback = [&](std::shared_ptr<request> request) {
        if (!request->is_success())
            failures.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            ++seen[request->uid()];
        }
        // Raised after the map is updated, so once the test sees 1200 here the entries behind that
        // count are in seen.
        callbacks.fetch_add(1);
    };
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            // Spinning on go holds the threads back until all have been created, so that their
            // sending overlaps the start-up.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < per_thread; ++i) {
                auto message = make_envelope(V::Message_Verb_GET, "/count", nullptr);
                message.set_msg_id("t" + std::to_string(t) + "-" + std::to_string(i));
                vyro::util::singleton<router>::instance()->send_message(message, callback);
            }
        });
    go.store(true);
    the_router().perform_startup();
    for (auto& sender : senders)
        sender.join();

    ASSERT_TRUE(vyro::testing::eventually([&] { return callbacks.load() >= threads * per_thread; }));
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(threads * per_thread, served.load());
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_EQ(static_cast<std::size_t>(threads * per_thread), seen.size());
    for (const auto& [uid, count] : seen)
        EXPECT_EQ(1, count) << uid;
}

class bounded_shutdown_test : public testing::router_test {
protected:
    // The bounds are set in the constructor because the configuration has to be complete before
    // SetUp runs.
    bounded_shutdown_test()
    {
        m_config.endpoint_stop_timeout = stop_bound;
        m_config.queue_idle_timeout = stop_bound;
    }
    // Far longer than a polite endpoint takes to stop on a loaded machine.
    static constexpr std::chrono::milliseconds stop_bound{1500};
};

TEST_F(bounded_shutdown_test, an_endpoint_that_never_stops_is_cancelled_after_the_bound)
{
    std::shared_ptr<request> parked;
    auto stubborn = add_endpoint("stubborn", [&](testing::test_endpoint& endpoint) {
        endpoint.register_get_handler("/parked", [&](std::shared_ptr<request> request) {
            parked = request;
            // Leaves the request pending without blocking the queue, so the endpoint's stop
            // request can still be processed behind it.
            return request->complete_later_process_next();
        });
    });
    // The stop request is deferred and nobody completes it, which keeps the endpoint from reaching
    // its stopped state by itself.
    stubborn->stop_work = [](std::shared_ptr<request> request) { return request->complete_later(); };
    add_endpoint("polite", nullptr);
    the_router().perform_startup();
    collector parked_done;
    send_get("/parked", parked_done.callback());
    // Shutdown must find the request pending; sooner, its handler might not have run yet.
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return stubborn->message_queue()->get_pending_requests().size() == 1; }));

    const auto began = std::chrono::steady_clock::now();
    the_router().perform_shutdown();
    const auto took = std::chrono::steady_clock::now() - began;
    // The stubborn endpoint was waited for until the bound, then cancelled:
    // the shutdown ends (it would wait for ever otherwise), however loaded
    // the machine.
    EXPECT_GE(took, stop_bound);
    // A generous ceiling that tells a shutdown that ended from one that hangs, not a measure of
    // speed.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(m_log.contains("WARNING: stubborn did not transition to STOPPED in due time!"));
    EXPECT_FALSE(m_log.contains("WARNING: polite did not transition"));
    ASSERT_TRUE(parked_done.wait_for_count(1));
    EXPECT_EQ(R::Result_Code_CANCELLED, parked_done.requests().front()->result_code());
    ASSERT_TRUE(vyro::testing::eventually([&] { return stubborn->state_name() == "stopped"; }));
    EXPECT_EQ("down", the_router().get_state());
}

TEST(router_facade, origin_is_the_name_or_a_random_uuid)
{
    std::string origins[2];
    // An empty name makes the router draw an origin of its own. Each router is destroyed before
    // the next is created, so the two values come from separate draws.
    for (auto& origin : origins) {
        vyro::util::singleton<router>::create_singleton(std::string());
        origin = vyro::util::singleton<router>::instance()->origin();
        vyro::util::singleton<router>::destroy_singleton();
        EXPECT_EQ(36u, origin.size());
    }
    EXPECT_NE(origins[0], origins[1]);
    vyro::util::singleton<router>::create_singleton(std::string("named"));
    EXPECT_EQ("named", vyro::util::singleton<router>::instance()->origin());
    vyro::util::singleton<router>::destroy_singleton();
}

TEST(router_facade, worker_count_comes_from_the_config_or_the_processors)
{
    struct row {
        int configured;
        unsigned cpus;
        unsigned expected;
    };
    // A configured count above zero is taken as it is, even 3 on 1 processor. Zero or less falls
    // back to the processor count with a floor of 8: 4 processors give 8, 12 give 12.
    const row rows[] = {{0, 4, 8}, {-5, 4, 8}, {0, 12, 12}, {3, 12, 3}, {3, 1, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.configured) + " on " + std::to_string(r.cpus));
        // The override must be in place before the router is created, and it lasts until the end
        // of the iteration.
        vyro::kit::system_info::scoped_cpu_count cpus(r.cpus);
        config configuration;
        configuration.worker_count = r.configured;
        vyro::util::singleton<router>::create_singleton(std::string("workers"), configuration);
        EXPECT_EQ(r.expected, vyro::util::singleton<router>::instance()->impl().worker_count());
        EXPECT_EQ(r.expected, callback_queue()->worker_count());
        vyro::util::singleton<router>::destroy_singleton();
    }
}

TEST(router_facade, envelopes_carry_only_verb_path_and_payload)
{
    auto bare = make_envelope(V::Message_Verb_GET, "/a", nullptr);
    EXPECT_EQ(V::Message_Verb_GET, bare.verb());
    EXPECT_EQ("/a", bare.path());
    EXPECT_FALSE(bare.has_payload());
    EXPECT_FALSE(bare.has_result());
    EXPECT_TRUE(bare.msg_id().empty());
    EXPECT_TRUE(bare.origin().empty());

    vyro::protocol::Routes routes;
    routes.add_route()->set_path("/p");
    auto packed = make_envelope(V::Message_Verb_SET, "/b", &routes);
    // Packing into an Any puts the full message name behind this prefix, which is how the receiver
    // tells the payload's type.
    EXPECT_EQ("type.googleapis.com/vyro.protocol.Routes", packed.payload().type_url());
}

TEST(router_facade, held_messages_of_a_router_destroyed_before_start_up_are_cancelled)
{
    vyro::util::singleton<router>::create_singleton(std::string("never-started"));
    collector done;
    send_get("/anything", done.callback());
    EXPECT_EQ(0u, done.size());
    vyro::util::singleton<router>::destroy_singleton();
    // No waiting here: the callback has to have run by the time destroy_singleton returns.
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(R::Result_Code_CANCELLED, done.requests().front()->result_code());
}

TEST(router_facade, requests_left_on_queues_when_the_router_goes_are_cancelled)
{
    vyro::util::singleton<router>::create_singleton(std::string("abandoned"));
    auto endpoint = std::make_shared<testing::test_endpoint>("abandoned");
    endpoint->register_get_handler("/stuck",
                                   [](std::shared_ptr<request> request) { return request->complete_later(); });
    vyro::util::singleton<router>::instance()->perform_startup();
    collector done;
    send_get("/stuck", done.callback());
    send_get("/stuck", done.callback());
    // The first request blocks the queue with its deferred handler and the second waits behind it,
    // so destruction has to cancel one of each kind.
    ASSERT_TRUE(vyro::testing::eventually([&] { return endpoint->message_queue()->get_request_queue().size() == 1; }));
    // No shutdown: destruction alone must not leave the two requests open.
    vyro::util::singleton<router>::destroy_singleton();
    ASSERT_EQ(2u, done.size());
    for (const auto& cancelled : done.requests())
        EXPECT_EQ(R::Result_Code_CANCELLED, cancelled->result_code());
}

}  // namespace
}  // namespace vyro::router
