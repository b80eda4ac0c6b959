// The top-level messages of vyro/protocol/integrations.proto after the
// integration record: instances and identities, status and state, options
// addressed by key path, installs, SDK registrations, OBS status, legacy
// wheels.
#include "vyro/protocol/integrations.pb.h"

#include <cmath>
#include <limits>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
namespace pi = vyro::protocol::integrations;
namespace pb = vyro::util::protobuf;

// Serializes a message with map entries sorted by key. Plain serialization leaves the order of map
// entries open, so the maps test below compares its expected bytes with this result; a message
// without maps gives the same bytes either way.
std::string deterministic(const google::protobuf::Message& message)
{
    // The string must outlive both streams, so it is declared outside their scope. Closing the
    // inner block destroys the coded stream and then the string stream, which hands back the
    // unused end of the buffer. Returning from inside the block could copy the string with surplus
    // bytes still on it.
    std::string out;
    {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Must come before the write: the setting belongs to this stream and is read while the map
        // entries are being written.
        coded.SetSerializationDeterministic(true);
        message.SerializeToCodedStream(&coded);
    }
    return out;
}

// Pairs the text form of a message with the bytes it must serialize to. A record opens with its
// tag, the field number times 8 plus the wire type: 0A is field 1 with a length, 10 is field 2 as
// a varint, 20 is field 4 as a varint. Fields are written in number order, whatever order the text
// uses, so sdk_type given first still comes last as 20 01.
TEST(integration_status, wire_forms)
{
    // Columns are label, type, text and bytes, where quoted characters stand for their ASCII
    // codes. Varints carry seven bits per byte, low group first: bitrate 6000 is 46 * 128 + 112,
    // hence F0 2E, and value 900 is 7 * 128 + 4, hence 84 07. A negative enum or int32 is
    // sign-extended to 64 bits and takes ten bytes. A map entry is a nested record: 0A 08 holds
    // three bytes of key and five of value. Fixed-width numbers are little-endian, so 0.5 as a
    // double ends in E0 3F.
    const wire_case cases[] = {
        {"empty instance", "vyro.protocol.integrations.InstanceInfo", "", ""},
        {"instance", "vyro.protocol.integrations.InstanceInfo",
         "sdk_type: LIGHTING instance_guid: \"i\" integration_guid: \"g\"", "0A 01 67 1A 01 69 20 01"},
        {"empty guid is still set", "vyro.protocol.integrations.InstanceInfo", "integration_guid: \"\"", "0A 00"},
        {"identifier", "vyro.protocol.integrations.InstanceInfo", "integration_identifier: \"n\"", "12 01 'n'"},
        {"undeclared sdk type", "vyro.protocol.integrations.InstanceInfo", "sdk_type: 99", "20 63"},
        {"negative sdk type", "vyro.protocol.integrations.InstanceInfo", "sdk_type: -1",
         "20 FF FF FF FF FF FF FF FF FF 01"},
        {"one empty instance", "vyro.protocol.integrations.AllInstanceInfos", "instances_stack {}", "0A 00"},
        {"packed sdks", "vyro.protocol.integrations.IntegrationInstances", "active_sdks: [LIGHTING, LCD]",
         "0A 02 01 02"},
        {"duplicates kept", "vyro.protocol.integrations.IntegrationInstances", "active_sdks: [WHEEL, WHEEL, 9]",
         "0A 03 05 05 09"},
        {"no sdks", "vyro.protocol.integrations.IntegrationInstances", "", ""},
        {"active integration", "vyro.protocol.integrations.ActiveIntegrations",
         "integrations { key: \"a\" value { active_sdks: LIGHTING } }", "0A 08 0A 01 61 12 03 0A 01 01"},
        {"empty key and value", "vyro.protocol.integrations.ActiveIntegrations", "integrations { key: \"\" value {} }",
         "0A 04 0A 00 12 00"},
        {"integration list", "vyro.protocol.integrations.Integrations", "integrations { name: \"n\" } integrations {}",
         "0A 03 22 01 'n' 0A 00"},
        {"id", "vyro.protocol.integrations.IntegrationID", "guid: \"g\"", "0A 01 'g'"},
        {"ids with an empty one", "vyro.protocol.integrations.IntegrationIDs", "guids: [\"\", \"x\"]",
         "0A 00 0A 01 78"},

        {"empty status", "vyro.protocol.integrations.EnabledStatus", "", ""},
        {"status", "vyro.protocol.integrations.EnabledStatus",
         "sdk_type: LIGHTING application_id: \"a\" enabled: true guid: \"g\"", "0A 01 67 10 01 1A 01 61 20 01"},
        {"status with an undeclared sdk type", "vyro.protocol.integrations.EnabledStatus", "sdk_type: 9", "20 09"},
        {"status with a negative sdk type", "vyro.protocol.integrations.EnabledStatus", "sdk_type: -1",
         "20 FF FF FF FF FF FF FF FF FF 01"},
        {"launch status", "vyro.protocol.integrations.LaunchStatus", "guid: \"g\" launch_type: ON_STARTUP",
         "0A 01 'g' 10 02"},
        {"state not installed", "vyro.protocol.integrations.IntegrationStates", "integrations { key: \"a\" value {} }",
         "0A 05 0A 01 61 12 00"},
        {"state installed", "vyro.protocol.integrations.IntegrationStates",
         "integrations { key: \"b\" value { installed: true } }", "0A 07 0A 01 62 12 02 08 01"},
        {"fetched option is present", "vyro.protocol.integrations.SpecificConfigOption", "config_option {}", "1A 00"},
        {"option by key path", "vyro.protocol.integrations.SpecificConfigOption",
         "guid: \"g\" full_key_path: \"a.b\" config_option { label: \"l\" } sdk_type: LCD",
         "0A 01 'g' 12 03 'a.b' 1A 03 0A 01 'l' 20 02"},
        {"community integration", "vyro.protocol.integrations.CommunityIntegration",
         "name: \"n\" description: \"d\" download_url: \"u\"", "0A 01 'n' 12 01 'd' 1A 01 'u'"},
        {"install", "vyro.protocol.integrations.Install", "guid: \"x\" custom_tags { key: \"k\" value: \"v\" }",
         "0A 01 78 12 06 0A 01 6B 12 01 76"},
        {"install without tags", "vyro.protocol.integrations.Install", "guid: \"x\"", "0A 01 78"},

        {"identifier", "vyro.protocol.integrations.SDKIntegration", "integration_identifier: \"b\"", "12 01 62"},
        {"empty SDK integration", "vyro.protocol.integrations.SDKIntegration", "", ""},
        {"wheel", "vyro.protocol.integrations.SDKIntegration", "integration_type: WHEEL", "50 05"},
        {"SDK integration", "vyro.protocol.integrations.SDKIntegration",
         "app_path: \"p\" name: \"n\" author: \"a\" description: \"d\" icon: \"i\" poster: \"q\" "
         "manual_registration: true integration_type: ACTION",
         "0A 01 'p' 1A 01 'n' 22 01 'a' 2A 01 'd' 32 01 'i' 3A 01 'q' 40 01 50 04"},
        {"SDK option", "vyro.protocol.integrations.SDKConfigOption",
         "app_path: \"p\" full_key_path: \"k\" default_config_option {} sdk_type: VELK_CONTROL",
         "0A 01 'p' 12 01 'k' 1A 00 20 03"},
        {"empty OBS", "vyro.protocol.integrations.OBS", "", ""},
        {"OBS status", "vyro.protocol.integrations.OBS.StatusUpdate",
         "current_state: STREAMING in_studio_mode: true bitrate: 6000 framerate: 60 uptime: \"1:00\" "
         "cpu_usage: 0.5 active_profile: \"p\" active_collection: \"c\" active_scene: \"s\"",
         "08 02 10 01 18 F0 2E 20 3C 2A 04 '1:00' 31 00 00 00 00 00 00 E0 3F 3A 01 'p' 42 01 'c' 4A 01 's'"},
        {"negative bitrate", "vyro.protocol.integrations.OBS.StatusUpdate", "bitrate: -1",
         "18 FF FF FF FF FF FF FF FF FF 01"},
        {"undeclared state", "vyro.protocol.integrations.OBS.StatusUpdate", "current_state: 7", "08 07"},
        {"present zero LEDs", "vyro.protocol.integrations.LegacyWheel", "leds {}", "22 00"},
        {"legacy wheel", "vyro.protocol.integrations.LegacyWheel",
         "product_id: 7 device_instance: \"d\" operating_range { value: 900 } "
         "leds { rpm_current: 1 rpm_first: 0.5 rpm_redline: 2 }",
         "08 07 12 01 'd' 1A 03 08 84 07 22 0F 0D 00 00 80 3F 15 00 00 00 3F 1D 00 00 00 40"},
    };
    // Rows name their type as a string, so one loop serves every message and a new case needs no
    // more than a new row.
    for (const auto& c : cases)
        check_wire_case(c);
}

