/*
 * Tests the JSON and protobuf codecs that turn frames into protocol messages and back. A shared
 * fixture starts a router and registers payload templates under a verb and path, and the codecs
 * are then judged by which payloads they accept for those routes. Tables of rows drive most tests:
 * each row is parsed, and either the resulting message or the refusal, with its log line, is
 * checked. Two tests run both codecs through their common base with a memory room that caps what
 * they may use. The router is a process-wide singleton, so each test builds it and tears it down
 * again.
 */
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/message_protocol_protobuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/router/router.hpp"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wrappers.pb.h>

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using vyro::protocol::api::remote_router_connection;

// The routes registered here are the data the tests work on. A test that names a path not listed
// in SetUp, such as "/a" or "/untyped", does so to have a route without a payload template.
// Templates belong to a verb as well as a path, so "/typed" has one for GET but none for OPTIONS.
class codec_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The router comes first because the templates registered through the queue below are
        // later looked up in this singleton.
        vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"),
                                                                      testing::test_router_config());
        m_queue = vyro::router::create_message_queue("codec");
        // No test dispatches a request, so this handler only fills the argument; what matters to
        // the codecs is the message object passed after it.
        auto none = [](std::shared_ptr<vyro::router::request> r) { return r->complete_with_success(); };
        // A zero id means the registration failed. ASSERT stops SetUp there, and googletest then
        // skips the test body but still runs TearDown.
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/typed", none,
                                                std::make_shared<remote_router_connection>()));
        // A map of strings, many sub-messages, and well-known types a remote
        // router may choose for its routes.
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/install", none,
                                                std::make_shared<vyro::protocol::integrations::Install>()));
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/many", none,
                                                std::make_shared<vyro::protocol::integrations::Integrations>()));
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/empty", none,
                                                std::make_shared<google::protobuf::Empty>()));
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/struct", none,
                                                std::make_shared<google::protobuf::Struct>()));
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/time", none,
                                                std::make_shared<google::protobuf::Timestamp>()));
        ASSERT_NE(0u, m_queue->register_handler(V::Message_Verb_GET, "/number", none,
                                                std::make_shared<google::protobuf::Int64Value>()));
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, so the queue goes while the router it was registered with
        // still exists.
        vyro::router::destroy_message_queue(m_queue);
        vyro::util::singleton<vyro::router::router>::destroy_singleton();
    }

    // Declared first, so it is already capturing when SetUp runs and is destroyed after the other
    // members.
    vyro::testing::log_capture m_log{vyro::kit::log_debug};
    std::shared_ptr<vyro::router::message_queue> m_queue;
    message_protocol_json m_json;
    message_protocol_protobuf m_binary;
};

