// The common value types (vyro/protocol/util.proto).
#include "vyro/protocol/util.pb.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
namespace pu = vyro::protocol::util;

TEST(util_schema, wire_forms)
{
    // A negative int32 is sign-extended to 64 bits, so -1 takes ten bytes after its key. The
    // largest uint64 also takes ten: nine bytes of seven bits and a last one for bit 63. Ranges
    // are stored without clamping or reordering, as in minimum 10 with maximum 0. The color
    // members form a oneof and track presence, so an empty hex is written as 1A 00, whereas an
    // empty tag, a plain field, takes no bytes.
    const wire_case cases[] = {
        {"path", "vyro.protocol.util.File", "path: \"a\"", "0A 01 'a'"},
        {"enable and bool value share a form", "vyro.protocol.util.Enable", "enabled: true", "08 01"},
        {"bool value", "vyro.protocol.util.BoolValue", "value: true", "08 01"},
        {"date only", "vyro.protocol.util.Time", "date_time: 1", "30 01"},
        {"time fields in number order", "vyro.protocol.util.Time", "milliseconds: 1 seconds: 2 minutes: 3 date_time: 4",
         "08 01 10 02 18 03 30 04"},
        {"largest date", "vyro.protocol.util.Time", "date_time: 18446744073709551615",
         "30 FF FF FF FF FF FF FF FF FF 01"},
        {"float 0.1", "vyro.protocol.util.Number", "value: 0.1", "0D CD CC CC 3D"},
        {"infinity is written", "vyro.protocol.util.Number", "value: inf", "0D 00 00 80 7F"},
        {"int -1 in eleven bytes", "vyro.protocol.util.Int", "value: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
        {"range kept as given", "vyro.protocol.util.RangeInt", "minimum: 10 maximum: 0 value: 20 step: -1",
         "08 0A 18 14 20 FF FF FF FF FF FF FF FF FF 01"},
        {"float range", "vyro.protocol.util.RangeFloat", "minimum: 0 maximum: 1 value: 0.5 step: 0.1",
         "15 00 00 80 3F 1D 00 00 00 3F 25 CD CC CC 3D"},
        {"empty element kept", "vyro.protocol.util.StringList", "values: [\"\", \"a\"]", "0A 00 0A 01 'a'"},
        {"zero rgba is present", "vyro.protocol.util.Color", "rgba {}", "0A 00"},
        {"zero hsv is present", "vyro.protocol.util.Color", "hsv {}", "12 00"},
        {"empty hex is present", "vyro.protocol.util.Color", "hex: \"\"", "1A 00"},
        {"hex and tag", "vyro.protocol.util.Color", "hex: \"#fff\" tag: \"t\"", "1A 04 '#fff' 22 01 't'"},
        {"rgba components", "vyro.protocol.util.Color", "rgba { red: 1 alpha: 0.5 } tag: \"x\"",
         "0A 0A 0D 00 00 80 3F 25 00 00 00 3F 22 01 'x'"},
        {"no member set", "vyro.protocol.util.Color", "", ""},
        {"easing carries nothing", "vyro.protocol.util.Easing", "", ""},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

TEST(util_schema, json_forms)
{
    // Floats print with the fewest digits that read back the same: six are enough for 0.1, while
    // one third needs nine. JSON has no infinity, so it becomes a quoted word. A chosen color
    // member prints even when it is all zero, but an unset one stays out with defaults turned on,
    // so the reader can still see which one was selected.
    const json_case cases[] = {
        {"date as a string", "vyro.protocol.util.Time", "date_time: 1", false, false, R"({"dateTime":"1"})"},
        {"largest date", "vyro.protocol.util.Time", "date_time: 18446744073709551615", false, false,
         R"({"dateTime":"18446744073709551615"})"},
        {"date 0 with defaults is a string too", "vyro.protocol.util.Time", "", true, false,
         R"({"milliseconds":0,"seconds":0,"minutes":0,"dateTime":"0"})"},
        {"0.1 in six digits", "vyro.protocol.util.Number", "value: 0.1", false, false, R"({"value":0.1})"},
        {"one third in nine digits", "vyro.protocol.util.Number", "value: 0.333333343", false, false,
         R"({"value":0.333333343})"},
        {"2^24", "vyro.protocol.util.Number", "value: 16777216", false, false, R"({"value":16777216})"},
        {"infinity", "vyro.protocol.util.Number", "value: inf", false, false, R"({"value":"Infinity"})"},
        {"minus infinity", "vyro.protocol.util.Number", "value: -inf", false, false, R"({"value":"-Infinity"})"},
        {"negative int", "vyro.protocol.util.Int", "value: -1", false, false, R"({"value":-1})"},
        {"enable key", "vyro.protocol.util.Enable", "enabled: true", false, false, R"({"enabled":true})"},
        {"bool value key", "vyro.protocol.util.BoolValue", "value: true", false, false, R"({"value":true})"},
        {"list", "vyro.protocol.util.StringList", "values: [\"\", \"a\"]", false, false, R"({"values":["","a"]})"},
        {"zero rgba", "vyro.protocol.util.Color", "rgba {}", false, false, R"({"rgba":{}})"},
        {"zero rgba with defaults", "vyro.protocol.util.Color", "rgba {}", true, false,
         R"({"rgba":{"red":0,"green":0,"blue":0,"alpha":0},"tag":""})"},
        {"unset member stays out with defaults", "vyro.protocol.util.Color", "", true, false, R"({"tag":""})"},
        {"hex", "vyro.protocol.util.Color", "hex: \"#00ff00\" tag: \"accent\"", false, false,
         R"({"hex":"#00ff00","tag":"accent"})"},
        {"hsv", "vyro.protocol.util.Color", "hsv { hue: 120 saturation: 1 value: 0.5 alpha: 1 }", false, false,
         R"({"hsv":{"hue":120,"saturation":1,"value":0.5,"alpha":1}})"},
        {"easing", "vyro.protocol.util.Easing", "", true, false, "{}"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(util_schema, nan_is_written_and_printed)
{
    pu::Number number;
    number.set_value(std::numeric_limits<float>::quiet_NaN());
    std::string bytes = number.SerializeAsString();
    // One key byte plus four bytes of float. Fatal, because the memcpy below reads bytes 1 to 4.
    ASSERT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], '\x0D');
    float read;
    // Copies the wire bytes straight into a float, which relies on a little-endian host, as the
    // wire order is little-endian.
    std::memcpy(&read, bytes.data() + 1, 4);
    // NaN is unequal to everything, itself included, so isnan is needed; EXPECT_EQ would fail even
    // on a correct value.
    EXPECT_TRUE(std::isnan(read));
    EXPECT_EQ(vyro::util::protobuf::to_string(number, false, false), R"({"value":"NaN"})");

    pu::Number back;
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"value":"NaN"})", &back, false, false));
    EXPECT_TRUE(std::isnan(back.value()));
}

// The protobuf release in use (3.21) decides presence of a float by its bit
// pattern: +0.0 is left out, but -0.0 is written and keeps its sign (the 3.11
// series dropped it too). Nothing in the system interprets the sign of zero.
TEST(util_schema, only_positive_zero_is_left_out)
{
    pu::Number number;
    number.set_value(0.0f);
    EXPECT_EQ(number.SerializeAsString(), "");
    number.set_value(-0.0f);
    // The sign is the top bit, and little-endian order places it last, hence the closing 80.
    EXPECT_EQ(hex(number.SerializeAsString()), "0D 00 00 00 80");
    pu::Number back;
    ASSERT_TRUE(back.ParseFromString(number.SerializeAsString()));
    // -0.0f == 0.0f holds, so this line checks the value only; the sign is covered by the bytes
    // above.
    EXPECT_EQ(back.value(), 0.0f);
}

TEST(util_schema, time_keeps_unknown_numbers_and_low_bits)
{
    pu::Time time;
    // 20 05 is field 4, which Time does not declare. The parse keeps it as an unknown field.
    ASSERT_TRUE(time.ParseFromString(unhex("20 05 30 01")));
    EXPECT_EQ(time.date_time(), 1u);
    // Known fields are written first and unknown ones after them, so the order differs from the
    // input although nothing is lost.
    EXPECT_EQ(hex(time.SerializeAsString()), "30 01 20 05");
    // The JSON form has no place for unknown fields, so passing a message through JSON drops them.
    EXPECT_EQ(vyro::util::protobuf::to_string(time, false, false), R"({"dateTime":"1"})");

    // 2^32 + 5 into a uint32 field keeps the low 32 bits.
    ASSERT_TRUE(time.ParseFromString(unhex("08 85 80 80 80 10")));
    // The final byte 10 adds 16 shifted left by 28, which is 2^32 and falls off the top; 5
    // remains. The parse still reports success, so an oversized number is not noticed here.
    EXPECT_EQ(time.milliseconds(), 5u);
}

TEST(util_schema, last_oneof_member_in_the_input_decides)
{
    pu::Color color;
    // The input holds an rgba with red 1, then hex "h". Reading the second member frees the first,
    // as a oneof holds one member at a time.
    ASSERT_TRUE(color.ParseFromString(unhex("0A 05 0D 00 00 80 3F 1A 01 'h'")));
    EXPECT_EQ(color.color_types_case(), pu::Color::kHex);
    EXPECT_FALSE(color.has_rgba());
    EXPECT_EQ(color.hex(), "h");

    // Two rgba occurrences merge: red from the first, green from the second.
    ASSERT_TRUE(color.ParseFromString(unhex("0A 05 0D 00 00 80 3F 0A 05 15 00 00 00 3F")));
    ASSERT_EQ(color.color_types_case(), pu::Color::kRgba);
    EXPECT_EQ(color.rgba().red(), 1.0f);
    EXPECT_EQ(color.rgba().green(), 0.5f);

    // ParseFromString clears the message first, so the colors from the step before do not carry
    // over. The empty rgba still selects its member, and the case value equals the field number,
    // 1.
    ASSERT_TRUE(color.ParseFromString(unhex("0A 00")));
    EXPECT_EQ(color.color_types_case(), 1);
}

TEST(util_schema, setting_a_member_releases_the_other)
{
    pu::Color color;
    color.mutable_rgba()->set_red(1);
    color.set_tag("t");
    // Selecting hex destroys the rgba message, so a pointer kept from mutable_rgba() would dangle
    // after this line.
    color.set_hex("#fff");
    EXPECT_EQ(color.color_types_case(), 3);
    // The getter of an inactive member returns the default instance, so red reads as 0 and not as
    // the 1 set earlier. Look at color_types_case() before trusting a component.
    EXPECT_EQ(color.rgba().red(), 0.0f);
    color.clear_color_types();
    EXPECT_EQ(color.color_types_case(), 0);
    // The tag sits outside the oneof and survives both the switch to hex and the clearing.
    EXPECT_EQ(color.tag(), "t");
    // A null pointer clears the oneof and selects nothing, so the case stays 0 instead of becoming
    // hsv.
    color.set_allocated_hsv(nullptr);
    EXPECT_EQ(color.color_types_case(), 0);
}

TEST(util_schema, two_color_members_in_json_fail)
{
    pu::Color color;
    google::protobuf::util::Status status;
    // Stricter than the binary form, where the last member wins: JSON members have no meaningful
    // order, so two choices are an error. The optional last argument receives the reason.
    EXPECT_FALSE(
        vyro::util::protobuf::proto_from_json_string(R"({"rgba":{},"hex":"#fff"})", &color, true, false, &status));
    EXPECT_FALSE(status.ok());
}

TEST(util_schema, invalid_utf8_fails_the_parse_but_is_written)
{
    // One bad element fails the entire message, even after a valid one, as in the StringList row;
    // the last row does the same with a tag that follows a valid empty rgba.
    const struct {
        const char* type;
        const char* bytes;
    } cases[] = {
        {"vyro.protocol.util.File", "0A 01 FF"},
        {"vyro.protocol.util.StringList", "0A 01 'a' 0A 01 FF"},
        {"vyro.protocol.util.Color", "1A 01 FF"},
        {"vyro.protocol.util.Color", "0A 00 22 01 FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        auto message = new_message(c.type);
        EXPECT_FALSE(message->ParseFromString(unhex(c.bytes)));
    }
    pu::Color color;
    color.set_tag("\xFF");
    // Serialising does not refuse the bad byte, so a program can write a message that its reader
    // rejects. Text from outside has to be checked before it is set.
    EXPECT_EQ(hex(color.SerializeAsString()), "22 01 FF");
}

TEST(util_schema, easing_keeps_what_it_reads)
{
    pu::Easing easing;
    // Easing declares no fields, so both entries are unknown to it. They are stored and written
    // back unchanged, with 'x' appearing as its code 78.
    ASSERT_TRUE(easing.ParseFromString(unhex("08 01 12 01 'x'")));
    EXPECT_EQ(hex(easing.SerializeAsString()), "08 01 12 01 78");
}

TEST(util_schema, easing_type_values)
{
    static_assert(pu::Easing::Type_MIN == pu::Easing::LINEAR);
    static_assert(pu::Easing::Type_MAX == pu::Easing::NONE);
    // The array size is the highest value plus one, so NONE is 255. A table indexed by type needs
    // 256 slots, and most of them are unused.
    static_assert(pu::Easing::Type_ARRAYSIZE == 256);
    for (int v : {0, 40, 255})
        EXPECT_TRUE(pu::Easing_Type_IsValid(v)) << v;
    // 41 and 254 are the two ends of the gap between the ordinary curves and NONE. A loop from
    // Type_MIN to Type_MAX therefore has to ask Easing_Type_IsValid for each number.
    for (int v : {-1, 41, 254, 256})
        EXPECT_FALSE(pu::Easing_Type_IsValid(v)) << v;
    // 0 to 40 gives 41 values, and 255 makes 42. Adding a curve changes this count and the start
    // of the gap above.
    EXPECT_EQ(pu::Easing_Type_descriptor()->value_count(), 42);
}

}  // namespace
