/*
 * Runs the subscription registry against a live router rather than a mock. The fixture starts a
 * router singleton for each test, creates one message queue on it and builds the registry over
 * that queue. Tests subscribe handles with recording callbacks, send envelopes through the router
 * and compare the recorded deliveries. Counting the queue's registration tokens shows when a path
 * is registered with the router or withdrawn. Callbacks share the delivery list and the last
 * request with the test body, so both are guarded by one mutex.
 */
#include "vyro/api/subscriptions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/testing/eventually.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using vyro::router::request;

class subscriptions_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The singleton must exist before anything below, because router() dereferences it. The
        // queue comes from the running router and the registry from the queue, so this order
        // cannot change.
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"),
                                                                      testing::test_router_config());
        router().perform_startup();
        m_queue = router().create_message_queue("api_subscriptions_test");
        m_registry = std::make_shared<subscriptions>(m_queue);
    }
    void TearDown() override
    {
        // A router worker may still be leaving the registry's handler after
        // it completed the request: the registry goes before the router.
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_registry.use_count() == 1; }));
        // A use count of one means only the fixture still holds the registry. The singleton is
        // destroyed last because the shutdown call still goes through router().
        m_registry.reset();
        m_queue.reset();
        router().perform_shutdown();
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
    }

    vyro::router::router& router() { return *vyro::util::singleton<vyro::router::router>::instance(); }
    // Counts paths held with the router, not subscribers: two subscribers on one broadcast path
    // still give 1.
    int registrations() { return m_queue->all_registration_tokens().tokens_size(); }

    // A callback that records `name` for every request it receives.
    subscriptions::callback_t recorder(const std::string& name)
    {
        // The callback records the request but never completes it, which matters for verbs whose
        // subscriber has to answer. It captures the fixture by pointer, so it must not run after
        // the fixture is gone.
        return [this, name](std::shared_ptr<request> routed) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deliveries.push_back(name + " " + routed->path());
            m_last = routed;
        };
    }
    std::vector<std::string> deliveries()
    {
        // Returns a copy made under the lock, so a caller can compare it while a callback may
        // still be appending.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }
    std::shared_ptr<request> send(V verb, const std::string& path)
    {
        // Blocks until the router reports the request complete, so it suits only requests that
        // finish without the test's help. If the wait fails with nothing collected the result is
        // null, which is why callers check it before use.
        testing::collector done;
        router().send_message(vyro::router::make_envelope(verb, path, nullptr), done.callback());
        EXPECT_TRUE(done.wait_for_count(1));
        return done.requests().empty() ? nullptr : done.requests().front();
    }

    std::shared_ptr<vyro::router::message_queue> m_queue;
    std::shared_ptr<subscriptions> m_registry;
    // Two live owners stand for two connections. The integers are never read; the tests only need
    // distinct objects whose lifetime they control.
    std::shared_ptr<int> m_one = std::make_shared<int>(1);
    std::shared_ptr<int> m_two = std::make_shared<int>(2);
    std::mutex m_mutex;
    std::vector<std::string> m_deliveries;
    // Keeps the latest request alive so that a test can complete it itself; guarded by m_mutex.
    std::shared_ptr<request> m_last;
};

TEST_F(subscriptions_test, broadcast_path_is_registered_once_and_reaches_subscribers_in_order)
{
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_one, recorder("one")));
    EXPECT_EQ(1, registrations());
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_two, recorder("two")));
    EXPECT_EQ(1, registrations());

    auto done = send(V::Message_Verb_BROADCAST, "/a");
    ASSERT_TRUE(done);
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done->result_code());
    EXPECT_EQ((std::vector<std::string>{"one /a", "two /a"}), deliveries());
}

TEST_F(subscriptions_test, unsubscribe_removes_every_entry_of_the_connection_and_the_last_withdraws_the_path)
{
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_one, recorder("one")));
    // Subscribing the same connection twice is not merged: it makes two entries, so one broadcast
    // reaches it twice and three deliveries are recorded in all.
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_one, recorder("one")));
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_two, recorder("two")));
    send(V::Message_Verb_BROADCAST, "/a");
    EXPECT_EQ((std::vector<std::string>{"one /a", "one /a", "two /a"}), deliveries());

    EXPECT_FALSE(m_registry->unsubscribe(V::Message_Verb_UNSUBSCRIBE, "/never", m_one));
    // Both entries of m_one go in one call, yet the path stays registered because m_two still uses
    // it. Repeating the call finds nothing and returns false.
    EXPECT_TRUE(m_registry->unsubscribe(V::Message_Verb_UNSUBSCRIBE, "/a", m_one));
    EXPECT_EQ(1, registrations());
    EXPECT_FALSE(m_registry->unsubscribe(V::Message_Verb_UNSUBSCRIBE, "/a", m_one));
    EXPECT_TRUE(m_registry->unsubscribe(V::Message_Verb_UNSUBSCRIBE, "/a", m_two));
    EXPECT_EQ(0, registrations());
    // Nothing serves the path any more.
    auto done = send(V::Message_Verb_BROADCAST, "/a");
    ASSERT_TRUE(done);
    // Still the three deliveries of the first broadcast, so the second one reached no callback.
    EXPECT_EQ(3u, deliveries().size());
}

TEST_F(subscriptions_test, empty_path_unsubscribes_from_every_broadcast_path)
{
    for (const char* path : {"/a", "/b", "/c"})
        ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, path, m_one, recorder("one")));
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/b", m_two, recorder("two")));
    // One call takes m_one off all three paths. /a and /c lose their last subscriber and are
    // withdrawn, while /b stays for m_two, so three registrations become one.
    EXPECT_TRUE(m_registry->unsubscribe(V::Message_Verb_UNSUBSCRIBE, "", m_one));
    EXPECT_EQ(1, registrations());
    send(V::Message_Verb_BROADCAST, "/b");
    EXPECT_EQ((std::vector<std::string>{"two /b"}), deliveries());
}

