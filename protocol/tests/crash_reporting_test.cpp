// The crash-reporting messages (vyro/protocol/crash_reporting.proto).
#include "vyro/protocol/crash_reporting.pb.h"

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
using vyro::protocol::crash_reporting::ManualEvent;

TEST(crash_reporting_schema, wire_forms)
{
    // Each row holds a label, a full message name, a value in text format and the bytes expected
    // for it, where quoted text stands for its own characters. A tag is the field number times
    // eight plus the wire type, so 1A is field 3 with a length, and 1A 03 '1.2' carries the three
    // characters of version_number. The empty middle attachment keeps its own 1A 00, since
    // dropping it would shift the elements after it.
    const wire_case cases[] = {
        {"enabled", "vyro.protocol.crash_reporting.Status", "enabled: true", "08 01"},
        {"default status", "vyro.protocol.crash_reporting.Status", "", ""},
        {"prompted only", "vyro.protocol.crash_reporting.Status", "user_prompted: true", "10 01"},
        {"version", "vyro.protocol.crash_reporting.Status", "enabled: true version_number: \"1.2\"",
         "08 01 1A 03 '1.2'"},
        {"attachments keep empty elements in order", "vyro.protocol.crash_reporting.ManualEvent",
         "action: SEND message: \"m\" attachments: [\"a.log\", \"\", \"b.log\"]",
         "08 01 12 01 'm' 1A 05 'a.log' 1A 00 1A 05 'b.log'"},
        {"cancel", "vyro.protocol.crash_reporting.ManualEvent", "action: CANCEL", "08 02"},
        {"no user", "vyro.protocol.crash_reporting.UserInfo", "", ""},
        {"user", "vyro.protocol.crash_reporting.UserInfo",
         "user_id: \"0f8fad5b-d9cb-469f-a165-70867728950e\" user_name: \"ann\"",
         "0A 24 '0f8fad5b-d9cb-469f-a165-70867728950e' 12 03 'ann'"},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

TEST(crash_reporting_schema, json_forms)
{
    // With the first flag true, fields at their default are printed too, so an empty Status gives
    // all three keys. With it false they stay out, as in the second row.
    const json_case cases[] = {
        {"default status with defaults", "vyro.protocol.crash_reporting.Status", "", true, false,
         R"({"enabled":false,"userPrompted":false,"versionNumber":""})"},
        {"enabled", "vyro.protocol.crash_reporting.Status", "enabled: true", false, false, R"({"enabled":true})"},
        {"manual event", "vyro.protocol.crash_reporting.ManualEvent",
         "action: SEND message: \"m\" attachments: [\"a\", \"\", \"b\"]", false, false,
         R"({"action":"SEND","message":"m","attachments":["a","","b"]})"},
        {"user", "vyro.protocol.crash_reporting.UserInfo", "user_id: \"u\" user_name: \"n\"", false, false,
         R"({"userId":"u","userName":"n"})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(crash_reporting_schema, undeclared_action_survives_a_round_trip)
{
    ManualEvent event;
    // These bytes are field 1 with the varint 5, outside the declared 0 to 2. Proto3 enums are
    // open, so the number is stored as it came and written back, and code that switches on
    // action() has to expect values without a name.
    ASSERT_TRUE(event.ParseFromString(unhex("08 05")));
    EXPECT_EQ(event.action(), 5);
    EXPECT_FALSE(ManualEvent::Action_IsValid(5));
    EXPECT_EQ(hex(event.SerializeAsString()), "08 05");
}

TEST(crash_reporting_schema, invalid_utf8_strings_fail_the_parse)
{
    // Byte 80 is a UTF-8 continuation byte with no lead byte before it, so each string ending in
    // it is invalid. The third row puts a good attachment first, to show that one bad element
    // fails the whole message.
    const struct {
        const char* type;
        const char* bytes;
    } cases[] = {
        {"vyro.protocol.crash_reporting.Status", "1A 01 80"},
        {"vyro.protocol.crash_reporting.ManualEvent", "12 01 80"},
        {"vyro.protocol.crash_reporting.ManualEvent", "1A 01 'a' 1A 01 80"},
        {"vyro.protocol.crash_reporting.UserInfo", "0A 01 80"},
        {"vyro.protocol.crash_reporting.UserInfo", "12 01 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        auto message = new_message(c.type);
        EXPECT_FALSE(message->ParseFromString(unhex(c.bytes)));
    }
}

TEST(crash_reporting_schema, enum_ranges)
{
    // ARRAYSIZE is the highest value plus one, so declaring an action above 2 stops the build
    // here.
    static_assert(ManualEvent::Action_MIN == 0 && ManualEvent::Action_MAX == 2 && ManualEvent::Action_ARRAYSIZE == 3);
    EXPECT_TRUE(vyro::protocol::crash_reporting::ManualEvent_Action_IsValid(2));
    EXPECT_FALSE(vyro::protocol::crash_reporting::ManualEvent_Action_IsValid(3));
}

}  // namespace
