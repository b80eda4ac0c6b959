// The routed envelope (vyro/protocol/message.proto): its binary and JSON
// forms as the router, its remote link and the local API server exchange
// them.
#include "vyro/protocol/message.pb.h"

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
using vyro::protocol::Message;
using vyro::protocol::RegistrationTokens;
using vyro::protocol::Result;
using vyro::protocol::Routes;

// The route table that answers GET "/routes" in the examples below: one route
// whose example JSON is the empty payload printed with defaults and
// whitespace.
constexpr const char* routes_text = R"(route {
  verb: GET
  path: "/routes"
  payload: "vyro.protocol.Routes"
  example_json: "{\n \"route\": []\n}\n"
  endpoint: "router"
})";

// Naming the type in brackets lets the text parser build the Any itself: it looks up Routes in the
// generated pool, parses the braces as that type and stores the serialized bytes. The text lives
// in a namespace-scope string because the case tables below keep only the pointer from c_str(),
// which must stay valid while they are in use.
const std::string reply_text = std::string(R"(msg_id: "42"
verb: GET
path: "/routes"
origin: "tool"
result { code: SUCCESS }
payload { [type.googleapis.com/vyro.protocol.Routes] { )") +
                               routes_text + " } }";

TEST(message_schema, wire_forms)
{
    // Enum values travel as varints, and a negative one is sign-extended to 64 bits first, so it
    // always fills ten bytes: CONFLICT is -14, whose low seven bits are 0x72, sent as F2 because
    // more bytes follow. Lengths must be recounted when a text changes. The request is 4 + 2 + 9 +
    // 6 = 21 bytes; in the reply the route takes 0x3C = 60 bytes, its wrapper 62, and the payload
    // 2 + 40 + 2 + 62 = 106 = 0x6A. The packed token 300 is AC 02, that is 44 + 2 * 128.
    const wire_case cases[] = {
        {"default envelope is empty", "vyro.protocol.Message", "", ""},
        {"present empty result is tag and length 0", "vyro.protocol.Message", "result {}", "2A 00"},
        {"INVALID_ARG takes ten bytes", "vyro.protocol.Result", "code: INVALID_ARG",
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"CONFLICT takes ten bytes", "vyro.protocol.Result", "code: CONFLICT", "08 F2 FF FF FF FF FF FF FF FF 01"},
        {"SUCCESS", "vyro.protocol.Result", "code: SUCCESS", "08 01"},
        {"code and text", "vyro.protocol.Result", "code: NO_SUCH_PATH what: \"no route\"",
         "08 FD FF FF FF FF FF FF FF FF 01 12 08 'no route'"},
        {"tokens are packed", "vyro.protocol.RegistrationTokens", "tokens: [1, 2, 300]", "0A 04 01 02 AC 02"},
        {"no tokens", "vyro.protocol.RegistrationTokens", "", ""},
        {"GET request of 21 bytes", "vyro.protocol.Message",
         "msg_id: \"42\" verb: GET path: \"/routes\" origin: \"tool\"",
         "0A 02 '42' 10 01 1A 07 '/routes' 22 04 'tool'"},
        {"reply with result and Routes payload", "vyro.protocol.Message", reply_text.c_str(),
         "0A 02 '42' 10 01 1A 07 '/routes' 22 04 'tool'"
         "2A 02 08 01"
         "32 6A 0A 28 'type.googleapis.com/vyro.protocol.Routes'"
         "12 3E 0A 3C 08 01 12 07 '/routes' 1A 14 'vyro.protocol.Routes'"
         "22 11 '{\n \"route\": []\n}\n' 2A 06 'router'"},
        {"route announced to another router", "vyro.protocol.Routes.Route",
         "verb: SET path: \"r1/volume\" payload: \"vyro.protocol.util.Int\"",
         "08 02 12 09 'r1/volume' 1A 16 'vyro.protocol.util.Int'"},
    };
    // A failed ASSERT inside the checker returns only from the checker, so the remaining rows
    // still run.
    for (const auto& c : cases)
        check_wire_case(c);
}

TEST(message_schema, json_forms)
{
    // The two flags are print_defaults and indent, in that order. Printing defaults adds unset
    // strings and enums but not unset message fields, which is why result shows up only when the
    // text sets it, even as an empty message.
    const json_case cases[] = {
        {"default envelope", "vyro.protocol.Message", "", false, false, "{}"},
        {"default envelope with defaults leaves out result and payload", "vyro.protocol.Message", "", true, false,
         R"({"msgId":"","verb":"INVALID","path":"","origin":""})"},
        {"empty result", "vyro.protocol.Message", "result {}", false, false, R"({"result":{}})"},
        {"empty result with defaults", "vyro.protocol.Message", "result {}", true, false,
         R"({"msgId":"","verb":"INVALID","path":"","origin":"","result":{"code":"INVALID","what":""}})"},
        {"code by name", "vyro.protocol.Result", "code: NO_SUCH_PATH", false, false, R"({"code":"NO_SUCH_PATH"})"},
        {"reply", "vyro.protocol.Message", reply_text.c_str(), false, false,
         R"({"msgId":"42","verb":"GET","path":"/routes","origin":"tool","result":{"code":"SUCCESS"},)"
         R"("payload":{"@type":"type.googleapis.com/vyro.protocol.Routes","route":[{"verb":"GET",)"
         R"("path":"/routes","payload":"vyro.protocol.Routes","exampleJson":"{\n \"route\": []\n}\n",)"
         R"("endpoint":"router"}]}})"},
        {"tokens", "vyro.protocol.RegistrationTokens", "tokens: [1, 2, 300]", false, false, R"({"tokens":[1,2,300]})"},
        {"empty route table with defaults, indented", "vyro.protocol.Routes", "", true, true, "{\n \"route\": []\n}\n"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(message_schema, example_json_of_a_payload_is_the_indented_default_print)
{
    // The same literal is the example_json in routes_text, so a change in the printer's whitespace
    // must be carried over to that table as well.
    EXPECT_EQ(vyro::util::protobuf::to_string(Routes(), true, true), "{\n \"route\": []\n}\n");
}

TEST(message_schema, short_varint_of_a_negative_code_reads_the_same)
{
    // Five bytes carry 4 * 7 + 4 = 32 one bits, or 0xFFFFFFFF. The parser cuts the varint down to
    // the enum's 32 bits and gets -1, just as it does from the ten-byte form. The length that was
    // read is not remembered, so writing gives the sign-extended ten bytes.
    Result result;
    ASSERT_TRUE(result.ParseFromString(unhex("08 FF FF FF FF 0F")));
    EXPECT_EQ(result.code(), Result::INVALID_ARG);
    EXPECT_EQ(hex(result.SerializeAsString()), "08 FF FF FF FF FF FF FF FF FF 01");
}

TEST(message_schema, undeclared_code_survives_and_prints_as_number)
{
    // Length 0B covers the tag 08 and a ten-byte varint. Its first byte EC carries the low seven
    // bits 0x6C = 108, and with all higher bits set the value is 108 - 128 = -20.
    Message message;
    ASSERT_TRUE(message.ParseFromString(unhex("2A 0B 08 EC FF FF FF FF FF FF FF FF 01")));
    EXPECT_EQ(message.result().code(), -20);
    // Proto3 enums are open: the parser stores a number that has no name in the ordinary field
    // instead of moving it to the unknown fields. Code that switches on a received code must
    // therefore expect values outside the declared set.
    EXPECT_FALSE(vyro::protocol::Result_Code_IsValid(message.result().code()));
    EXPECT_EQ(vyro::protocol::Result_Code_Name(message.result().code()), "");
    EXPECT_EQ(hex(message.SerializeAsString()), "2A 0B 08 EC FF FF FF FF FF FF FF FF 01");
    EXPECT_EQ(vyro::util::protobuf::to_string(message, false, false), R"({"result":{"code":-20}})");
}

TEST(message_schema, unpacked_tokens_read_and_write_back_packed)
{
    RegistrationTokens tokens;
    // 08 is field 1 as a single varint, repeated once per token, while 0A is field 1 as one
    // length-delimited block. Parsers must accept both forms for a repeated number, but the writer
    // uses only the packed one.
    ASSERT_TRUE(tokens.ParseFromString(unhex("08 01 08 02")));
    ASSERT_EQ(tokens.tokens_size(), 2);
    EXPECT_EQ(tokens.tokens(0), 1u);
    EXPECT_EQ(tokens.tokens(1), 2u);
    EXPECT_EQ(hex(tokens.SerializeAsString()), "0A 02 01 02");
}

TEST(message_schema, unknown_field_is_kept_after_known_ones_and_not_printed)
{
    Message message;
    // 78 is the tag of field 15 with a varint (15 * 8 + 0), a number the envelope does not
    // declare. It arrives before msg_id but is written after it, so bytes forwarded through a
    // parse and a write need not equal the bytes received.
    ASSERT_TRUE(message.ParseFromString(unhex("78 05 0A 01 'x'")));
    EXPECT_EQ(hex(message.SerializeAsString()), "0A 01 78 78 05");
    EXPECT_EQ(vyro::util::protobuf::to_string(message, false, false), R"({"msgId":"x"})");
}

TEST(message_schema, invalid_utf8_in_any_string_field_fails_the_parse)
{
    // FF can never occur in UTF-8, and proto3 checks string fields while parsing. Each row is a
    // tag, a length and two bad bytes; the last one wraps field 2 of the result in field 5 of the
    // envelope, showing that a bad nested string fails the whole envelope.
    const struct {
        const char* field;
        const char* bytes;
    } cases[] = {
        {"msg_id", "0A 02 FF FE"},
        {"path", "1A 02 FF FE"},
        {"origin", "22 02 FF FE"},
        {"result.what", "2A 04 12 02 FF FE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Message message;
        EXPECT_FALSE(message.ParseFromString(unhex(c.bytes)));
    }
    // The Any's value is bytes: the envelope parses whatever it holds.
    Message message;
    // Here 32 opens the payload and 12 is the Any's own field 2. Bad text inside a payload
    // therefore comes to light only when the payload is unpacked, not when the envelope is parsed.
    EXPECT_TRUE(message.ParseFromString(unhex("32 04 12 02 FF FE")));

    const struct {
        const char* field;
        const char* bytes;
    } route_cases[] = {{"path", "12 02 FF FE"},
                       {"payload", "1A 02 FF FE"},
                       {"example_json", "22 02 FF FE"},
                       {"endpoint", "2A 02 FF FE"}};
    // The route is parsed directly rather than from inside an Any, so its own string fields are
    // checked.
    for (const auto& c : route_cases) {
        SCOPED_TRACE(c.field);
        Routes::Route route;
        EXPECT_FALSE(route.ParseFromString(unhex(c.bytes)));
    }
}

TEST(message_schema, enum_ranges)
{
    static_assert(vyro::protocol::Result_Code_Code_MIN == Result::CONFLICT);
    static_assert(vyro::protocol::Result_Code_Code_MAX == Result::SUCCESS);
    // ARRAYSIZE is computed as the greatest value plus one, here 1 + 1, and takes no account of
    // negative values. An array of that size cannot be indexed by a result code.
    static_assert(Result::Code_ARRAYSIZE == 2, "sixteen values, but the greatest is 1");
    static_assert(Message::Verb_MIN == Message::INVALID);
    static_assert(Message::Verb_MAX == Message::OPTIONS);
    static_assert(Message::Verb_ARRAYSIZE == 8);

    // The codes run from -14 to 1 without a gap, so both ends, and then the first number beyond
    // each, pin down the range.
    for (int v : {-14, -1, 0, 1})
        EXPECT_TRUE(Result::Code_IsValid(v)) << v;
    for (int v : {-15, 2})
        EXPECT_FALSE(Result::Code_IsValid(v)) << v;
    for (int v : {0, 7})
        EXPECT_TRUE(Message::Verb_IsValid(v)) << v;
    for (int v : {8, -1})
        EXPECT_FALSE(Message::Verb_IsValid(v)) << v;
    EXPECT_EQ(vyro::protocol::Message_Verb_Name(Message::SUBSCRIBE), "SUBSCRIBE");
    EXPECT_EQ(vyro::protocol::Message_Verb_Name(static_cast<Message::Verb>(9)), "");
    // The argument is the position in declaration order, not the enum number: index 15 is the last
    // of the sixteen values.
    EXPECT_EQ(Result::Code_descriptor()->value(15)->name(), "SUCCESS");
}

TEST(message_schema, payload_packs_with_the_type_url_and_unpacks_only_into_its_type)
{
    Routes routes;
    routes.add_route()->set_path("/routes");
    Message message;
    // PackFrom serializes the routes at this moment, so later changes to them would not reach the
    // message.
    message.mutable_payload()->PackFrom(routes);
    EXPECT_EQ(message.payload().type_url(), "type.googleapis.com/vyro.protocol.Routes");
    EXPECT_EQ(message.payload().value(), routes.SerializeAsString());

    RegistrationTokens tokens;
    // UnpackTo compares the type name in the URL with the target's before it looks at the bytes.
    // Without that check the bytes could be misread, since field 1 is length-delimited in both
    // types.
    EXPECT_FALSE(message.payload().UnpackTo(&tokens));
    Routes back;
    // This has to be an ASSERT, because route(0) below is out of range if nothing was unpacked.
    ASSERT_TRUE(message.payload().UnpackTo(&back));
    EXPECT_EQ(back.route(0).path(), "/routes");
}

}  // namespace