TEST_F(subscriptions_test, verbs_without_table_are_refused_without_router_call)
{
    // The cast value checks that an arbitrary integer held in the enum type is refused like the
    // named verbs.
    for (auto verb : {V::Message_Verb_REMOVE, V::Message_Verb_OPTIONS, V::Message_Verb_INVALID, static_cast<V>(99)}) {
        SCOPED_TRACE(static_cast<int>(verb));
        EXPECT_FALSE(m_registry->subscribe(verb, "/a", m_one, recorder("one")));
        EXPECT_FALSE(m_registry->unsubscribe(verb, "/a", m_one));
    }
    EXPECT_FALSE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "", m_one, recorder("one")));
    EXPECT_EQ(0, registrations());
}

TEST_F(subscriptions_test, get_route_has_one_subscriber_and_leaves_its_request_pending)
{
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_GET, "/g", m_one, recorder("one")));
    // Unlike a broadcast path, a GET path takes a single subscriber, so a second connection is
    // refused while the first holds it.
    EXPECT_FALSE(m_registry->subscribe(V::Message_Verb_GET, "/g", m_two, recorder("two")));
    // A path that another endpoint serves keeps its handler.
    EXPECT_FALSE(m_registry->subscribe(V::Message_Verb_GET, "/routes", m_two, recorder("two")));

    testing::collector done;
    // The send helper would wait in vain here, since the recorder leaves the request open. The
    // test sends directly and keeps the collector in scope until it has completed the request.
    router().send_message(vyro::router::make_envelope(V::Message_Verb_GET, "/g", nullptr), done.callback());
    ASSERT_TRUE(vyro::testing::eventually([&] { return deliveries().size() == 1; }));
    EXPECT_EQ("one /g", deliveries().front());
    std::shared_ptr<request> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending = m_last;
    }
    EXPECT_FALSE(pending->has_been_completed());
    // Completing from the test thread is what finally fires the collector's callback.
    pending->complete_with_success();
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, done.requests().front()->result_code());

    auto routes = send(V::Message_Verb_GET, "/routes");
    EXPECT_EQ(vyro::protocol::Result_Code_SUCCESS, routes->result_code());
}

TEST_F(subscriptions_test, closing_a_connection_removes_all_its_subscriptions)
{
    for (const char* path : {"/a", "/b", "/c"})
        ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, path, m_one, recorder("one")));
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_two, recorder("two")));
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_GET, "/g", m_one, recorder("one")));
    // /a, /b, /c and /g make four; m_two on /a shares the existing registration.
    EXPECT_EQ(4, registrations());
    // The result counts removed entries across verbs: three broadcast subscriptions and one GET.
    // Only /a remains, held by m_two.
    EXPECT_EQ(4u, m_registry->unsubscribe(m_one));
    EXPECT_EQ(1, registrations());
    EXPECT_EQ(0u, m_registry->unsubscribe(m_one));
}

TEST_F(subscriptions_test, expired_handle_removes_only_subscribers_that_expired_too)
{
    auto gone = std::make_shared<int>(3);
    std::weak_ptr<void> gone_handle = gone;
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", gone_handle, recorder("gone")));
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_one, recorder("one")));
    // Drops the only strong owner, so the handle given to the registry is now expired while its
    // entry is still there.
    gone.reset();
    auto other_gone = std::make_shared<int>(4);
    std::weak_ptr<void> other_handle = other_gone;
    other_gone.reset();
    // This handle never subscribed, but it has expired too, so it matches the expired entry and
    // removes it. The live m_one is left alone.
    EXPECT_EQ(1u, m_registry->unsubscribe(other_handle));
    send(V::Message_Verb_BROADCAST, "/a");
    EXPECT_EQ((std::vector<std::string>{"one /a"}), deliveries());
}

TEST_F(subscriptions_test, payload_type_names_a_template_only_when_the_program_knows_it)
{
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SET, "/known", "vyro.protocol.api.remote_router_connection",
                                      m_one, recorder("one")));
    // An unknown type name does not make the subscription fail; the path is merely registered
    // without a template.
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SET, "/unknown", "no.such.Type", m_one, recorder("one")));
    // The unique_ptr takes ownership of the message returned by the lookup.
    std::unique_ptr<google::protobuf::Message> known(router().find_payload_template(V::Message_Verb_SET, "/known"));
    std::unique_ptr<google::protobuf::Message> unknown(router().find_payload_template(V::Message_Verb_SET, "/unknown"));
    ASSERT_TRUE(known);
    EXPECT_EQ("vyro.protocol.api.remote_router_connection", known->GetDescriptor()->full_name());
    EXPECT_FALSE(unknown);
}

TEST_F(subscriptions_test, a_throwing_subscriber_does_not_starve_the_others)
{
    // The throwing subscriber is registered first, so a delivery to m_two proves that the loop
    // went on after the exception.
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_one, [](std::shared_ptr<request>) {
        throw std::runtime_error("connection is gone");
    }));
    ASSERT_TRUE(m_registry->subscribe(V::Message_Verb_SUBSCRIBE, "/a", m_two, recorder("two")));
    auto done = send(V::Message_Verb_BROADCAST, "/a");
    ASSERT_TRUE(done);
    // The sender still learns of the failure, although the other subscriber was served.
    EXPECT_EQ(vyro::protocol::Result_Code_EXCEPTION, done->result_code());
    EXPECT_EQ("", done->result_what());
    EXPECT_EQ((std::vector<std::string>{"two /a"}), deliveries());
}

}  // namespace
}  // namespace vyro::api
