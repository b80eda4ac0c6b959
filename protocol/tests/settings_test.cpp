// The settings store's messages (vyro/protocol/settings.proto).
#include "vyro/protocol/settings.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
using vyro::protocol::settings::Error;
using vyro::protocol::settings::Event;
using vyro::protocol::settings::KeyValue;

TEST(settings_schema, wire_forms)
{
    // The value members belong to a oneof, which records which one is set, so even false or an
    // empty text is written: 20 00 is field 4 with value 0. Plain fields at their default, such as
    // key or an action of 0, are left out. A double is eight bytes, lowest first, so 1.0
    // (0x3FF0000000000000) ends in F0 3F. An int of -1 needs a ten-byte varint after its tag. In
    // the update each nested setting is 3 + 2 = 5 bytes long, hence the two lengths of 05.
    const wire_case cases[] = {
        {"no value", "vyro.protocol.settings.KeyValue", "", ""},
        {"bool false is written", "vyro.protocol.settings.KeyValue", "bool_value: false", "20 00"},
        {"double 1.0", "vyro.protocol.settings.KeyValue", "double_value: 1.0", "29 00 00 00 00 00 00 F0 3F"},
        {"int -1 in eleven bytes", "vyro.protocol.settings.KeyValue", "int_value: -1",
         "30 FF FF FF FF FF FF FF FF FF 01"},
        {"empty string is written", "vyro.protocol.settings.KeyValue", "string_value: \"\"", "3A 00"},
        {"key and text", "vyro.protocol.settings.KeyValue", "key: \"dpi\" string_value: \"800\"",
         "0A 03 'dpi' 3A 03 '800'"},
        {"unused time texts", "vyro.protocol.settings.KeyValue",
         "key: \"k\" created_time: \"c\" last_modified_time: \"m\" bool_value: true",
         "0A 01 'k' 12 01 'c' 1A 01 'm' 20 01"},
        {"added with empty old setting", "vyro.protocol.settings.Event", "action: ADDED old_setting {}", "08 02 12 00"},
        {"updated", "vyro.protocol.settings.Event",
         "action: UPDATED old_setting { key: \"a\" int_value: 1 } new_setting { key: \"a\" int_value: 2 }",
         "08 01 12 05 0A 01 'a' 30 01 1A 05 0A 01 'a' 30 02"},
        {"default event", "vyro.protocol.settings.Event", "", ""},
        {"permissions", "vyro.protocol.settings.Error", "code: PERMISSIONS", "08 01"},
        {"unknown code is the default", "vyro.protocol.settings.Error", "code: UNKNOWN", ""},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

TEST(settings_schema, json_forms)
{
    // Printing defaults fills in the plain strings but no member of the oneof, since that would
    // claim a value that was never set. 64-bit integers are printed in quotes because many JSON
    // readers hold numbers as doubles, which cannot represent 2^53 + 1 = 9007199254740993 and
    // would round it to ...992. Doubles stay bare numbers.
    const json_case cases[] = {
        {"bool false is printed", "vyro.protocol.settings.KeyValue", "bool_value: false", false, false,
         R"({"boolValue":false})"},
        {"defaults never add an unset member", "vyro.protocol.settings.KeyValue", "", true, false,
         R"({"key":"","createdTime":"","lastModifiedTime":""})"},
        {"defaults and a set member", "vyro.protocol.settings.KeyValue", "key: \"k\" string_value: \"\"", true, false,
         R"({"key":"k","createdTime":"","lastModifiedTime":"","stringValue":""})"},
        {"2^53 + 1 keeps every digit", "vyro.protocol.settings.KeyValue", "int_value: 9007199254740993", false, false,
         R"({"intValue":"9007199254740993"})"},
        {"double as a number", "vyro.protocol.settings.KeyValue", "double_value: 2.5", false, false,
         R"({"doubleValue":2.5})"},
        {"event with an empty old setting", "vyro.protocol.settings.Event", "action: ADDED old_setting {}", false,
         false, R"({"action":"ADDED","oldSetting":{}})"},
        {"event by name", "vyro.protocol.settings.Event", "action: DELETED old_setting { key: \"a\" bool_value: true }",
         false, false, R"({"action":"DELETED","oldSetting":{"key":"a","boolValue":true}})"},
        {"error code", "vyro.protocol.settings.Error", "code: PERMISSIONS", false, false, R"({"code":"PERMISSIONS"})"},
        {"error default with defaults", "vyro.protocol.settings.Error", "", true, false, R"({"code":"UNKNOWN"})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(settings_schema, last_member_set_wins)
{
    KeyValue value;
    // The case value is an enum whose numbers are the members' field numbers, with 0 for none. It
    // is compared both with the number and with the name so that neither can change unnoticed.
    EXPECT_EQ(value.value_case(), 0);
    EXPECT_EQ(value.value_case(), KeyValue::VALUE_NOT_SET);
    value.set_int_value(5);
    // Setting one member of a oneof clears the one set before, so the 5 is gone after this call.
    value.set_string_value("x");
    EXPECT_EQ(value.value_case(), KeyValue::kStringValue);
    EXPECT_EQ(value.value_case(), 7);
    // Reading a member that is not the current one is allowed and gives its default. A 0 here does
    // not tell whether an int was stored; only value_case() does.
    EXPECT_EQ(value.int_value(), 0);
    // This clears whichever member is set, and the string getter then falls back to the empty
    // default.
    value.clear_value();
    EXPECT_EQ(value.value_case(), 0);
    EXPECT_TRUE(value.string_value().empty());
}

TEST(settings_schema, two_members_in_binary_keep_the_last_but_in_json_fail)
{
    KeyValue value;
    // Tag 29 is field 5 holding the double 1.0, and 30 07 is field 6 holding the int 7. The binary
    // parser handles fields in the order they arrive and each one replaces the member before it,
    // so the int remains.
    ASSERT_TRUE(value.ParseFromString(unhex("29 00 00 00 00 00 00 F0 3F 30 07")));
    EXPECT_EQ(value.value_case(), KeyValue::kIntValue);
    EXPECT_EQ(value.int_value(), 7);

    // JSON allows no such replacement: a second member of the same oneof is an error. The int is
    // quoted as the printer would write it, so its form is not what makes the parse fail.
    KeyValue from_json;
    google::protobuf::util::Status status;
    EXPECT_FALSE(vyro::util::protobuf::proto_from_json_string(R"({"doubleValue":1.0,"intValue":"2"})", &from_json, true,
                                                              false, &status));
    EXPECT_FALSE(status.ok());
    // The double comes first in the text, yet the failed parse must not leave it behind in the
    // message.
    EXPECT_EQ(from_json.value_case(), KeyValue::VALUE_NOT_SET);
}

TEST(settings_schema, undeclared_action_survives_a_round_trip)
{
    Event event;
    // Action 7 lies beyond the greatest declared value, 3. It is kept in the ordinary field, so it
    // is written back unchanged, and the JSON printer, having no name for it, prints the bare
    // number.
    ASSERT_TRUE(event.ParseFromString(unhex("08 07")));
    EXPECT_EQ(event.action(), 7);
    EXPECT_FALSE(Event::Action_IsValid(7));
    EXPECT_EQ(hex(event.SerializeAsString()), "08 07");
    EXPECT_EQ(vyro::util::protobuf::to_string(event, false, false), R"({"action":7})");
}

TEST(settings_schema, equality_tells_value_kinds_apart)
{
    using google::protobuf::util::MessageDifferencer;
    // One pair differs only in whether false was set or nothing was, the other only in the member
    // that holds the number 1. Code that looks for changed settings by comparing messages thus
    // sees a change of kind even when the values look alike.
    KeyValue with_false, without_value, int_one, double_one;
    with_false.set_key("k");
    with_false.set_bool_value(false);
    without_value.set_key("k");
    int_one.set_int_value(1);
    double_one.set_double_value(1.0);
    EXPECT_FALSE(MessageDifferencer::Equals(with_false, without_value));
    EXPECT_FALSE(MessageDifferencer::Equals(int_one, double_one));
    // The copy must carry over which member is set as well as its value, or the comparison would
    // fail.
    KeyValue copy(int_one);
    EXPECT_TRUE(MessageDifferencer::Equals(copy, int_one));
}

TEST(settings_schema, invalid_utf8_strings_fail_the_parse)
{
    // Each row is a tag, length 1 and the byte FF, which is never valid UTF-8. The tags are those
    // of fields 1, 2, 3 and 7; the last is the string inside the oneof, which is checked like the
    // plain ones.
    for (const char* bytes : {"0A 01 FF", "12 01 FF", "1A 01 FF", "3A 01 FF"}) {
        SCOPED_TRACE(bytes);
        KeyValue value;
        EXPECT_FALSE(value.ParseFromString(unhex(bytes)));
    }
}

TEST(settings_schema, enum_ranges)
{
    // Both enums count up from 0, so ARRAYSIZE, the greatest value plus one, is also the number of
    // values. A new value at the end breaks the build here until the limits are updated.
    static_assert(Event::Action_MIN == 0 && Event::Action_MAX == 3 && Event::Action_ARRAYSIZE == 4);
    static_assert(Error::Code_MIN == 0 && Error::Code_MAX == 1 && Error::Code_ARRAYSIZE == 2);
    // Each pair tests the last declared value and the first number after it.
    EXPECT_TRUE(vyro::protocol::settings::Event_Action_IsValid(3));
    EXPECT_FALSE(vyro::protocol::settings::Event_Action_IsValid(4));
    EXPECT_TRUE(vyro::protocol::settings::Error_Code_IsValid(1));
    EXPECT_FALSE(vyro::protocol::settings::Error_Code_IsValid(2));
}

}  // namespace