TEST_F(codec_test, json_envelopes_read_by_name_number_or_any_case)
{
    // The array form matters: sizeof minus 1 drops only the final terminator and keeps the NUL in
    // the middle with the garbage after it. Building the string from a plain pointer would stop at
    // the first NUL and the row would no longer test anything about trailing bytes.
    static const char with_nul[] = "{\"verb\":\"GET\",\"path\":\"/a\"}\0trailing garbage {{{";
    struct row {
        std::string text;
        V verb;
        const char* path;
        const char* msg_id;
    };
    // The verb may be a name in any case or its number, the id may be spelled msg_id or msgId, and
    // unknown members are skipped. The last row shows that brackets inside a string are plain text
    // and do not count as structure.
    const row rows[] = {
        {R"({"verb":"GET","path":"/a"})", V::Message_Verb_GET, "/a", ""},
        {R"({"verb":"get","path":"/a"})", V::Message_Verb_GET, "/a", ""},
        {R"({"verb":"sEt","path":"/a"})", V::Message_Verb_SET, "/a", ""},
        {R"({"verb":1,"path":"/a"})", V::Message_Verb_GET, "/a", ""},
        {R"({"verb":"GET","path":"/a","msg_id":"m1"})", V::Message_Verb_GET, "/a", "m1"},
        {R"({"verb":"GET","path":"/a","msgId":"m2","unknown":{"x":[1,2]}})", V::Message_Verb_GET, "/a", "m2"},
        {R"({"verb":"GET","path":"/typed"})", V::Message_Verb_GET, "/typed", ""},
        {std::string(with_nul, sizeof(with_nul) - 1), V::Message_Verb_GET, "/a", ""},
        {R"({"verb":"GET","path":"[[[[{{{{"})", V::Message_Verb_GET, "[[[[{{{{", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text.c_str());
        vyro::protocol::Message message;
        ASSERT_TRUE(m_json.parse(r.text, message));
        EXPECT_EQ(r.verb, message.verb());
        EXPECT_EQ(r.path, message.path());
        EXPECT_EQ(r.msg_id, message.msg_id());
        // Holds for "/typed" too: having a template does not make the codec invent a payload the
        // frame left out.
        EXPECT_FALSE(message.has_payload());
    }
}

TEST_F(codec_test, json_refusals_name_their_reason)
{
    // A hundred thousand levels would exhaust the stack of a parser that recurses without a limit,
    // so the depth has to be caught early.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Seventy braces inside the envelope's own brace reach 71 levels. An object directly inside
    // another without a member name is also bad syntax, yet the row expects the nesting message,
    // so depth must be judged before that syntax error is reported.
    const std::string deep_payload =
        R"({"verb":"GET","path":"/typed","payload":)" + std::string(70, '{') + std::string(70, '}') + "}";
    struct row {
        std::string text;
        const char* log;
    };
    // The rows follow the stages a frame passes: JSON syntax and depth, the envelope's shape, a
    // usable verb and path, whether the route takes a payload at all, and last the payload against
    // its template. An unknown verb name such as FETCH gets through the envelope stage and fails
    // as an invalid message, the same as a missing verb.
    const row rows[] = {
        {"not json", "invalid json ("},
        {"{\"verb\":\"GET\",\"path\":\"/a\xff\xfe\"}", "invalid json ("},
        {deep, "invalid json (nesting deeper than"},
        {deep_payload, "invalid json (nesting deeper than"},
        {R"([1,2,3])", "invalid envelope ("},
        {R"({"verb":"GET","path":{"x":1}})", "invalid envelope ("},
        {R"({"verb":"INVALID","path":"/a"})", "invalid message"},
        {R"({"verb":0,"path":"/a"})", "invalid message"},
        {R"({"verb":"FETCH","path":"/a"})", "invalid message"},
        {R"({"path":"/a"})", "invalid message"},
        {R"({"verb":"GET","path":""})", "invalid message"},
        {R"({"verb":"GET"})", "invalid message"},
        {R"({"verb":"GET","path":"/a","payload":{}})", "unexpected payload"},
        {R"({"verb":"OPTIONS","path":"/typed","payload":{}})", "unexpected payload"},
        {R"({"verb":"GET","path":"/typed","payload":{"uid":{"x":1}}})",
         "invalid payload for vyro.protocol.api.remote_router_connection ("},
        {R"({"verb":"GET","path":"/typed","payload":[1]})",
         "invalid payload for vyro.protocol.api.remote_router_connection ("},
    };
    // A client's refused frames are logged a few a second per reason: a row
    // whose line the budget left out is refused again until it is written.
    for (const auto& r : rows) {
        // Cut to 80 characters because the deep row alone is 200000 bytes long.
        SCOPED_TRACE(r.text.substr(0, 80));
        // Counted afresh for each row, since several rows share a reason and an earlier row's line
        // must not satisfy a later one.
        const auto before = m_log.count(r.log);
        EXPECT_TRUE(vyro::testing::eventually([&] {
            vyro::protocol::Message message;
            EXPECT_FALSE(m_json.parse(r.text, message));
            return m_log.count(r.log) > before;
        }));
    }
}

TEST_F(codec_test, a_flood_of_refused_frames_writes_a_few_lines)
{
    // All 1000 frames must still be refused; only the number of lines written for them is limited.
    const auto before = m_log.count("invalid json (");
    for (int i = 0; i < 1000; ++i) {
        vyro::protocol::Message message;
        EXPECT_FALSE(m_json.parse("not json", message));
    }
    // Two a second; four when the flood straddles two of the budget's
    // seconds.
    EXPECT_LE(m_log.count("invalid json (") - before, 4u);
}

TEST_F(codec_test, json_payload_takes_the_template_type_whatever_it_claims)
{
    struct row {
        const char* text;
        const char* uid;
    };
    // The first row claims another type in "@type", and the claim is ignored in favour of the
    // route's template. The last row shows that an empty object still counts as a payload, unlike
    // a member that is absent.
    const row rows[] = {
        {R"({"verb":"GET","path":"/typed","payload":{"@type":"type.googleapis.com/vyro.protocol.Routes","uid":"u1"}})",
         "u1"},
        {R"({"verb":"GET","path":"/typed","payload":{"uid":"u2","notAField":3}})", "u2"},
        {R"({"verb":"GET","path":"/typed","payload":{}})", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        vyro::protocol::Message message;
        ASSERT_TRUE(m_json.parse(r.text, message));
        ASSERT_TRUE(message.has_payload());
        EXPECT_EQ("type.googleapis.com/vyro.protocol.api.remote_router_connection", message.payload().type_url());
        remote_router_connection payload;
        ASSERT_TRUE(message.payload().UnpackTo(&payload));
        EXPECT_EQ(r.uid, payload.uid());
    }
}

TEST_F(codec_test, json_refusals_log_a_bounded_line_whatever_the_client_sent)
{
    // One mebibyte, about a thousand times the 1024 bytes a log line may reach, so a line that
    // quoted the client's text in full would fail at once.
    const std::string mega(1 << 20, 'k');
    const std::vector<std::string> texts = {
        // a map's key with a value of the wrong kind
        R"({"verb":"GET","path":"/install","payload":{"customTags":{")" + mega + R"(":{"x":1}}}})",
        // a string ending in a raw control character: no JSON
        R"({"verb":"GET","path":"/typed","msgId":")" + mega + "\x01\"}",
        // a long member name the envelope reads wrongly typed
        R"({"verb":"GET","path":{")" + mega + R"(":1}})",
        // a long text where a timestamp goes
        R"({"verb":"GET","path":"/time","payload":")" + mega + R"("})",
        // a long number
        R"({"verb":"GET","path":"/number","payload":1)" + std::string(400, '0') + "}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // Counts lines of whatever reason, because these texts fail at different stages and only
        // the length of the line matters here.
        const auto before = m_log.size();
        EXPECT_TRUE(vyro::testing::eventually([&] {
            vyro::protocol::Message message;
            EXPECT_FALSE(m_json.parse(text, message));
            return m_log.size() > before;
        }));
        // Goes through the captured entries rather than just the newest, so lines written during
        // SetUp are held to the same bound.
        for (const auto& entry : m_log.entries())
            EXPECT_LT(entry.message.size(), 1024u) << entry.message.substr(0, 200);
    }
}

TEST_F(codec_test, json_payloads_of_well_known_templates_are_read_in_their_json_forms)
{
    struct row {
        const char* text;
        bool accepted;
        const char* payload;  // the payload as the library reads the same text, when accepted
    };
    // Unknown members vanish from an Empty, and "@type" is dropped even from a Struct, which could
    // otherwise hold it as an ordinary key. An Int64Value is read from a number or a quoted
    // number, and a Timestamp from its text form or an object with its fields, but not from a bare
    // number.
    const row rows[] = {
        {R"({"verb":"GET","path":"/empty","payload":{}})", true, "{}"},
        {R"({"verb":"GET","path":"/empty","payload":{"@type":"x"}})", true, "{}"},
        {R"({"verb":"GET","path":"/empty","payload":{"a":1}})", true, "{}"},
        {R"({"verb":"GET","path":"/struct","payload":{"a":[1,"b",{"c":null}],"@type":"ignored"}})", true,
         R"({"a":[1,"b",{"c":null}]})"},
        {R"({"verb":"GET","path":"/number","payload":"-12"})", true, "\"-12\""},
        {R"({"verb":"GET","path":"/number","payload":12})", true, "12"},
        {R"({"verb":"GET","path":"/number","payload":[12]})", false, nullptr},
        {R"({"verb":"GET","path":"/time","payload":"1970-01-01T00:00:00Z"})", true, "\"1970-01-01T00:00:00Z\""},
        {R"({"verb":"GET","path":"/time","payload":{"seconds":3}})", true, R"({"seconds":3})"},
        {R"({"verb":"GET","path":"/time","payload":7})", false, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        vyro::protocol::Message message;
        ASSERT_EQ(r.accepted, m_json.parse(r.text, message));
        if (!r.accepted)
            continue;
        // The unique_ptr deletes the object it is given, so the lookup has to hand over an
        // instance of the caller's own. It is filled below from the row's text and serves as the
        // expected payload.
        std::unique_ptr<google::protobuf::Message> expected(
            vyro::util::singleton<vyro::router::router>::instance()->find_payload_template(message.verb(),
                                                                                           message.path()));
        ASSERT_NE(nullptr, expected);
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r.payload, expected.get()).ok());
        EXPECT_EQ("type.googleapis.com/" + expected->GetDescriptor()->full_name(), message.payload().type_url());
        // Comparing bytes works because each map in the Struct row has a single key. Protobuf does
        // not promise an order for map entries, so a row with two keys in one map could differ in
        // bytes while being equal in content.
        EXPECT_EQ(expected->SerializeAsString(), message.payload().value());
    }
}

// Counts what a parse asks for; says no past `limit`.
class counting_room final : public vyro::util::memory_room {
public:
    explicit counting_room(std::size_t limit) : m_limit(limit) {}
    // The argument is taken as a running total, not an increment, which is why the peak is kept
    // with max. The request is recorded before it is judged, so a refused one counts too: with a
    // limit of 100, asking for 60 and then 150 returns true, then false, and leaves asked() at
    // 150.
    bool grow_to(std::size_t bytes) override
    {
        m_asked = std::max(m_asked, bytes);
        return bytes <= m_limit;
    }
    std::size_t asked() const { return m_asked; }

private:
    std::size_t m_limit;
    std::size_t m_asked = 0;
};

TEST_F(codec_test, a_parse_asks_for_what_its_message_will_hold_and_stops_where_the_room_says_no)
{
    // Two bytes of wire or three of text an empty sub-message: hundreds in
    // memory.
    std::string text = R"({"verb":"GET","path":"/many","payload":{"integrations":[{})";
    // The text already holds one element, so it ends up with 20001, while the protobuf message
    // below has 20000. Both satisfy the bound of 20000 elements checked later.
    for (int i = 0; i < 20000; ++i)
        text += ",{}";
    text += "]}}";
    vyro::protocol::integrations::Integrations many;
    for (int i = 0; i < 20000; ++i)
        many.add_integrations();
    vyro::protocol::Message envelope;
    envelope.set_verb(V::Message_Verb_GET);
    envelope.set_path("/many");
    envelope.mutable_payload()->PackFrom(many);
    const std::string wire = envelope.SerializeAsString();
    // An empty element, measured for the memory it takes once parsed rather than for its size on
    // the wire.
    const vyro::protocol::integrations::Integration one;
    // Pairs each codec with the same kind of content in its own format, through base pointers, so
    // one loop body checks both.
    for (const auto& [codec, bytes] : {std::pair<message_protocol*, const std::string*>{&m_json, &text},
                                       std::pair<message_protocol*, const std::string*>{&m_binary, &wire}}) {
        SCOPED_TRACE(codec->is_text() ? "json" : "protobuf");
        // Unbounded, it reads; what it asked for covers each element.
        counting_room open(std::numeric_limits<std::size_t>::max());
        vyro::protocol::Message message;
        ASSERT_EQ(message_protocol::parse_result::accepted, codec->parse_frame(*bytes, message, &open));
        EXPECT_GE(open.asked(), 20000 * one.SpaceUsedLong());
        // A room of half that stops it: no_room, never a refusal.
        counting_room tight(open.asked() / 2);
        // Half of the peak is certain to be too little for the same frame: if the open run asked
        // for 1000 bytes at most, a limit of 500 must refuse that request at the latest.
        vyro::protocol::Message stopped;
        EXPECT_EQ(message_protocol::parse_result::no_room, codec->parse_frame(*bytes, stopped, &tight));
    }
}

TEST_F(codec_test, a_frame_written_asks_for_what_it_holds_and_stops_where_the_room_says_no)
{
    // An answer echoing its request's payload: two bytes of wire an empty
    // sub-message, hundreds of JSON text with every default written.
    vyro::protocol::integrations::Integrations many;
    for (int i = 0; i < 20000; ++i)
        many.add_integrations();
    vyro::protocol::Message answer;
    answer.set_verb(V::Message_Verb_GET);
    answer.set_path("/many");
    answer.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
    answer.mutable_payload()->PackFrom(many);
    // The casts give both entries one type; a braced list of two different pointer types could not
    // be deduced for the loop.
    for (message_protocol* codec :
         {static_cast<message_protocol*>(&m_json), static_cast<message_protocol*>(&m_binary)}) {
        SCOPED_TRACE(codec->is_text() ? "json" : "protobuf");
        // Unbounded, it writes what serialize writes, having asked for at
        // least the frame.
        counting_room open(std::numeric_limits<std::size_t>::max());
        // Starts non-empty so that the comparison also proves the old content is replaced and not
        // appended to.
        std::string bytes = "before";
        ASSERT_EQ(message_protocol::serialize_result::written, codec->serialize_frame(answer, bytes, &open));
        EXPECT_EQ(codec->serialize(answer), bytes);
        EXPECT_GE(open.asked(), bytes.size());
        // The 20000 empty sub-messages take about 40000 bytes on the wire, so a factor of 100
        // means over 4 million bytes of text, or some 200 for each element. This is why the wire
        // size cannot stand in for the memory a JSON frame needs.
        if (codec->is_text())
            EXPECT_GT(bytes.size(), 100 * answer.ByteSizeLong());
        // A room of half that stops it before the frame is made.
        counting_room tight(open.asked() / 2);
        // Running out of room must leave the output empty, so a caller cannot send stale or
        // half-written bytes.
        std::string stopped = "before";
        EXPECT_EQ(message_protocol::serialize_result::no_room, codec->serialize_frame(answer, stopped, &tight));
        EXPECT_EQ("", stopped);
    }
    // A refusal empties the bytes too.
    vyro::protocol::Message invalid;
    // A default message has an empty path, which is enough for the JSON codec to refuse it. No
    // room is passed here, so the refusal does not depend on one.
    std::string bytes = "before";
    EXPECT_EQ(message_protocol::serialize_result::refused, m_json.serialize_frame(invalid, bytes));
    EXPECT_EQ("", bytes);
}

TEST_F(codec_test, json_serialize_writes_every_scalar_one_member_per_line)
{
    vyro::protocol::Message message;
    message.set_verb(V::Message_Verb_GET);
    message.set_path("/a");
    // Pins the exact layout: camel-case names, one space of indent, empty strings written out and
    // a closing newline. The unset result and payload are sub-messages, not scalars, and are left
    // out.
    EXPECT_EQ("{\n \"msgId\": \"\",\n \"verb\": \"GET\",\n \"path\": \"/a\",\n \"origin\": \"\"\n}\n",
              m_json.serialize(message));

    remote_router_connection payload;
    payload.set_uid("r");
    message.mutable_payload()->PackFrom(payload);
    message.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
    const auto text = m_json.serialize(message);
    EXPECT_NE(std::string::npos, text.find("\"code\": \"SUCCESS\"")) << text;
    EXPECT_NE(std::string::npos,
              text.find("\"@type\": \"type.googleapis.com/vyro.protocol.api.remote_router_connection\""))
        << text;

    // Each pair breaks one rule and keeps the other, so a bad verb or an empty path alone is shown
    // to be enough for a refusal.
    for (auto broken : {std::make_pair(V::Message_Verb_INVALID, "/a"), std::make_pair(V::Message_Verb_GET, "")}) {
        vyro::protocol::Message refused;
        refused.set_verb(broken.first);
        refused.set_path(broken.second);
        const auto before = m_log.count("invalid message");
        EXPECT_TRUE(vyro::testing::eventually([&] {
            EXPECT_EQ("", m_json.serialize(refused));
            return m_log.count("invalid message") > before;
        }));
    }
}

TEST_F(codec_test, binary_envelopes_and_their_payloads)
{
    // Serializes with protobuf directly and not through the codec, so that envelopes the codec
    // would refuse can still be built. The flag separates a payload that is absent from one that
    // is present with empty fields.
    auto bytes_of = [](V verb, const std::string& path, const std::string& type_url, const std::string& value,
                       bool with_payload) {
        vyro::protocol::Message message;
        message.set_verb(verb);
        message.set_path(path);
        if (with_payload) {
            message.mutable_payload()->set_type_url(type_url);
            message.mutable_payload()->set_value(value);
        }
        return message.SerializeAsString();
    };
    remote_router_connection payload;
    payload.set_uid("u");
    const std::string value = payload.SerializeAsString();
    const std::string name = "vyro.protocol.api.remote_router_connection";
    struct row {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    // The first row marks a difference from JSON: without a payload, the binary codec accepts even
    // an INVALID verb and an empty path. With a payload, the verb and path must lead to a
    // template, the type name after the last slash must match it, and the value must parse as that
    // type.
    const row rows[] = {
        {"no payload, INVALID verb, empty path", bytes_of(V::Message_Verb_INVALID, "", "", "", false), true},
        {"template type", bytes_of(V::Message_Verb_GET, "/typed", "type.googleapis.com/" + name, value, true), true},
        {"other prefix", bytes_of(V::Message_Verb_GET, "/typed", "example.com/any/" + name, value, true), true},
        {"other type", bytes_of(V::Message_Verb_GET, "/typed", "type.googleapis.com/vyro.protocol.Routes", value, true),
         false},
        {"no template", bytes_of(V::Message_Verb_GET, "/untyped", "type.googleapis.com/" + name, value, true), false},
        {"OPTIONS with payload",
         bytes_of(V::Message_Verb_OPTIONS, "/typed", "type.googleapis.com/" + name, value, true), false},
        {"unknown verb with payload",
         bytes_of(static_cast<V>(42), "/typed", "type.googleapis.com/" + name, value, true), false},
        {"empty path with payload", bytes_of(V::Message_Verb_GET, "", "type.googleapis.com/" + name, value, true),
         false},
        {"value not of the type",
         bytes_of(V::Message_Verb_GET, "/typed", "type.googleapis.com/" + name, "\xff\xff", true), false},
        {"not an envelope", std::string("\xff\xff\xff\xff\x0f", 5), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vyro::protocol::Message message;
        ASSERT_EQ(r.accepted, m_binary.parse(r.bytes, message));
        // The row with another prefix is accepted too, so this also checks that the type URL is
        // rewritten to the standard prefix.
        if (r.accepted && message.has_payload()) {
            EXPECT_EQ("type.googleapis.com/" + name, message.payload().type_url());
        }
    }
}

TEST_F(codec_test, verb_names_and_frame_kinds)
{
    EXPECT_EQ("OPTIONS", m_json.verb_to_string(V::Message_Verb_OPTIONS));
    EXPECT_EQ("GET", m_binary.verb_to_string(V::Message_Verb_GET));
    EXPECT_EQ("invalid", m_json.verb_to_string(V::Message_Verb_INVALID));
    // A number outside the named verbs gives the same text as INVALID instead of an empty string.
    EXPECT_EQ("invalid", m_json.verb_to_string(static_cast<V>(8)));
    EXPECT_TRUE(m_json.is_text());
    EXPECT_FALSE(m_json.is_binary());
    EXPECT_TRUE(m_binary.is_binary());
    EXPECT_FALSE(m_binary.is_text());
}

}  // namespace
}  // namespace vyro::api
