// Both codecs of the local API when memory runs out at each allocation of a
// parse in turn (util/tests/allocations/failing_allocations.hpp), memory
// back at once or short for the rest of the parse: every attempt ends in
// std::bad_alloc, never in a terminate, a crash or a leak, and the parse
// that gets through gives what a parse with memory enough gives. JSON and
// binary frames of several shapes, with payload templates of product and
// well-known types registered on the router singleton.
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/message_protocol_protobuf.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "allocations/failing_allocations.hpp"
#include "protobuf_compare.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/router/router.hpp"

namespace vyro::api {
namespace {

namespace gp = google::protobuf;
namespace integrations = vyro::protocol::integrations;
using V = vyro::protocol::Message_Verb;
using parse_result = message_protocol::parse_result;
using vyro::testing::failing_allocations;
using vyro::testing::sweep_allocation_failures;

using vyro::testing::listing_room;
using vyro::testing::no_room;

// One frame and how its parse has to end, both with memory enough and after a sweep of failures. A
// room_limit of 0 hands over a room that grants nothing, whereas no_room hands the parser a null
// pointer; the field comes last so that cases without a room can leave it out.
struct frame_case {
    std::string name;
    bool binary;
    std::string frame;
    parse_result expected;
    // A room granting up to this much; no_room: none handed over.
    std::size_t room_limit = no_room;
};

// Sets up what the codecs need to find a route's payload template, then runs each frame through
// `sweep`, which compares the attempt that got through with an undisturbed parse of the same
// frame. The router is a process-wide singleton, so each test makes its own and takes it down
// again.
class codec_allocation_failures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A refusal's log line is lost when it cannot be made, and the parse
        // then ends as if it had been written: no lines, so that every
        // allocation a sweep fails is the parse's own.
        m_level = vyro::kit::logger_manager::instance().level();
        vyro::kit::logger_manager::instance().set_level(0);
        vyro::router::config configuration;
        configuration.worker_count = 1;
        configuration.endpoint_stop_timeout = std::chrono::milliseconds(10000);
        // The router has to be there before the queue and its handlers; TearDown goes the other
        // way round.
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("allocations"), configuration);
        m_queue = vyro::router::create_message_queue("codec");
        // The tests parse and route nothing, so this handler is there only because a registration
        // takes one; what matters is the template registered beside it.
        const auto none = [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); };
        // One path for each payload type, all of them under GET. A frame for OPTIONS and /x
        // therefore meets no template, which is what the refused_payload cases rely on.
        const std::vector<std::pair<const char*, std::shared_ptr<gp::Message>>> templates = {
            {"/install", std::make_shared<integrations::Install>()},
            {"/many", std::make_shared<integrations::Integrations>()},
            {"/states", std::make_shared<integrations::IntegrationStates>()},
            {"/struct", std::make_shared<gp::Struct>()},
            {"/value", std::make_shared<gp::Value>()},
            {"/time", std::make_shared<gp::Timestamp>()},
            {"/number", std::make_shared<gp::Int64Value>()},
            {"/empty", std::make_shared<gp::Empty>()},
            {"/any", std::make_shared<gp::Any>()},
        };
        // An assertion that fails here ends SetUp, and the test body is then not run: without its
        // template a frame would be judged by other rules than its case expects.
        for (const auto& [path, payload] : templates)
            ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, path, none, payload)) << path;
    }
    void TearDown() override
    {
        vyro::router::destroy_message_queue(m_queue);
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
        vyro::kit::logger_manager::instance().set_level(m_level);
    }

    // Parses `c` with each allocation failing in turn; returns the number of
    // failure points.
    std::size_t sweep(const frame_case& c, failing_allocations::then_t then)
    {
        // Room and codec are made anew inside each attempt. Their own allocations are thus swept
        // as well, and nothing a failed attempt used up or left half done, such as room already
        // granted, reaches the next one. When the parse throws, both are destroyed by the
        // unwinding.
        const auto parse = [&](vyro::protocol::Message& message) {
            std::unique_ptr<listing_room> room;
            if (c.room_limit != no_room)
                room = std::make_unique<listing_room>(c.room_limit);
            std::unique_ptr<message_protocol> codec;
            if (c.binary)
                codec = std::make_unique<message_protocol_protobuf>();
            else
                codec = std::make_unique<message_protocol_json>();
            return codec->parse_frame(c.frame, message, room.get());
        };
        // With memory enough: what every attempt that gets through gives.
        vyro::protocol::Message expected;
        // Run before any failure is injected. This checks the case itself, gives the message to
        // compare with, and gets whatever is set up only once per process out of the way of the
        // sweep.
        EXPECT_EQ(c.expected, parse(expected));
        std::size_t failures = 0;
        // Both live outside the attempt, so that after the sweep they hold what the last attempt,
        // the one that got through, has left.
        parse_result result = parse_result::refused;
        vyro::protocol::Message message;
        const std::size_t points = sweep_allocation_failures(
            [&] {
                // A failed attempt may have filled part of the message before it threw; cleared,
                // the next one starts from an empty envelope.
                message.Clear();
                result = parse(message);
            },
            [&](std::size_t) { ++failures; }, then);
        // Each failure point has to have reported its failure to the callback. A codec that
        // swallowed a bad_alloc and returned a result would make the two counts differ.
        EXPECT_EQ(points, failures);
        EXPECT_EQ(c.expected, result);
        // Only these two results leave something to compare: refused_payload turns down the
        // payload but still gives the envelope. For a refused frame or one without room the result
        // alone is checked.
        if (c.expected == parse_result::accepted || c.expected == parse_result::refused_payload)
            EXPECT_TRUE(vyro::util::testing::same_message(expected, message))
                << "expected " << expected.ShortDebugString() << "\nparsed " << message.ShortDebugString();
        return points;
    }

    int m_level = 0;
    std::shared_ptr<vyro::router::message_queue> m_queue;
};