// Covers input that the serializer itself would not produce, such as split records, wrong wire
// types and unknown numbers. Each row gives the bytes read, the resulting text and the bytes
// written afterwards, which may differ from the input because writing puts them in regular form.
TEST(integration_status, read_forms)
{
    // Known fields are written first and unknown records after them: 48 05 20 01 comes back as 20
    // 01 48 05. A known number with the wrong wire type counts as unknown too, so 22 00 is kept
    // but leaves sdk_type unset. Repeated enums are read packed or one by one and written packed:
    // 08 01 08 02 becomes 0A 02 01 02. A singular message that occurs twice is merged: the label
    // from the first record and display_order from the second end up in one record of five bytes.
    const read_case cases[] = {
        {"both identification members: the later", "vyro.protocol.integrations.InstanceInfo", "0A 01 67 12 01 6E",
         "integration_identifier: \"n\"", "12 01 6E"},
        {"undeclared sdk type kept", "vyro.protocol.integrations.InstanceInfo", "20 63", "sdk_type: 99", "20 63"},
        {"sdk type as an empty record stays unknown", "vyro.protocol.integrations.InstanceInfo", "22 00 1A 01 'i'",
         "instance_guid: \"i\"", "1A 01 'i' 22 00"},
        {"unknown number kept", "vyro.protocol.integrations.InstanceInfo", "48 05 20 01", "sdk_type: LIGHTING",
         "20 01 48 05"},
        {"unpacked sdks", "vyro.protocol.integrations.IntegrationInstances", "08 01 08 02",
         "active_sdks: [LIGHTING, LCD]", "0A 02 01 02"},
        {"packed and unpacked mixed", "vyro.protocol.integrations.IntegrationInstances", "0A 01 01 08 02",
         "active_sdks: [LIGHTING, LCD]", "0A 02 01 02"},
        {"later entry of a key wins whole", "vyro.protocol.integrations.ActiveIntegrations",
         "0A 08 0A 01 'a' 12 03 0A 01 01 0A 08 0A 01 'a' 12 03 0A 01 02",
         "integrations { key: \"a\" value { active_sdks: LCD } }", "0A 08 0A 01 'a' 12 03 0A 01 02",
         "integrations {\n  key: \"a\"\n  value {\n    active_sdks: LIGHTING\n  }\n}\n"
         "integrations {\n  key: \"a\"\n  value {\n    active_sdks: LCD\n  }\n}\n"},
        {"flag varint 2", "vyro.protocol.integrations.EnabledStatus", "10 02", "enabled: true", "10 01"},
        {"flag as an empty record stays unknown", "vyro.protocol.integrations.EnabledStatus", "12 00 0A 01 'g'",
         "guid: \"g\"", "0A 01 'g' 12 00"},
        {"empty option read is present", "vyro.protocol.integrations.SpecificConfigOption", "1A 00", "config_option {}",
         "1A 00"},
        {"option occurrences merge", "vyro.protocol.integrations.SpecificConfigOption", "1A 03 0A 01 'l' 1A 02 20 05",
         "config_option { label: \"l\" display_order: 5 }", "1A 05 0A 01 'l' 20 05"},
        {"field 9 kept after field 10", "vyro.protocol.integrations.SDKIntegration", "48 01 50 05",
         "integration_type: WHEEL", "50 05 48 01"},
        {"OBS keeps whatever it reads", "vyro.protocol.integrations.OBS",
         "08 01 12 01 'x' 1D 00 00 80 3F 09 01 02 03 04 05 06 07 08", "",
         "08 01 12 01 'x' 1D 00 00 80 3F 09 01 02 03 04 05 06 07 08"},
    };
    for (const auto& c : cases)
        check_read_case(c);
}

