/*
 * Exercises endpoints against a running router: their state machine, the registration of handlers,
 * dispatch through the queue, synchronous calls, lifecycle hooks and the ownership of message
 * queues. The fixture starts the router before each test body, so a handler registered there can
 * be reached by a message at once. Work that passes through a queue is awaited with a collector or
 * by polling, while synchronous calls and direct dispatcher calls are checked as soon as they
 * return.
 */
#include "vyro/router/endpoint_base.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "request_impl.hpp"
#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/router/endpoint_lifecycler.hpp"

namespace vyro::router {
namespace {

using testing::collector;
using testing::test_endpoint;
using V = vyro::protocol::Message_Verb;

class endpoint_test : public testing::router_test {
protected:
    void SetUp() override
    {
        router_test::SetUp();
        start_router();
    }

    // The endpoint is not handed to the router as a whole, so the test drives its start and stop
    // itself and decides its lifetime by holding the pointer.
    std::shared_ptr<test_endpoint> make(const std::string& name) { return std::make_shared<test_endpoint>(name); }
};

TEST_F(endpoint_test, state_machine_accepts_only_its_transitions)
{
    auto endpoint = make("states");
    struct step {
        const char* trigger;
        bool accepted;
        const char* state;
    };
    // The rows build on each other: each trigger meets the state the previous row left. A refused
    // trigger returns false and changes nothing, so "stop" in "init" leaves "init". The last row
    // shows that a stopped endpoint can be started again.
    const step steps[] = {
        {"stop", false, "init"},      {"started", false, "init"},  {"start", true, "starting"},
        {"start", false, "starting"}, {"stop", false, "starting"}, {"started", true, "started"},
        {"start", false, "started"},  {"stop", true, "stopping"},  {"start", false, "stopping"},
        {"stopped", true, "stopped"}, {"stop", false, "stopped"},  {"start", true, "starting"},
    };
    for (const auto& row : steps) {
        SCOPED_TRACE(std::string(row.trigger) + " -> " + row.state);
        const std::string trigger = row.trigger;
        // Any trigger text other than the three compared here calls stopped(), so a misspelt row
        // would not be noticed as such.
        const bool accepted = trigger == "start"     ? endpoint->start()
                              : trigger == "stop"    ? endpoint->stop()
                              : trigger == "started" ? endpoint->started()
                                                     : endpoint->stopped();
        EXPECT_EQ(row.accepted, accepted);
        EXPECT_EQ(row.state, endpoint->state_name());
    }
}

TEST_F(endpoint_test, start_and_stop_finish_when_their_request_completes_whatever_its_result)
{
    auto endpoint = make("fails-to-start");
    // The start request fails on purpose. The endpoint must still reach "started", because the
    // completion of the request moves the state on and its result is only logged.
    endpoint->start_work = [](std::shared_ptr<request> request) {
        return request->complete_with_error(vyro::protocol::Result_Code_FAULTED, "no");
    };
    endpoint->start_endpoint();
    ASSERT_TRUE(vyro::testing::eventually([&] { return endpoint->state_name() == "started"; }));
    EXPECT_TRUE(m_log.contains("Request ([SET start:fails-to-start]) failed"));

    endpoint->start_endpoint();  // already started: no request
    // The count is still the one from the first start, since the second call found the endpoint
    // started.
    EXPECT_EQ(1u, m_log.count("pushing request [SET start:fails-to-start]"));

    endpoint->stop_endpoint();
    ASSERT_TRUE(vyro::testing::eventually([&] { return endpoint->state_name() == "stopped"; }));
}

TEST_F(endpoint_test, multi_verb_registration_keeps_what_the_router_accepts)
{
    auto owner = make("owner");
    // Takes GET /shared first, so that the router refuses this verb to the second endpoint. The
    // owner has to stay alive, as its route must still be there when the other one registers.
    owner->register_get_handler("/shared", testing::succeed());
    auto endpoint = make("multi");
    endpoint->register_handler("/shared", testing::succeed());
    EXPECT_FALSE(endpoint->find_handler_pair(V::Message_Verb_GET, "/shared").handler);
    EXPECT_TRUE(endpoint->find_handler_pair(V::Message_Verb_SET, "/shared").handler);
    EXPECT_TRUE(endpoint->find_handler_pair(V::Message_Verb_REMOVE, "/shared").handler);
    // One token each for SET and REMOVE: the refused GET leaves neither a handler nor a token, and
    // does not undo the other verbs.
    EXPECT_EQ(2, endpoint->all_registration_tokens().tokens_size());

    endpoint->register_broadcast("/shared/event", std::make_shared<vyro::protocol::Routes>());
    EXPECT_EQ(invalid_registration_token,
              endpoint->find_handler_pair(V::Message_Verb_BROADCAST, "/shared/event").token);
    // A size of zero means that no field is set, not even a result, so the caller gets an empty
    // message and no error code.
    EXPECT_EQ(0u, endpoint->synchronous_request(V::Message_Verb_BROADCAST, "/shared/event", vyro::protocol::Message())
                      .ByteSizeLong());
}

TEST_F(endpoint_test, a_second_remove_replaces_the_pair_but_both_routes_stay_until_unregister_routes)
{
    auto endpoint = make("removes");
    endpoint->register_remove_handler("/r", testing::succeed());
    const auto first = endpoint->find_handler_pair(V::Message_Verb_REMOVE, "/r").token;
    // Pairs are found by verb and path, so this one hides the first, while the first route keeps
    // its token. The tokens go from {first, second} to {first} when the handler is unregistered,
    // and to none with unregister_routes().
    endpoint->register_remove_handler("/r", testing::succeed());
    const auto second = endpoint->find_handler_pair(V::Message_Verb_REMOVE, "/r").token;
    EXPECT_NE(first, second);
    endpoint->unregister_handler(V::Message_Verb_REMOVE, "/r");
    const auto left = endpoint->all_registration_tokens();
    ASSERT_EQ(1, left.tokens_size());
    EXPECT_EQ(first, left.tokens(0));
    endpoint->unregister_routes();
    EXPECT_EQ(0, endpoint->all_registration_tokens().tokens_size());
}

TEST_F(endpoint_test, dispatcher_answers_unreachable_without_a_pair_or_an_endpoint)
{
    auto endpoint = make("dispatched");
    std::shared_ptr<request> seen;
    endpoint->add_handler_for(V::Message_Verb_GET, "/d", [&](std::shared_ptr<request> request) {
        seen = request;
        return request->complete_with_success();
    });
    collector done;
    send_get("/d", done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_TRUE(done.requests().front()->is_success());

    // What the queue runs for the route is the endpoint's dispatcher.
    const handler_t dispatcher = seen->endpoint_handler();
    // Each probe is a new request, so its result code can come from one dispatcher call alone.
    // Calling the dispatcher directly also bypasses the router, which might otherwise refuse the
    // path first.
    auto probe = [&] {
        return request_impl::create_request(make_envelope(V::Message_Verb_GET, "/d", nullptr), dispatcher, {});
    };
    endpoint->unregister_handler(V::Message_Verb_GET, "/d");
    auto without_pair = probe();
    dispatcher(without_pair);
    EXPECT_EQ(vyro::protocol::Result_Code_UNREACHABLE, without_pair->result_code());

    // The dispatcher now outlives its endpoint, so it has to notice the loss itself and must not
    // touch the destroyed object.
    endpoint.reset();
    auto without_endpoint = probe();
    dispatcher(without_endpoint);
    EXPECT_EQ(vyro::protocol::Result_Code_UNREACHABLE, without_endpoint->result_code());
    EXPECT_EQ("", without_endpoint->result_what());
}

TEST_F(endpoint_test, synchronous_requests_run_in_the_callers_thread)
{
    auto endpoint = make("sync");
    // Needs no lock, because the handler runs in the thread that reads it afterwards.
    std::thread::id handler_thread;
    endpoint->register_get_handler("/sync", [&](std::shared_ptr<request> request) {
        handler_thread = std::this_thread::get_id();
        vyro::protocol::Routes answer;
        answer.add_route()->set_path(request->path());
        return request->complete_with_payload(answer);
    });
    // A synchronous caller needs its answer when the handler returns, so putting off completion
    // yields FAULTED.
    endpoint->register_set_handler("/sync", [](std::shared_ptr<request> request) { return request->complete_later(); });

    const auto answer = endpoint->synchronous_get("/sync", vyro::protocol::Message());
    EXPECT_EQ(std::this_thread::get_id(), handler_thread);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, answer.result().code());
    vyro::protocol::Routes routes;
    ASSERT_TRUE(answer.payload().UnpackTo(&routes));

    const auto deferred = endpoint->synchronous_set("/sync", vyro::protocol::Message());
    EXPECT_EQ(vyro::protocol::Result_Code_FAULTED, deferred.result().code());
    // An unknown path gives an entirely empty message, unlike the deferred case, which carries a
    // result code.
    EXPECT_EQ(0u, endpoint->synchronous_get("/unknown", vyro::protocol::Message()).ByteSizeLong());
}

TEST_F(endpoint_test, synchronous_events_reach_listeners_in_subscription_order)
{
    auto endpoint = make("events");
    std::vector<std::string> heard;
    endpoint->subscribe_synchronous_event("/e", [&](const vyro::protocol::Message& message) {
        heard.push_back("first " + message.msg_id());
        // Subscribes while the event is being delivered. The new listener must not hear the event
        // in progress, so "late" is missing from the expected list, and adding it must not disturb
        // the delivery to the second listener.
        endpoint->subscribe_synchronous_event("/e", [&](const vyro::protocol::Message&) { heard.push_back("late"); });
    });
    endpoint->subscribe_synchronous_event(
        "/e", [&](const vyro::protocol::Message& message) { heard.push_back("second " + message.msg_id()); });
    vyro::protocol::Message event;
    event.set_path("/e");
    event.set_msg_id("1");
    endpoint->notify_synchronous_event(event);
    EXPECT_EQ((std::vector<std::string>{"first 1", "second 1"}), heard);

    vyro::protocol::Message other;
    other.set_path("/quiet");
    endpoint->notify_synchronous_event(other);
    EXPECT_TRUE(m_log.contains("no subscribers for event /quiet"));

    // Drops the synchronous subscriptions as well as the routes, including the one added during
    // delivery.
    endpoint->unregister_routes();
    heard.clear();
    endpoint->notify_synchronous_event(event);
    EXPECT_TRUE(heard.empty());
}

// Records its hooks (and those of its subpoints) in one list.
struct hook_log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
};

class hooked_endpoint : public test_endpoint {
public:
    hooked_endpoint(std::shared_ptr<hook_log> log) : test_endpoint("hooked"), m_log(std::move(log)) {}
    void on_will_start() override { m_log->add("own will_start"); }
    void on_did_start() override { m_log->add("own did_start"); }
    void on_will_stop() override { m_log->add("own will_stop"); }
    void on_did_stop() override { m_log->add("own did_stop"); }
    std::shared_ptr<hook_log> m_log;
};

class hooked_subpoint : public subpoint_base {
public:
    explicit hooked_subpoint(std::shared_ptr<hook_log> log) : m_log(std::move(log)) {}
    void on_will_start() override { m_log->add("sub will_start"); }
    void on_did_start() override { m_log->add("sub did_start"); }
    void on_will_stop() override { m_log->add("sub will_stop"); }
    void on_did_stop() override { m_log->add("sub did_stop"); }
    std::shared_ptr<hook_log> m_log;
};

TEST_F(endpoint_test, subpoints_start_before_their_endpoint_and_follow_it_otherwise)
{
    auto log = std::make_shared<hook_log>();
    auto endpoint = std::make_shared<hooked_endpoint>(log);
    auto subpoint = std::make_shared<hooked_subpoint>(log);
    endpoint->add_subpoint(subpoint);
    // The subpoint points back to its endpoint as soon as it is added, before any start.
    EXPECT_EQ(endpoint.get(), subpoint->m_endpoint);
    // Neither call is followed by a wait, so all hooks must have run by the time it returns.
    endpoint_lifecycler::start_endpoint_now(endpoint);
    endpoint_lifecycler::stop_endpoint_now(endpoint);
    std::lock_guard<std::mutex> lock(log->mutex);
    // The subpoint goes first in will_start alone; in the other three hooks the endpoint precedes
    // it.
    EXPECT_EQ((std::vector<std::string>{"sub will_start", "own will_start", "own did_start", "sub did_start",
                                        "own will_stop", "sub will_stop", "own did_stop", "sub did_stop"}),
              log->entries);
}

TEST_F(endpoint_test, destroys_only_the_queue_it_made)
{
    auto given = the_router().create_message_queue("given");
    {
        auto endpoint = std::make_shared<test_endpoint>("with-given", given);
        endpoint->register_get_handler("/given", testing::succeed());
    }
    // The endpoint is gone, but the queue it was given keeps the route: its owner decides when
    // that ends.
    EXPECT_EQ(1, given->all_registration_tokens().tokens_size());

    std::shared_ptr<message_queue> made;
    {
        auto endpoint = make("with-own");
        endpoint->register_get_handler("/own", testing::succeed());
        // Holding the queue beyond the endpoint's life lets the test see that it was emptied, not
        // merely released.
        made = endpoint->message_queue();
    }
    EXPECT_EQ(0, made->all_registration_tokens().tokens_size());
    collector done;
    // The router must have forgotten the route too, or the message would go to a queue without an
    // endpoint.
    send_get("/own", done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_EQ(vyro::protocol::Result_Code_NO_SUCH_PATH, done.requests().front()->result_code());
}

}  // namespace
}  // namespace vyro::router