// An envelope of `verb` and `path` carrying `payload` (none: null), as a
// client writes it in binary.
std::string binary_frame(V verb, const std::string& path, const gp::Message* payload)
{
    // The payload is packed whatever its type, with no look at the route, so a test can also build
    // a frame whose payload does not match the template of its path, such as a Struct sent to
    // /time.
    vyro::protocol::Message message;
    message.set_msg_id("m1");
    message.set_verb(verb);
    message.set_path(path);
    if (payload != nullptr)
        message.mutable_payload()->PackFrom(*payload);
    return message.SerializeAsString();
}

TEST_F(codec_allocation_failures, each_failure_is_a_bad_alloc_and_the_parse_that_gets_through_is_whole)
{
    // Too long to be stored inside a string object, so each copy of it costs an allocation that
    // can fail; it ends in a four-byte UTF-8 character, so the text is not plain ASCII.
    const std::string long_text = "a string that no short-string buffer holds, \xf0\x9f\x98\x80";
    integrations::Install install;
    install.set_guid(long_text);
    // Nine entries of long text spread the failure points over the filling of the map, so that a
    // half-filled one has to be unwound too.
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"})
        (*install.mutable_custom_tags())[key] = long_text;
    integrations::Integrations many;
    for (int i = 0; i < 5; ++i) {
        auto& one = *many.add_integrations();
        one.set_name("n" + std::to_string(i));
        one.add_supported_application_ids(long_text);
        (*one.mutable_individual_application_preferences())[std::to_string(i)].set_enabled(true);
        // Four messages nested in one another below each list element, so that a failure at the
        // innermost has several unfinished levels above it to give back.
        one.mutable_led_sdk()->add_config_options()->mutable_group_val()->add_sub_values()->set_label("l");
    }
    integrations::IntegrationStates states;
    // Here the map's values are messages, each of which is made by the lookup of its key before
    // the field is set.
    for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"})
        (*states.mutable_integrations())[key].set_installed(true);
    gp::Struct structure;
    (*structure.mutable_fields())["a"].mutable_list_value()->add_values()->set_string_value(long_text);
    (*structure.mutable_fields())["b"].mutable_struct_value();
    gp::Timestamp time;
    // Any value but zero would do: a zero is left out of the binary form, and the payload would
    // then be empty.
    time.set_seconds(1700000000);
    gp::Any any;
    // The route's template is itself an Any, and binary_frame packs once more: the frame carries
    // an Any within an Any.
    any.PackFrom(install);

    // The JSON frames give some keys twice, such as "a" first and last in customTags; what then
    // counts is not written here but taken from the undisturbed parse. In the payload refused by
    // its template the good map comes before the bad guid, so the refusal has to discard something
    // already built. The two rooms that say no are handed a limit of 0, those that say yes 1 <<
    // 20, which is 1048576.
    const std::vector<frame_case> cases = {
        // JSON: the envelope, then the payload alone as the route's template.
        {"JSON, no payload", false, R"({"verb":"get","path":"/install","msgId":")" + long_text + R"("})",
         parse_result::accepted},
        {"JSON, a map of strings with a key given twice", false,
         R"({"verb":"GET","path":"/install","payload":{"@type":"ignored","guid":")" + long_text +
             R"(","customTags":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","a":"10"}},)"
             R"("unknown":[{"x":1}]})",
         parse_result::accepted},
        {"JSON, lists of sub-messages and maps of messages", false,
         R"({"verb":"GET","path":"/many","payload":{"integrations":[{"name":"a","individualApplicationPreferences":)"
         R"({"p":{"enabled":true},"q":{},"r":{},"s":{},"t":{},"u":{},"v":{},"w":{},"x":{}},)"
         R"("ledSdk":{"configOptions":[{"groupVal":{"subValues":[{"label":"l"}]}}]}},{},{},{},{}]}})",
         parse_result::accepted},
        {"JSON, a map of messages", false,
         R"({"verb":"GET","path":"/states","payload":{"integrations":{"a":{"installed":true},"b":{},"c":{},"d":{},)"
         R"("e":{},"f":{},"g":{},"h":{},"i":{},"a":{}}}})",
         parse_result::accepted},
        {"JSON, a Struct", false,
         R"({"verb":"GET","path":"/struct","payload":{"a":[1,{"b":null}],"c":")" + long_text + R"(","a":{}}})",
         parse_result::accepted},
        {"JSON, a Value", false, R"({"verb":"GET","path":"/value","payload":[{"a":[]},"x",null]})",
         parse_result::accepted},
        {"JSON, a Timestamp", false, R"({"verb":"GET","path":"/time","payload":"2017-01-15T01:30:15.01Z"})",
         parse_result::accepted},
        {"JSON, a 64-bit wrapper", false, R"({"verb":"GET","path":"/number","payload":"-9223372036854775808"})",
         parse_result::accepted},
        {"JSON, Empty", false, R"({"verb":"GET","path":"/empty","payload":{"a":1}})", parse_result::accepted},
        {"JSON, an Any template", false,
         R"({"verb":"GET","path":"/any","payload":{"@type":"type.googleapis.com/google.protobuf.Empty"}})",
         parse_result::accepted},
        {"JSON, a payload where no template can be", false, R"({"verb":"OPTIONS","path":"/x","payload":{"a":1}})",
         parse_result::refused_payload},
        {"JSON, a payload refused by its template", false,
         R"({"verb":"GET","path":"/install","payload":{"customTags":{"a":"b"},"guid":[1]}})", parse_result::refused},
        {"JSON, no JSON", false, R"({"verb":"GET","path":")" + long_text + R"(",)", parse_result::refused},
        {"JSON, a room that says no", false, R"({"verb":"GET","path":"/many","payload":{"integrations":[{},{}]}})",
         parse_result::no_room, 0},
        {"JSON, a room that says yes", false,
         R"({"verb":"GET","path":"/install","payload":{"customTags":{"a":"b","c":"d"}}})", parse_result::accepted,
         1 << 20},
        // Binary: the envelope, then its payload as the route's template.
        {"binary, no payload", true, binary_frame(V::Message_Verb_GET, "/install", nullptr), parse_result::accepted},
        {"binary, a map of strings", true, binary_frame(V::Message_Verb_GET, "/install", &install),
         parse_result::accepted},
        {"binary, lists of sub-messages and maps of messages", true, binary_frame(V::Message_Verb_GET, "/many", &many),
         parse_result::accepted},
        {"binary, a map of messages", true, binary_frame(V::Message_Verb_GET, "/states", &states),
         parse_result::accepted},
        {"binary, a Struct", true, binary_frame(V::Message_Verb_GET, "/struct", &structure), parse_result::accepted},
        {"binary, a Timestamp", true, binary_frame(V::Message_Verb_GET, "/time", &time), parse_result::accepted},
        {"binary, an Any template", true, binary_frame(V::Message_Verb_GET, "/any", &any), parse_result::accepted},
        {"binary, a payload where no template can be", true, binary_frame(V::Message_Verb_OPTIONS, "/x", &install),
         parse_result::refused_payload},
        {"binary, a payload that is not its template", true, binary_frame(V::Message_Verb_GET, "/time", &structure),
         parse_result::refused},
        {"binary, no envelope", true, std::string("\x0a\xff\xff", 3), parse_result::refused},
        {"binary, a room that says no", true, binary_frame(V::Message_Verb_GET, "/many", &many), parse_result::no_room,
         0},
        {"binary, a room that says yes", true, binary_frame(V::Message_Verb_GET, "/states", &states),
         parse_result::accepted, 1 << 20},
    };
    std::size_t points = 0;
    // Each frame is swept twice: with memory back right after the one failure, so that any
    // handling of it can allocate, and with memory short from then on, so that the unwinding has
    // to do without.
    for (const auto& c : cases)
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            // The checks in `sweep` are the same lines for all frames, so a failure is told apart
            // only by this name. It is put together before the sweep begins, while allocations
            // still succeed.
            SCOPED_TRACE(c.name + (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            points += sweep(c, then);
            // A fatal assertion leaves only the function it stands in, so it has to be asked for
            // here to keep the remaining frames from running after it.
            if (HasFatalFailure())
                return;
        }
    // Guards against sweeps that pass because nothing was made to fail. The 27 frames swept two
    // ways are 54 sweeps, so this asks for a little more than nine failure points in each on
    // average.
    EXPECT_GT(points, 500u);
}

}  // namespace
}  // namespace vyro::api