// The byte FF cannot occur in UTF-8, so it makes a proto3 string field refuse the whole parse. The
// rows place it in direct fields, nested messages, repeated strings, map keys and map values,
// because a failure at any depth has to reach the outermost call.
TEST(integration_status, invalid_utf8_fails_the_read)
{
    // Types are given without their package, which the loop puts in front. In 0A 05 0A 01 FF 12 00
    // the five bytes form a map entry whose key is FF and whose value is empty; 1A 05 4A 03 12 01
    // FF goes through field 3 and its field 9 to a string in field 2.
    const struct {
        const char* type;
        const char* bytes;
        // Expected result of the parse, kept per row so that the one message which accepts the
        // bytes can share the loop with those that refuse them.
        bool parses;
    } cases[] = {
        {"InstanceInfo", "0A 01 FF", false},
        {"InstanceInfo", "12 01 FF", false},
        {"InstanceInfo", "1A 01 FF", false},
        {"AllInstanceInfos", "0A 03 1A 01 FF", false},
        {"ActiveIntegrations", "0A 05 0A 01 FF 12 00", false},
        {"Integrations", "0A 03 22 01 FF", false},
        {"IntegrationID", "0A 01 FF", false},
        {"IntegrationIDs", "0A 00 0A 01 FF", false},
        {"EnabledStatus", "0A 01 FF", false},
        {"EnabledStatus", "1A 01 FF", false},
        {"LaunchStatus", "0A 01 FF", false},
        {"IntegrationStates", "0A 05 0A 01 FF 12 00", false},
        {"SpecificConfigOption", "12 01 FF", false},
        {"SpecificConfigOption", "1A 03 0A 01 FF", false},
        {"CommunityIntegration", "1A 01 FF", false},
        {"Install", "0A 01 FF", false},
        {"Install", "12 05 0A 01 FF 12 00", false},
        {"Install", "12 05 0A 00 12 01 FF", false},
        {"SDKIntegration", "0A 01 FF", false},
        {"SDKIntegration", "3A 01 FF", false},
        {"SDKConfigOption", "0A 01 FF", false},
        {"SDKConfigOption", "1A 05 4A 03 12 01 FF", false},
        {"OBS.StatusUpdate", "2A 01 FF", false},
        {"OBS.StatusUpdate", "4A 01 FF", false},
        {"LegacyWheel", "12 01 FF", false},
        // OBS declares no field: what it reads is never looked at.
        {"OBS", "2A 01 FF", true},
    };
    for (const auto& c : cases) {
        // Adds type and bytes to a failure message; without it, a failing row could not be told
        // from the others, since they share one expectation line.
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        auto message = new_message(std::string("vyro.protocol.integrations.") + c.type);
        // The result is compared with the row's flag and nothing is read from the message, because
        // a failed parse leaves it partly filled.
        EXPECT_EQ(message->ParseFromString(unhex(c.bytes)), c.parses);
    }

    // Writing is not as strict as reading: a string with an invalid byte is still serialized
    // unchanged. A sender can therefore produce a message that the receiver's parse refuses, so
    // text has to be checked before it is set.
    pi::Install install;
    (*install.mutable_custom_tags())["k"] = "\xFF";
    // The entry is six bytes long: 0A 01 6B for the key "k" and 12 01 FF for the value. The table
    // above shows a tag value of FF failing on the way back in.
    EXPECT_EQ(hex(install.SerializeAsString()), "12 06 0A 01 6B 12 01 FF");
    pi::LegacyWheel wheel;
    wheel.set_device_instance("\xFF");
    EXPECT_EQ(hex(wheel.SerializeAsString()), "12 01 FF");
}

