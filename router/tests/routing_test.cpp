/*
 * Exercises the router's route table through registration, lookup of payload templates, the route
 * dump and unregistration. The token from register_handler links these steps: a call that adds no
 * route answers invalid_registration_token, while a valid token later removes its route along with
 * the template. Every test works on the router that router_test sets up and on a queue made for
 * it. The router is not started and no request is sent, so the handlers serve only as values to
 * register.
 */
#include "router_impl.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "router_test_support.hpp"
#include "vyro/protocol/settings.pb.h"

namespace vyro::router {
namespace {

using testing::collector;
using V = vyro::protocol::Message_Verb;

// Reaches past the public router to router_impl, whose register_handler takes the queue as an
// argument and so lets a test pass none.
class routing_test : public testing::router_test {
protected:
    router_impl& core() { return the_router().impl(); }
    // dump_routes gives the queue's name as the endpoint of the routes it serves, so a test of the
    // dump picks its own name.
    std::shared_ptr<message_queue> queue(const std::string& name = "routes-q")
    {
        return the_router().create_message_queue(name);
    }
    // Two different message types, so that the full name of a payload tells which registration
    // supplied its template.
    static payload_template_t routes_template() { return std::make_shared<vyro::protocol::Routes>(); }
    static payload_template_t tokens_template() { return std::make_shared<vyro::protocol::RegistrationTokens>(); }
};

TEST_F(routing_test, tokens_count_up_and_refusals_consume_none)
{
    auto q = queue();
    // Takes GET on "/t", which the "second GET" row below runs into, and gives the base for the
    // token arithmetic at the end.
    const auto first = core().register_handler(q, V::Message_Verb_GET, "/t", testing::succeed(), nullptr);
    ASSERT_NE(invalid_registration_token, first);
    struct refusal {
        const char* name;
        std::shared_ptr<message_queue> queue;
        V verb;
        const char* path;
        handler_t handler;
    };
    // Each row spoils one thing. "second GET" is well formed in itself and fails only because "/t"
    // already has a GET route.
    const refusal refusals[] = {
        {"no queue", nullptr, V::Message_Verb_GET, "/r", testing::succeed()},
        {"INVALID verb", q, V::Message_Verb_INVALID, "/r", testing::succeed()},
        {"empty path", q, V::Message_Verb_GET, "", testing::succeed()},
        {"second GET", q, V::Message_Verb_GET, "/t", testing::succeed()},
        {"no handler", q, V::Message_Verb_SET, "/r", handler_t()},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(invalid_registration_token,
                  core().register_handler(row.queue, row.verb, row.path, row.handler, nullptr));
    }
    // The five refusals must not use up numbers: if first were 7, this token has to be 8 and not
    // 13. SET on "/t" is free, since GET and SET of one path are separate routes.
    EXPECT_EQ(first + 1, core().register_handler(q, V::Message_Verb_SET, "/t", testing::succeed(), nullptr));
}

TEST_F(routing_test, one_get_and_one_set_per_path_but_any_number_of_others)
{
    auto q = queue();
    for (const auto verb : {V::Message_Verb_GET, V::Message_Verb_SET}) {
        SCOPED_TRACE(vyro::protocol::Message_Verb_Name(verb));
        EXPECT_NE(invalid_registration_token,
                  core().register_handler(q, verb, "/one", testing::succeed(), routes_template()));
        // Brings another template than the accepted call, so that a replacement would show in the
        // type name checked below.
        EXPECT_EQ(invalid_registration_token,
                  core().register_handler(q, verb, "/one", testing::succeed(), tokens_template()));
        // The first route and its template stay.
        std::unique_ptr<google::protobuf::Message> made(core().find_payload_template(verb, "/one"));
        ASSERT_TRUE(made);
        EXPECT_EQ("vyro.protocol.Routes", made->GetDescriptor()->full_name());
    }
    // With these verbs several handlers may share a path. Their tokens must differ, or one of them
    // could not be unregistered without the other.
    for (const auto verb : {V::Message_Verb_BROADCAST, V::Message_Verb_REMOVE, V::Message_Verb_OPTIONS}) {
        SCOPED_TRACE(vyro::protocol::Message_Verb_Name(verb));
        const auto a = core().register_handler(q, verb, "/many", testing::succeed(), nullptr);
        const auto b = core().register_handler(q, verb, "/many", testing::succeed(), nullptr);
        EXPECT_NE(invalid_registration_token, a);
        EXPECT_NE(invalid_registration_token, b);
        EXPECT_NE(a, b);
    }
}

TEST_F(routing_test, unregistering_checks_tokens_and_drops_the_routes_template)
{
    auto q = queue();
    // A template-only registration brings the template first; the route's
    // unregistration still removes it.
    EXPECT_EQ(invalid_registration_token,
              core().register_handler(q, V::Message_Verb_SET, "/u", handler_t(), tokens_template()));
    // The template-only call above was answered with the invalid token but kept its template, and
    // it did not occupy the route. So this SET is accepted, yet its own Routes template does not
    // replace the RegistrationTokens one.
    const auto token = core().register_handler(q, V::Message_Verb_SET, "/u", testing::succeed(), routes_template());
    // The lookup returns a raw pointer to a new message that the caller owns, hence the
    // unique_ptr.
    std::unique_ptr<google::protobuf::Message> first(core().find_payload_template(V::Message_Verb_SET, "/u"));
    ASSERT_TRUE(first);
    EXPECT_EQ("vyro.protocol.RegistrationTokens", first->GetDescriptor()->full_name());

    core().unregister_message_handler(token);
    EXPECT_EQ(nullptr, core().find_payload_template(V::Message_Verb_SET, "/u"));
    // A token works for one unregistration. Both kinds of misuse throw std::invalid_argument, so
    // the text is compared to tell a used token from the invalid one.
    try {
        core().unregister_message_handler(token);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("registration token not found. (Did you unregister twice?)", e.what());
    }
    try {
        core().unregister_message_handler(invalid_registration_token);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("cannot unregister invalid tokens!", e.what());
    }
}

TEST_F(routing_test, payload_templates_are_new_objects_and_only_for_known_keys)
{
    auto q = queue();
    core().register_handler(q, V::Message_Verb_GET, "/p", testing::succeed(), routes_template());
    std::unique_ptr<google::protobuf::Message> one(the_router().find_payload_template(V::Message_Verb_GET, "/p"));
    std::unique_ptr<google::protobuf::Message> two(the_router().find_payload_template(V::Message_Verb_GET, "/p"));
    ASSERT_TRUE(one && two);
    // Both messages are still alive here, so different addresses prove two objects. Had the first
    // been freed, its address could have been used again.
    EXPECT_NE(one.get(), two.get());
    // The key is verb and path together: a template registered for GET is not found under another
    // verb of the same path.
    EXPECT_EQ(nullptr, the_router().find_payload_template(V::Message_Verb_SET, "/p"));
    EXPECT_EQ(nullptr, the_router().find_payload_template(V::Message_Verb_OPTIONS, "/p"));
    EXPECT_EQ(nullptr, the_router().find_payload_template(V::Message_Verb_GET, ""));
}

TEST_F(routing_test, dump_routes_sorts_by_verb_then_bytes_of_the_path)
{
    auto q = queue("dump-q");
    // Registered out of order on purpose.
    core().register_handler(q, V::Message_Verb_REMOVE, "/b", testing::succeed(), nullptr);
    core().register_handler(q, V::Message_Verb_SET, "/b", testing::succeed(), nullptr);
    core().register_handler(q, V::Message_Verb_GET, "/ab", testing::succeed(), routes_template());
    // A SUBSCRIBE registration is listed under BROADCAST in the dump, as the "/event" row below
    // expects.
    core().register_handler(q, V::Message_Verb_SUBSCRIBE, "/event", testing::succeed(), nullptr);
    core().register_handler(q, V::Message_Verb_GET, "/a", testing::succeed(), nullptr);
    core().register_handler(q, V::Message_Verb_GET, "/B", testing::succeed(), nullptr);
    // Without a handler this only declares the payload type. The dump lists it all the same,
    // though no queue serves it.
    core().register_handler(q, V::Message_Verb_BROADCAST, "/declared", handler_t(), tokens_template());

    vyro::protocol::Routes routes;
    core().dump_routes(routes);
    struct row {
        V verb;
        const char* path;
        const char* payload;
        const char* endpoint;
    };
    // Paths compare by byte value: "/B" (0x42) comes before "/a" (0x61), and "/a" before the
    // longer "/ab". Verbs go GET, SET, BROADCAST, REMOVE. The seven registrations give exactly
    // seven rows.
    const row expected[] = {
        {V::Message_Verb_GET, "/B", "", "dump-q"},
        {V::Message_Verb_GET, "/a", "", "dump-q"},
        {V::Message_Verb_GET, "/ab", "vyro.protocol.Routes", "dump-q"},
        {V::Message_Verb_SET, "/b", "", "dump-q"},
        {V::Message_Verb_BROADCAST, "/declared", "vyro.protocol.RegistrationTokens", ""},
        {V::Message_Verb_BROADCAST, "/event", "", "dump-q"},
        {V::Message_Verb_REMOVE, "/b", "", "dump-q"},
    };
    // Has to end the test on a mismatch, because the loop runs to the dump's size and would read
    // past the end of expected.
    ASSERT_EQ(static_cast<int>(std::size(expected)), routes.route_size());
    for (int i = 0; i < routes.route_size(); ++i) {
        SCOPED_TRACE(i);
        const auto& route = routes.route(i);
        EXPECT_EQ(expected[i].verb, route.verb());
        EXPECT_EQ(expected[i].path, route.path());
        EXPECT_EQ(expected[i].payload, route.payload());
        EXPECT_EQ(expected[i].endpoint, route.endpoint());
        // A route has an example exactly when it has a payload type.
        EXPECT_EQ(route.payload().empty(), route.example_json().empty());
    }
    // Row 2 is GET "/ab". Its template is a Routes message without routes, and the example must
    // still show the repeated field, as an empty list.
    EXPECT_NE(std::string::npos, routes.route(2).example_json().find("\"route\": []"));
}

TEST_F(routing_test, destroying_a_queue_unregisters_its_routes)
{
    auto q = queue("doomed");
    q->register_handler(V::Message_Verb_GET, "/doomed", testing::succeed(), nullptr);
    q->register_handler(V::Message_Verb_SET, "/doomed", testing::succeed(), nullptr);
    // Takes the caller's pointer by reference and resets it, so q cannot be used by mistake
    // afterwards.
    the_router().destroy_message_queue(q);
    EXPECT_EQ(nullptr, q);
    vyro::protocol::Routes routes;
    core().dump_routes(routes);
    for (const auto& route : routes.route())
        EXPECT_NE("/doomed", route.path()) << vyro::protocol::Message_Verb_Name(route.verb());
}

}  // namespace
}  // namespace vyro::router