// Pins the JSON that each message prints. The first flag of a row asks for fields at their default
// value to be printed as well; the second is false throughout. Names come out in lowerCamelCase,
// so instances_stack is printed as instancesStack.
TEST(integration_status, json_forms)
{
    // Declared enum values print as names, undeclared ones as bare numbers such as 99. Printing
    // defaults adds empty strings, false, the zero enum name and empty maps, but not an absent
    // message or an unset oneof member: SpecificConfigOption then shows no configOption, and
    // InstanceInfo shows neither identification. A set member appears even when empty. Floats
    // print with the digits single precision needs, so rpm_current 0.1 stays 0.1 and does not grow
    // the tail it would have as a double; rpm_first is zero and is left out.
    const json_case cases[] = {
        {"instance", "vyro.protocol.integrations.InstanceInfo",
         "integration_guid: \"g\" instance_guid: \"i\" sdk_type: LIGHTING", false, false,
         R"({"integrationGuid":"g","instanceGuid":"i","sdkType":"LIGHTING"})"},
        // With every primitive field printed, this protobuf release writes a
        // set scalar oneof member after the other fields.
        {"instance with defaults", "vyro.protocol.integrations.InstanceInfo",
         "integration_guid: \"g\" instance_guid: \"i\" sdk_type: LIGHTING", true, false,
         R"({"instanceGuid":"i","sdkType":"LIGHTING","integrationGuid":"g"})"},
        {"empty instance with defaults", "vyro.protocol.integrations.InstanceInfo", "", true, false,
         R"({"instanceGuid":"","sdkType":"INVALID_TYPE"})"},
        {"empty guid is set", "vyro.protocol.integrations.InstanceInfo", "integration_guid: \"\"", false, false,
         R"({"integrationGuid":""})"},
        {"undeclared sdk type", "vyro.protocol.integrations.InstanceInfo", "sdk_type: 99", false, false,
         R"({"sdkType":99})"},
        {"instances", "vyro.protocol.integrations.AllInstanceInfos", "instances_stack {}", false, false,
         R"({"instancesStack":[{}]})"},
        {"sdks by name", "vyro.protocol.integrations.IntegrationInstances", "active_sdks: [LIGHTING, LCD]", false,
         false, R"({"activeSdks":["LIGHTING","LCD"]})"},
        {"active integrations", "vyro.protocol.integrations.ActiveIntegrations",
         "integrations { key: \"a\" value { active_sdks: LIGHTING } }", false, false,
         R"({"integrations":{"a":{"activeSdks":["LIGHTING"]}}})"},
        {"ids", "vyro.protocol.integrations.IntegrationIDs", "guids: [\"\", \"x\"]", false, false,
         R"({"guids":["","x"]})"},
        {"empty status", "vyro.protocol.integrations.EnabledStatus", "", false, false, "{}"},
        {"status with defaults", "vyro.protocol.integrations.EnabledStatus", "", true, false,
         R"({"guid":"","enabled":false,"applicationId":"","sdkType":"INVALID_TYPE"})"},
        {"status", "vyro.protocol.integrations.EnabledStatus",
         "guid: \"g\" enabled: true application_id: \"a\" sdk_type: LIGHTING", false, false,
         R"({"guid":"g","enabled":true,"applicationId":"a","sdkType":"LIGHTING"})"},
        {"launch status", "vyro.protocol.integrations.LaunchStatus", "guid: \"g\" launch_type: ON_STARTUP", false,
         false, R"({"guid":"g","launchType":"ON_STARTUP"})"},
        {"states", "vyro.protocol.integrations.IntegrationStates",
         "integrations { key: \"a\" value { installed: true } }", false, false,
         R"({"integrations":{"a":{"installed":true}}})"},
        {"no states with defaults", "vyro.protocol.integrations.IntegrationStates", "", true, false,
         R"({"integrations":{}})"},
        {"no states", "vyro.protocol.integrations.IntegrationStates", "", false, false, "{}"},
        {"option by key path", "vyro.protocol.integrations.SpecificConfigOption",
         "guid: \"g\" full_key_path: \"a.b\" config_option { label: \"l\" } sdk_type: LCD", false, false,
         R"({"guid":"g","fullKeyPath":"a.b","configOption":{"label":"l"},"sdkType":"LCD"})"},
        {"absent option with defaults", "vyro.protocol.integrations.SpecificConfigOption", "", true, false,
         R"({"guid":"","fullKeyPath":"","sdkType":"INVALID_TYPE"})"},
        {"community integration", "vyro.protocol.integrations.CommunityIntegration",
         "name: \"n\" description: \"d\" download_url: \"u\"", false, false,
         R"({"name":"n","description":"d","downloadUrl":"u"})"},
        {"install", "vyro.protocol.integrations.Install", "guid: \"x\" custom_tags { key: \"k\" value: \"v\" }", false,
         false, R"({"guid":"x","customTags":{"k":"v"}})"},
        {"install with defaults", "vyro.protocol.integrations.Install", "", true, false,
         R"({"guid":"","customTags":{}})"},
        {"SDK integration", "vyro.protocol.integrations.SDKIntegration",
         "app_path: \"p\" manual_registration: true integration_type: WHEEL", false, false,
         R"({"appPath":"p","manualRegistration":true,"integrationType":"WHEEL"})"},
        {"SDK integration by identifier", "vyro.protocol.integrations.SDKIntegration",
         "integration_identifier: \"i\" author: \"a\" icon: \"c\" poster: \"q\"", false, false,
         R"({"integrationIdentifier":"i","author":"a","icon":"c","poster":"q"})"},
        {"SDK option", "vyro.protocol.integrations.SDKConfigOption",
         "app_path: \"p\" full_key_path: \"k\" default_config_option { bool_val {} } sdk_type: VELK_CONTROL", false,
         false, R"({"appPath":"p","fullKeyPath":"k","defaultConfigOption":{"boolVal":{}},"sdkType":"VELK_CONTROL"})"},
        {"OBS status", "vyro.protocol.integrations.OBS.StatusUpdate",
         "current_state: STREAMING in_studio_mode: true bitrate: 6000 framerate: 60 uptime: \"1:00\" "
         "cpu_usage: 0.5 active_profile: \"p\" active_collection: \"c\" active_scene: \"s\"",
         false, false,
         R"({"currentState":"STREAMING","inStudioMode":true,"bitrate":6000,"framerate":60,"uptime":"1:00",)"
         R"("cpuUsage":0.5,"activeProfile":"p","activeCollection":"c","activeScene":"s"})"},
        {"undeclared state as a number", "vyro.protocol.integrations.OBS.StatusUpdate", "current_state: 7", false,
         false, R"({"currentState":7})"},
        {"empty OBS", "vyro.protocol.integrations.OBS", "", true, false, "{}"},
        {"present zero LEDs", "vyro.protocol.integrations.LegacyWheel", "leds {}", false, false, R"({"leds":{}})"},
        {"LEDs at single precision", "vyro.protocol.integrations.LegacyWheel",
         "product_id: 7 device_instance: \"d\" operating_range { value: 900 } "
         "leds { rpm_current: 0.1 rpm_redline: 1 }",
         false, false,
         R"({"productId":7,"deviceInstance":"d","operatingRange":{"value":900},)"
         R"("leds":{"rpmCurrent":0.1,"rpmRedline":1}})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

// Covers the reading side of JSON: what is refused, and which spellings of names and enum values
// are accepted.
TEST(integration_status, json_refusals_and_field_names)
{
    // Both members of one oneof in the same object make the JSON read fail. The binary format
    // differs: there the later record simply wins, as the first row of read_forms shows.
    pi::InstanceInfo instance;
    EXPECT_FALSE(
        pb::proto_from_json_string(R"({"integrationGuid":"g","integrationIdentifier":"i"})", &instance, false, false));
    // Two targets, one for each spelling: the field name from the schema and its lowerCamelCase
    // JSON name.
    pi::InstanceInfo by_field, by_json;
    ASSERT_TRUE(pb::proto_from_json_string(R"({"integration_guid":"g"})", &by_field, false, false));
    ASSERT_TRUE(pb::proto_from_json_string(R"({"integrationGuid":"g"})", &by_json, false, false));
    // Checks that the member was really set. Without this, the comparison on the next line would
    // also hold if both reads had dropped the key and left two empty messages.
    EXPECT_EQ(by_field.integration_identification_case(), pi::InstanceInfo::kIntegrationGuid);
    EXPECT_TRUE(same_message(by_field, by_json));

    // Enums read by name or by number.
    ASSERT_TRUE(pb::proto_from_json_string(R"({"sdkType":5})", &instance, false, false));
    // The same object took part in the refused read above, so the check looks at nothing but the
    // field this input sets.
    EXPECT_EQ(instance.sdk_type(), pi::Integration::WHEEL);
}

// Follows the identification oneof through setting, clearing, parsing and merging, and then
// through an Any.
TEST(integration_status, instance_identity)
{
    pi::InstanceInfo instance;
    EXPECT_EQ(instance.integration_identification_case(), pi::InstanceInfo::INTEGRATION_IDENTIFICATION_NOT_SET);
    // The members of a oneof share one slot. Setting the identifier discards the guid, whose
    // getter then returns an empty string; an empty result therefore does not tell whether the
    // guid was set, and callers have to look at the case.
    instance.set_integration_guid("g");
    instance.set_integration_identifier("n");
    EXPECT_EQ(instance.integration_identification_case(), pi::InstanceInfo::kIntegrationIdentifier);
    EXPECT_EQ(instance.integration_guid(), "");
    // Clears whichever member is set. The case value is the field number of the set member, and 0
    // means none.
    instance.clear_integration_identification();
    EXPECT_EQ(instance.integration_identification_case(), 0);

    // ParseFromString clears the message before reading, so nothing from the steps above remains.
    // The tag 20 is field 4 and 63 is 99.
    ASSERT_TRUE(instance.ParseFromString(unhex("20 63")));
    // Proto3 enums are open: a number the schema does not declare is stored as it is. Code that
    // switches over the type needs a default branch or the IsValid check on the next line.
    EXPECT_EQ(static_cast<int>(instance.sdk_type()), 99);
    EXPECT_FALSE(pi::Integration_IntegrationType_IsValid(instance.sdk_type()));

    // Merges: defaults change nothing, a set member replaces the other one.
    pi::InstanceInfo target, source;
    // The target has a value in each field this test merges, so a merge that copied defaults would
    // show up as a lost value.
    target.set_integration_guid("g");
    target.set_instance_guid("i");
    target.set_sdk_type(pi::Integration::LCD);
    target.MergeFrom(source);
    EXPECT_EQ(target.integration_guid(), "g");
    EXPECT_EQ(target.instance_guid(), "i");
    EXPECT_EQ(target.sdk_type(), pi::Integration::LCD);
    source.set_integration_identifier("n");
    target.MergeFrom(source);
    // The 2 is the field number of integration_identifier. The guid set before the merge is gone,
    // because the source's member takes over the shared slot.
    EXPECT_EQ(target.integration_identification_case(), 2);
    EXPECT_EQ(target.integration_identifier(), "n");

    // Carried in an envelope's payload under its full name.
    google::protobuf::Any any;
    // Packing stores the serialized bytes together with a type URL that ends in the message's full
    // name. Renaming the message or its package would change that URL, and receivers that compare
    // it would no longer unpack the payload.
    any.PackFrom(target);
    EXPECT_EQ(any.type_url(), "type.googleapis.com/vyro.protocol.integrations.InstanceInfo");
    pi::InstanceInfo unpacked;
    ASSERT_TRUE(any.UnpackTo(&unpacked));
    EXPECT_TRUE(same_message(unpacked, target));
    // The payload bytes stay the same and the name alone changes. UnpackTo compares the name with
    // the target's type first and returns false without trying the bytes.
    any.set_type_url("type.googleapis.com/vyro.protocol.integrations.IntegrationID");
    EXPECT_FALSE(any.UnpackTo(&unpacked));
}

// Covers map fields: sorted output, insertion through the index operator, and merging by key.
TEST(integration_status, maps)
{
    // The keys go in as "b" and then "a", against the sorted order, so the expected bytes prove
    // the sorting. Indexing with "a" alone is enough to insert an entry with an empty value.
    pi::ActiveIntegrations active;
    (*active.mutable_integrations())["b"].add_active_sdks(pi::Integration::LCD);
    (*active.mutable_integrations())["a"];
    // "a" comes first with an empty value, 12 00. The entry for "b" has eight bytes, three of key
    // and five of value, where 0A 01 02 is the packed list holding LCD.
    EXPECT_EQ(hex(deterministic(active)), "0A 05 0A 01 61 12 00 0A 08 0A 01 62 12 03 0A 01 02");

    pi::IntegrationStates states;
    (*states.mutable_integrations())["b"].set_installed(true);
    (*states.mutable_integrations())["a"];
    // Same order for the other map type. The value of "b" is 08 01, field 1 set to true, while "a"
    // is written although its value holds nothing: the key's presence is information in itself.
    EXPECT_EQ(hex(deterministic(states)), "0A 05 0A 01 61 12 00 0A 07 0A 01 62 12 02 08 01");

    // A merge replaces a key's value whole; the values themselves would merge.
    pi::ActiveIntegrations target, source;
    (*target.mutable_integrations())["a"].add_active_sdks(pi::Integration::LIGHTING);
    (*target.mutable_integrations())["c"];
    (*source.mutable_integrations())["a"].add_active_sdks(pi::Integration::LCD);
    target.MergeFrom(source);
    // One element, not two: the LIGHTING entry of the target is gone. The size is asserted first
    // because reading index 0 of an empty list would be out of range.
    ASSERT_EQ(target.integrations().at("a").active_sdks_size(), 1);
    EXPECT_EQ(target.integrations().at("a").active_sdks(0), pi::Integration::LCD);
    // Keys "a" and "c" remain. A key that the source lacks stays in the target, so a merge cannot
    // be used to remove entries.
    EXPECT_EQ(target.integrations_size(), 2u);
    // The same two lists merged directly as messages are appended to each other and give two
    // elements, in contrast to the map merge above.
    pi::IntegrationInstances one, two;
    one.add_active_sdks(pi::Integration::LIGHTING);
    two.add_active_sdks(pi::Integration::LCD);
    one.MergeFrom(two);
    EXPECT_EQ(one.active_sdks_size(), 2);

    // A default value in the source counts here. In a plain message merge, installed at false
    // would be skipped and the target would stay true; as a map value it replaces the old one, so
    // "a" changes to not installed while "b", absent from the source, keeps true.
    pi::IntegrationStates installed, not_installed;
    (*installed.mutable_integrations())["a"].set_installed(true);
    (*installed.mutable_integrations())["b"].set_installed(true);
    (*not_installed.mutable_integrations())["a"];
    installed.MergeFrom(not_installed);
    EXPECT_FALSE(installed.integrations().at("a").installed());
    EXPECT_TRUE(installed.integrations().at("b").installed());
}

// Tells an absent message field from one that is present but empty. Both read the same through the
// getter, so the has_ method is what separates them.
TEST(integration_status, option_presence)
{
    pi::SpecificConfigOption untouched;
    EXPECT_FALSE(untouched.has_config_option());
    EXPECT_EQ(untouched.SerializeAsString(), "");
    // Reading an absent message field returns the shared default instance and does not create the
    // field. The check after it makes sure that this default has no option set either.
    EXPECT_EQ(untouched.config_option().label(), "");
    EXPECT_FALSE(pi::SpecificConfigOption::default_instance().has_config_option());

    pi::SpecificConfigOption fetched;
    // The mutable accessor creates the field even if nothing is written through it, so calling it
    // just to look at a value would change what is serialized.
    fetched.mutable_config_option();
    EXPECT_TRUE(fetched.has_config_option());

    pi::SpecificConfigOption target, source;
    source.mutable_config_option()->mutable_int_val()->set_value(4);
    target.MergeFrom(source);
    ASSERT_TRUE(target.has_config_option());
    // The addresses differ, so the merge made a copy owned by the target. Changing or destroying
    // the source afterwards does not affect it.
    EXPECT_NE(&target.config_option(), &source.config_option());
    EXPECT_TRUE(same_message(target.config_option(), source.config_option()));

    pi::SDKConfigOption sdk_option;
    EXPECT_FALSE(sdk_option.has_default_config_option());
    // Copying a message whose option is absent must leave it absent in the copy and not create an
    // empty one.
    pi::SDKConfigOption unset_copy(sdk_option);
    EXPECT_FALSE(unset_copy.has_default_config_option());
    sdk_option.mutable_default_config_option()->set_label("l");
    pi::SDKConfigOption set_copy(sdk_option);
    // Written after copying, so the original's "l" shows that the two messages do not share the
    // nested option.
    set_copy.mutable_default_config_option()->set_label("c");
    EXPECT_EQ(sdk_option.default_config_option().label(), "l");

    pi::LegacyWheel wheel;
    EXPECT_FALSE(wheel.has_operating_range());
    // Zero comes from the default instance here; the getter alone cannot tell an absent range from
    // a present one with value 0.
    EXPECT_EQ(wheel.operating_range().value(), 0);
    // 22 00 is field 4 with a length of zero. An empty record is enough to make the LEDs present.
    ASSERT_TRUE(wheel.ParseFromString(unhex("22 00")));
    EXPECT_TRUE(wheel.has_leds());
}

// Checks the same oneof rules on SDKIntegration, whose members are app_path and
// integration_identifier.
TEST(integration_status, sdk_integration_identification)
{
    pi::SDKIntegration set_twice;
    set_twice.set_app_path("a");
    set_twice.set_integration_identifier("b");
    // 2 is the field number of the identifier. The path set first leaves no trace: the bytes 12 01
    // 62 hold field 2 with "b" and nothing of field 1.
    EXPECT_EQ(set_twice.integration_identification_case(), 2);
    EXPECT_EQ(set_twice.app_path(), "");
    EXPECT_EQ(hex(set_twice.SerializeAsString()), "12 01 62");

    pi::SDKIntegration target;
    target.set_app_path("a");
    pi::SDKIntegration none;
    // A source with no member set leaves the target's member alone, so merging cannot clear an
    // identification. The next merge has a member set and replaces the path.
    target.MergeFrom(none);
    EXPECT_EQ(target.app_path(), "a");
    pi::SDKIntegration by_identifier;
    by_identifier.set_integration_identifier("i");
    target.MergeFrom(by_identifier);
    EXPECT_EQ(target.integration_identification_case(), pi::SDKIntegration::kIntegrationIdentifier);
    EXPECT_EQ(target.app_path(), "");

    // A record of the unused number 9 never reaches JSON.
    pi::SDKIntegration with_nine;
    // 48 is field 9 as a varint, 50 is field 10. The first is kept as an unknown field for binary
    // output, but JSON output has no name for it and drops it.
    ASSERT_TRUE(with_nine.ParseFromString(unhex("48 01 50 05")));
    EXPECT_EQ(pb::to_string(with_nine, false, false), R"({"integrationType":"WHEEL"})");
}

// This protobuf release decides whether a double is at its default by its
// bits: -0.0 is written and merged. NaN is written and printed as "NaN".
TEST(integration_status, cpu_usage_zero_sign_and_nan)
{
    pi::OBS_StatusUpdate status;
    status.set_cpu_usage(-0.0);
    // The tag 31 is field 6 with eight fixed bytes. They are little-endian, so the sign bit of
    // -0.0 is the 80 in the last byte. A comparison by value would treat it as zero and write
    // nothing.
    EXPECT_EQ(hex(status.SerializeAsString()), "31 00 00 00 00 00 00 00 80");
    status.set_cpu_usage(std::numeric_limits<double>::quiet_NaN());
    const std::string bytes = status.SerializeAsString();
    // One tag byte and eight for the double. Beyond the size, just the tag is compared, because
    // NaN has many bit patterns and the test does not depend on a particular one.
    ASSERT_EQ(bytes.size(), 9u);
    EXPECT_EQ(bytes[0], '\x31');
    EXPECT_EQ(pb::to_string(status, false, false), R"({"cpuUsage":"NaN"})");
    pi::OBS_StatusUpdate back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    // NaN is unequal to itself, so EXPECT_EQ could not confirm the value.
    EXPECT_TRUE(std::isnan(back.cpu_usage()));
}

// A message without fields of its own still carries data: what it parses is held as unknown fields
// and written back unchanged.
TEST(integration_status, obs_keeps_its_input)
{
    pi::OBS obs;
    // Three records of different wire types: a varint of two bytes, a one-character string of
    // three, and a fixed 32-bit value of five, ten bytes in total.
    const std::string input = unhex("08 01 12 01 'x' 1D 00 00 80 3F");
    ASSERT_TRUE(obs.ParseFromString(input));
    EXPECT_EQ(obs.SerializeAsString(), input);
    // The size includes unknown fields. A buffer sized from the declared fields alone would be too
    // small for what is written.
    EXPECT_EQ(obs.ByteSizeLong(), input.size());
    EXPECT_EQ(pb::to_string(obs, false, false), "{}");
    // Ties in with the undeclared state row of wire_forms: 7 is stored and written although the
    // enum does not declare it.
    EXPECT_FALSE(pi::OBS_States_IsValid(7));
}

// Uses Install because it has both a string and a map, so a lost value in either kind of field
// would be noticed.
TEST(integration_status, new_and_copy_onto_itself)
{
    pi::Install install;
    install.set_guid("x");
    (*install.mutable_custom_tags())["k"] = "v";
    // New returns a default message of the same type on the heap, not a copy. The caller owns it,
    // hence the unique_ptr.
    std::unique_ptr<pi::Install> made(install.New());
    EXPECT_EQ(made->ByteSizeLong(), 0u);
    EXPECT_EQ(install.custom_tags_size(), 1u);
    // CopyFrom clears its target before merging the source in. When both are the same object this
    // would erase the data first, so the call has to notice the case and leave the message as it
    // is.
    install.CopyFrom(install);
    EXPECT_EQ(install.guid(), "x");
    EXPECT_EQ(install.custom_tags().at("k"), "v");
}

}  // namespace
