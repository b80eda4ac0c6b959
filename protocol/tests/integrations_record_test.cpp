// The integration record of vyro/protocol/integrations.proto and everything
// nested in it: manager settings, configuration options, actions with their
// parameters, invocation and registration, SDK entries.
#include "vyro/protocol/integrations.pb.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
namespace pi = vyro::protocol::integrations;
namespace pb = vyro::util::protobuf;

// Serializes with map entries sorted by key. Normal serialization walks a map in an unspecified
// order, so a test with two or more entries cannot compare its bytes with a fixed string.
std::string deterministic(const google::protobuf::Message& message)
{
    std::string out;
    {
        // The inner block matters: the coded stream buffers its output and gives unused space back
        // to the string when it is destroyed. Reading out before both streams are gone could show
        // a wrong length.
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // This has to be set before the message is written, as it affects what is written through
        // this stream afterwards.
        coded.SetSerializationDeterministic(true);
        message.SerializeToCodedStream(&coded);
    }
    return out;
}

// Pins the bytes of the integration record and its nested messages, including which empty values
// are written and which are left out.
TEST(integration_record, wire_forms)
{
    // A negative int32 is extended to 64 bits, so -1 takes ten varint bytes and eleven with its
    // tag, the 0B in the int row. Floats are four little-endian bytes: 1.5 is 3FC00000, written 00
    // 00 C0 3F. Display order 300 is 2 * 128 + 44, written AC 02. Field 16, the preference map,
    // needs the two-byte tag 82 01. Map entries write both key and value even when these are
    // empty, where an ordinary empty string would be left out.
    const wire_case cases[] = {
        {"settings off", "vyro.protocol.integrations.IntegrationManagerSettings", "", ""},
        {"settings on", "vyro.protocol.integrations.IntegrationManagerSettings", "allow_led_sdk: true", "08 01"},
        {"empty icon is still set", "vyro.protocol.integrations.Integration", "icon: \"\"", "3A 00"},
        {"undeclared launch type", "vyro.protocol.integrations.Integration", "launch_type: 7", "78 07"},
        {"every field", "vyro.protocol.integrations.Integration",
         "target_application { name: \"t\" } supporting_application {} supported_application_ids: [\"a\", \"\"] "
         "name: \"n\" author: \"au\" description: \"d\" icon_url: \"iu\" poster: \"p\" guid: \"g\" enabled: true "
         "is_official: true is_game: true launch_type: ON_FOCUS "
         "individual_application_preferences { key: \"k\" value { enabled: true } } "
         "led_sdk {} lcd_sdk { enabled: true } velk_sdk {} action_sdk {} wheel_sdk {} "
         "dunmoro_wheel_sdk { instantiated_once: true } has_installation: true installation_message: \"i\" "
         "download_message: \"m\" download_url: \"u\" plugin_path: \"pp\"",
         "0A 03 12 01 't' 12 00 1A 01 'a' 1A 00 22 01 'n' 2A 02 'au' 32 01 'd' 42 02 'iu' 4A 01 'p' 5A 01 'g' "
         "60 01 68 01 70 01 78 03 82 01 07 0A 01 'k' 12 02 08 01 A2 01 00 AA 01 02 08 01 B2 01 00 BA 01 00 "
         "C2 01 00 CA 01 02 10 01 F0 01 01 FA 01 01 'i' 82 02 01 'm' 8A 02 01 'u' 92 02 02 'pp'"},
        {"poster url and icon", "vyro.protocol.integrations.Integration", "icon: \"i\" poster_url: \"u\"",
         "3A 01 'i' 52 01 'u'"},
        {"map entry with empty key and value", "vyro.protocol.integrations.Integration",
         "individual_application_preferences { key: \"\" value {} }", "82 01 04 0A 00 12 00"},
        {"preferences", "vyro.protocol.integrations.Integration.ApplicationPreferences", "enabled: true", "08 01"},

        {"option label", "vyro.protocol.integrations.Integration.ConfigOption", "label: \"a\"", "0A 01 61"},
        {"empty bool value is set", "vyro.protocol.integrations.Integration.ConfigOption", "bool_val {}", "32 00"},
        {"int value -1", "vyro.protocol.integrations.Integration.ConfigOption", "int_val { value: -1 }",
         "3A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
        {"float value 1.5", "vyro.protocol.integrations.Integration.ConfigOption", "float_val { value: 1.5 }",
         "42 05 15 00 00 C0 3F"},
        {"display order 300", "vyro.protocol.integrations.Integration.ConfigOption", "display_order: 300", "20 AC 02"},
        {"group with one option", "vyro.protocol.integrations.Integration.ConfigOption",
         "group_val { is_collapsed: true sub_values { label: \"x\" bool_val { value: true } } }",
         "2A 0B 08 01 12 07 0A 01 78 32 02 10 01"},
        {"text option", "vyro.protocol.integrations.Integration.ConfigOption",
         "label: \"l\" key: \"k\" full_key: \"g.k\" display_order: 2 string_val { default_value: \"d\" value: \"v\" }",
         "0A 01 'l' 12 01 'k' 1A 03 'g.k' 20 02 4A 06 0A 01 'd' 12 01 'v'"},
        {"key input option", "vyro.protocol.integrations.Integration.ConfigOption", "key_input_val { value: \"F1\" }",
         "5A 04 12 02 'F1'"},
        {"colour option", "vyro.protocol.integrations.Integration.ConfigOption",
         "color_val { value { hex: \"#fff\" } }", "52 08 12 06 1A 04 '#fff'"},
        {"empty default colour", "vyro.protocol.integrations.Integration.ConfigOption.ColorValue", "default_value {}",
         "0A 00"},
        {"int value fields", "vyro.protocol.integrations.Integration.ConfigOption.IntValue",
         "default_value: 1 value: 2 use_min_value: true min_value: -3 use_max_value: true max_value: 4",
         "08 01 10 02 18 01 20 FD FF FF FF FF FF FF FF FF 01 28 01 30 04"},
        {"float value fields", "vyro.protocol.integrations.Integration.ConfigOption.FloatValue",
         "default_value: 0.5 value: 2 use_min_value: true min_value: -1 use_max_value: true max_value: 4",
         "0D 00 00 00 3F 15 00 00 00 40 18 01 25 00 00 80 BF 28 01 35 00 00 80 40"},

        {"one nested list parameter", "vyro.protocol.integrations.Integration.Action.Parameter",
         "parameters { parameter_type: LIST }", "A2 01 02 20 01"},
        {"type names none of the value fields", "vyro.protocol.integrations.Integration.Action.Parameter",
         "parameter_type: TEXT list_selection { display_name: \"d\" } number_entry {}", "20 03 2A 03 0A 01 'd' 32 00"},
        {"negative type in eleven bytes", "vyro.protocol.integrations.Integration.Action.Parameter",
         "parameter_type: -1", "20 FF FF FF FF FF FF FF FF FF 01"},
        {"parameter texts", "vyro.protocol.integrations.Integration.Action.Parameter",
         "parameter_id: \"p\" error_message: \"e\" assignment_message: \"m\" text_entry { value: \"t\" }",
         "0A 01 'p' 12 01 'e' 1A 01 'm' 3A 03 0A 01 't'"},
        {"number 1.5", "vyro.protocol.integrations.Integration.Action.Parameter.Number", "value: 1.5",
         "0D 00 00 C0 3F"},
        {"number fields", "vyro.protocol.integrations.Integration.Action.Parameter.Number",
         "value: 1 use_min_value: true min_value: 0.5 use_max_value: true max_value: 2",
         "0D 00 00 80 3F 10 01 1D 00 00 00 3F 20 01 2D 00 00 00 40"},
        {"list entry tree", "vyro.protocol.integrations.Integration.Action.Parameter.ListEntry",
         "display_name: \"d\" value: \"v\" parameters { list_selection { parameters { parameter_id: \"x\" } } }",
         "0A 01 'd' 12 01 'v' 1A 07 2A 05 1A 03 0A 01 'x'"},
        {"action", "vyro.protocol.integrations.Integration.Action",
         "name: \"n\" action_id: \"a\" action_icon: \"i\" parameters { parameter_id: \"p\" } parameters {}",
         "0A 01 'n' 12 01 'a' 1A 01 'i' 22 03 0A 01 'p' 22 00"},

        {"empty invoke", "vyro.protocol.integrations.Integration.Action.Invoke", "", ""},
        {"empty pair", "vyro.protocol.integrations.Integration.Action.Invoke", "parameters { key: \"\" value: \"\" }",
         "1A 04 0A 00 12 00"},
        {"invoke", "vyro.protocol.integrations.Integration.Action.Invoke",
         "action_id: \"a\" integration_guid: \"g\" parameters { key: \"k\" value: \"v\" }",
         "0A 01 'a' 12 01 'g' 1A 06 0A 01 'k' 12 01 'v'"},
        {"register with an empty instance", "vyro.protocol.integrations.Integration.Action.Register", "instance {}",
         "12 00"},
        {"register", "vyro.protocol.integrations.Integration.Action.Register",
         "actions { name: \"a\" } actions {} instance { instance_guid: \"i\" }",
         "0A 03 0A 01 'a' 0A 00 12 03 1A 01 'i'"},

        {"entry enabled", "vyro.protocol.integrations.Integration.LED_SDK_Entry", "enabled: true", "08 01"},
        {"entry with both flags", "vyro.protocol.integrations.Integration.LCD_SDK_Entry",
         "enabled: true instantiated_once: true", "08 01 10 01"},
        {"empty entry", "vyro.protocol.integrations.Integration.Wheel_SDK_Entry", "", ""},
        {"LED options", "vyro.protocol.integrations.Integration.LED_SDK_Entry",
         "enabled: true config_options { label: \"a\" } config_options {}", "08 01 1A 03 0A 01 'a' 1A 00"},
        {"VELK options", "vyro.protocol.integrations.Integration.VELK_SDK_Entry",
         "instantiated_once: true config_options {}", "10 01 1A 00"},
        {"action SDK actions", "vyro.protocol.integrations.Integration.Action_SDK_Entry", "actions { name: \"n\" }",
         "1A 03 0A 01 'n'"},
        {"dunmoro entry", "vyro.protocol.integrations.Integration.Dunmoro_Wheel_SDK_Entry", "enabled: true", "08 01"},
        {"present empty LED entry", "vyro.protocol.integrations.Integration", "led_sdk {}", "A2 01 00"},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

// Covers input that a writer of this schema would not produce itself but a reader has to accept:
// repeated occurrences, odd wire types, unknown numbers and entries in a different order.
TEST(integration_record, read_forms)
{
    // Each row gives the input bytes, the value they should be read as and the bytes expected when
    // that value is written again. A message that occurs twice is merged, so 32 02 10 01 32 02 08
    // 01 becomes 32 04 08 01 10 01, whereas a different member of the same oneof replaces the
    // earlier one. A repeated map key replaces the whole value without merging. Some rows add a
    // last text form that still shows both entries, or the extra field 3 inside an entry.
    const read_case cases[] = {
        {"any non-zero flag is true", "vyro.protocol.integrations.IntegrationManagerSettings", "08 05",
         "allow_led_sdk: true", "08 01"},
        {"flag as an empty record stays unknown", "vyro.protocol.integrations.IntegrationManagerSettings", "0A 00", "",
         "0A 00"},
        {"later icon member wins", "vyro.protocol.integrations.Integration", "3A 01 'a' 42 01 'b'", "icon_url: \"b\"",
         "42 01 'b'"},
        {"undeclared launch type", "vyro.protocol.integrations.Integration", "78 07", "launch_type: 7", "78 07"},
        {"later map entry wins whole", "vyro.protocol.integrations.Integration",
         "82 01 07 0A 01 'k' 12 02 08 01 82 01 05 0A 01 'k' 12 00",
         "individual_application_preferences { key: \"k\" value {} }", "82 01 05 0A 01 'k' 12 00",
         "individual_application_preferences {\n  key: \"k\"\n  value {\n    enabled: true\n  }\n}\n"
         "individual_application_preferences {\n  key: \"k\"\n  value {\n  }\n}\n"},
        {"unused numbers after the known fields", "vyro.protocol.integrations.Integration",
         "98 02 01 88 01 05 22 01 'n' D0 01 01", "name: \"n\"", "22 01 'n' 98 02 01 88 01 05 D0 01 01"},
        {"bool then int: the int stays", "vyro.protocol.integrations.Integration.ConfigOption", "32 00 3A 00",
         "int_val {}", "3A 00"},
        {"same member twice merges", "vyro.protocol.integrations.Integration.ConfigOption", "32 02 10 01 32 02 08 01",
         "bool_val { default_value: true value: true }", "32 04 08 01 10 01"},
        {"group occurrences append options", "vyro.protocol.integrations.Integration.ConfigOption",
         "2A 02 12 00 2A 02 08 01", "group_val { is_collapsed: true sub_values {} }", "2A 04 08 01 12 00"},
        {"colour occurrences merge", "vyro.protocol.integrations.Integration.ConfigOption.ColorValue",
         "12 03 22 01 't' 12 03 1A 01 'h'", "value { hex: \"h\" tag: \"t\" }", "12 06 1A 01 'h' 22 01 't'"},
        {"type as an empty record stays unknown", "vyro.protocol.integrations.Integration.Action.Parameter",
         "22 00 0A 01 'p'", "parameter_id: \"p\"", "0A 01 'p' 22 00"},
        {"undeclared parameter type", "vyro.protocol.integrations.Integration.Action.Parameter", "20 07",
         "parameter_type: 7", "20 07"},
        {"entry with only a key", "vyro.protocol.integrations.Integration.Action.Invoke", "1A 03 0A 01 'k'",
         "parameters { key: \"k\" value: \"\" }", "1A 05 0A 01 'k' 12 00"},
        {"entry with only a value", "vyro.protocol.integrations.Integration.Action.Invoke", "1A 03 12 01 'v'",
         "parameters { key: \"\" value: \"v\" }", "1A 05 0A 00 12 01 'v'"},
        {"empty entry", "vyro.protocol.integrations.Integration.Action.Invoke", "1A 00",
         "parameters { key: \"\" value: \"\" }", "1A 04 0A 00 12 00"},
        {"value before key", "vyro.protocol.integrations.Integration.Action.Invoke", "1A 06 12 01 'v' 0A 01 'k'",
         "parameters { key: \"k\" value: \"v\" }", "1A 06 0A 01 'k' 12 01 'v'"},
        {"other field in an entry is skipped", "vyro.protocol.integrations.Integration.Action.Invoke",
         "1A 05 0A 01 'k' 18 01", "parameters { key: \"k\" value: \"\" }", "1A 05 0A 01 'k' 12 00",
         "parameters {\n  key: \"k\"\n  value: \"\"\n  3: 1\n}\n"},
        {"later pair of a key wins", "vyro.protocol.integrations.Integration.Action.Invoke",
         "1A 06 0A 01 'k' 12 01 'a' 1A 06 0A 01 'k' 12 01 'b'", "parameters { key: \"k\" value: \"b\" }",
         "1A 06 0A 01 'k' 12 01 'b'",
         "parameters {\n  key: \"k\"\n  value: \"a\"\n}\nparameters {\n  key: \"k\"\n  value: \"b\"\n}\n"},
        {"last texts win", "vyro.protocol.integrations.Integration.Action.Invoke", "0A 01 'a' 0A 01 'b' 12 00",
         "action_id: \"b\"", "0A 01 'b'"},
        {"instance occurrences merge", "vyro.protocol.integrations.Integration.Action.Register",
         "12 03 1A 01 'i' 12 02 20 05", "instance { instance_guid: \"i\" sdk_type: WHEEL }", "12 05 1A 01 'i' 20 05"},
        {"flag varint 2", "vyro.protocol.integrations.Integration.LED_SDK_Entry", "08 02", "enabled: true", "08 01"},
        {"flag as an empty record stays unknown", "vyro.protocol.integrations.Integration.LED_SDK_Entry", "0A 00 10 01",
         "instantiated_once: true", "10 01 0A 00"},
        {"entry fields in any order", "vyro.protocol.integrations.Integration.Action_SDK_Entry", "1A 00 10 01 1A 00",
         "instantiated_once: true actions {} actions {}", "10 01 1A 00 1A 00"},
    };
    for (const auto& c : cases)
        check_read_case(c);
}

TEST(integration_record, invalid_utf8_fails_the_read)
{
    // The rows place the bad byte in lists, oneof members, map keys, map values and nested
    // messages, since each of these is read on its own path. Type names are shortened here, and
    // the package is put in front of them in the loop.
    const struct {
        const char* type;
        const char* bytes;
    } cases[] = {
        {"Integration", "22 01 FF"},
        {"Integration", "1A 01 'a' 1A 01 FF"},
        {"Integration", "3A 01 FF"},
        {"Integration", "92 02 01 FF"},
        {"Integration", "82 01 05 0A 01 FF 12 00"},
        {"Integration", "0A 03 12 01 FF"},
        {"Integration", "A2 01 05 1A 03 0A 01 FF"},
        {"Integration.ConfigOption", "4A 03 12 01 FF"},
        {"Integration.ConfigOption", "5A 03 0A 01 FF"},
        {"Integration.ConfigOption", "52 05 0A 03 1A 01 FF"},
        {"Integration.Action", "22 05 2A 03 12 01 FF"},
        {"Integration.Action", "22 05 3A 03 0A 01 FF"},
        {"Integration.Action.Invoke", "0A 01 FF"},
        {"Integration.Action.Invoke", "1A 05 0A 01 FF 12 00"},
        {"Integration.Action.Invoke", "1A 05 0A 00 12 01 FF"},
        {"Integration.Action.Register", "12 03 1A 01 FF"},
    };
    for (const auto& c : cases) {
        // The expectation in the loop is the same line for each row, so a failure would not tell
        // which row it was without this trace.
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        auto message = new_message(std::string("vyro.protocol.integrations.") + c.type);
        EXPECT_FALSE(message->ParseFromString(unhex(c.bytes)));
    }
}

// Invalid text deep in a tree fails the whole read; writing keeps the bytes.
TEST(integration_record, invalid_utf8_deep_in_a_tree)
{
    pi::Integration_ConfigOption option;
    // Points at the innermost option created so far. The parent messages own the new ones, so the
    // pointer stays usable while the tree grows below it.
    pi::Integration_ConfigOption* level = &option;
    for (int i = 0; i < 3; ++i)
        level = level->mutable_group_val()->add_sub_values();
    level->set_label("\xFF");
    std::string bytes = option.SerializeAsString();
    // Shows that the writer really kept the bad byte. Without this check the failed read below
    // could have some other cause.
    EXPECT_NE(bytes.find('\xFF'), std::string::npos);
    pi::Integration_ConfigOption back;
    EXPECT_FALSE(back.ParseFromString(bytes));

    pi::Integration_Action action;
    // The chain alternates between the two ways a parameter can nest: directly under another
    // parameter, and under one of its list entries.
    pi::Integration_Action_Parameter* parameter = action.add_parameters();
    parameter = parameter->add_parameters();
    parameter = parameter->add_list_selection()->add_parameters();
    parameter->set_error_message("\xFF");
    bytes = action.SerializeAsString();
    EXPECT_NE(bytes.find('\xFF'), std::string::npos);
    pi::Integration_Action action_back;
    EXPECT_FALSE(action_back.ParseFromString(bytes));
}

// Pins the JSON keys of the record and its nested messages, and how maps, enums and empty
// submessages are printed.
TEST(integration_record, json_forms)
{
    // A map is printed as an object with its keys as property names. An enum number without a
    // declared name is printed as a number, as in {"launchType":7}. A submessage that is present
    // but empty is printed as {}, so ledSdk keeps its presence in JSON. An option without a kind
    // has no key for it even when defaults are printed, because members of a oneof have presence.
    const json_case cases[] = {
        {"settings on", "vyro.protocol.integrations.IntegrationManagerSettings", "allow_led_sdk: true", false, false,
         R"({"allowLedSdk":true})"},
        {"settings off", "vyro.protocol.integrations.IntegrationManagerSettings", "", false, false, "{}"},
        {"settings off with defaults", "vyro.protocol.integrations.IntegrationManagerSettings", "", true, false,
         R"({"allowLedSdk":false})"},
        {"launch type by name, map as an object", "vyro.protocol.integrations.Integration",
         "launch_type: MANUAL individual_application_preferences { key: \"k\" value { enabled: true } }", false, false,
         R"({"launchType":"MANUAL","individualApplicationPreferences":{"k":{"enabled":true}}})"},
        {"empty icon", "vyro.protocol.integrations.Integration", "icon: \"\"", false, false, R"({"icon":""})"},
        {"undeclared launch type", "vyro.protocol.integrations.Integration", "launch_type: 7", false, false,
         R"({"launchType":7})"},
        {"record members", "vyro.protocol.integrations.Integration",
         "target_application { name: \"t\" } supported_application_ids: \"a\" guid: \"g\" is_official: true "
         "poster_url: \"p\" led_sdk {} dunmoro_wheel_sdk { enabled: true } has_installation: true "
         "download_url: \"u\" plugin_path: \"pp\"",
         false, false,
         R"({"targetApplication":{"name":"t"},"supportedApplicationIds":["a"],"posterUrl":"p","guid":"g",)"
         R"("isOfficial":true,"ledSdk":{},"dunmoroWheelSdk":{"enabled":true},"hasInstallation":true,)"
         R"("downloadUrl":"u","pluginPath":"pp"})"},
        {"int option", "vyro.protocol.integrations.Integration.ConfigOption", "int_val { value: -1 }", false, false,
         R"({"intVal":{"value":-1}})"},
        {"option without a kind, every default", "vyro.protocol.integrations.Integration.ConfigOption", "", true, false,
         R"({"label":"","key":"","fullKey":"","displayOrder":0})"},
        {"group", "vyro.protocol.integrations.Integration.ConfigOption",
         "group_val { is_collapsed: true sub_values { label: \"x\" bool_val { value: true } } }", false, false,
         R"({"groupVal":{"isCollapsed":true,"subValues":[{"label":"x","boolVal":{"value":true}}]}})"},
        {"float and colour", "vyro.protocol.integrations.Integration.ConfigOption",
         "full_key: \"a.b\" color_val { value { hex: \"#fff\" } }", false, false,
         R"({"fullKey":"a.b","colorVal":{"value":{"hex":"#fff"}}})"},
        {"float option", "vyro.protocol.integrations.Integration.ConfigOption",
         "float_val { value: 1.5 use_max_value: true max_value: 2 }", false, false,
         R"({"floatVal":{"value":1.5,"useMaxValue":true,"maxValue":2}})"},
        {"key input", "vyro.protocol.integrations.Integration.ConfigOption",
         "key_input_val { default_value: \"a\" value: \"b\" }", false, false,
         R"({"keyInputVal":{"defaultValue":"a","value":"b"}})"},
        {"undeclared parameter type as a number", "vyro.protocol.integrations.Integration.Action.Parameter",
         "parameter_type: 7", false, false, R"({"parameterType":7})"},
        {"action", "vyro.protocol.integrations.Integration.Action",
         "name: \"n\" action_id: \"a\" action_icon: \"i\" parameters { parameter_id: \"p\" parameter_type: LIST "
         "list_selection { display_name: \"d\" value: \"v\" } number_entry { use_min_value: true } "
         "parameters { text_entry { value: \"t\" } } }",
         false, false,
         R"({"name":"n","actionId":"a","actionIcon":"i","parameters":[{"parameterId":"p","parameterType":"LIST",)"
         R"("listSelection":[{"displayName":"d","value":"v"}],"numberEntry":{"useMinValue":true},)"
         R"("parameters":[{"textEntry":{"value":"t"}}]}]})"},
        {"invoke", "vyro.protocol.integrations.Integration.Action.Invoke",
         "action_id: \"a\" integration_guid: \"g\" parameters { key: \"k\" value: \"v\" }", false, false,
         R"({"actionId":"a","integrationGuid":"g","parameters":{"k":"v"}})"},
        {"empty invoke with defaults", "vyro.protocol.integrations.Integration.Action.Invoke", "", true, false,
         R"({"actionId":"","integrationGuid":"","parameters":{}})"},
        {"register", "vyro.protocol.integrations.Integration.Action.Register",
         "actions { name: \"a\" } instance { instance_guid: \"i\" }", false, false,
         R"({"actions":[{"name":"a"}],"instance":{"instanceGuid":"i"}})"},
        {"LED entry", "vyro.protocol.integrations.Integration.LED_SDK_Entry",
         "enabled: true instantiated_once: true config_options { label: \"a\" }", false, false,
         R"({"enabled":true,"instantiatedOnce":true,"configOptions":[{"label":"a"}]})"},
        {"LED entry with defaults", "vyro.protocol.integrations.Integration.LED_SDK_Entry", "", true, false,
         R"({"enabled":false,"instantiatedOnce":false,"configOptions":[]})"},
        {"action SDK entry", "vyro.protocol.integrations.Integration.Action_SDK_Entry", "actions { name: \"n\" }",
         false, false, R"({"actions":[{"name":"n"}]})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(integration_record, json_refusals)
{
    pi::Integration_ConfigOption option;
    google::protobuf::util::Status status;
    // Both keys belong to the oneof value_types, so the document is refused although each value is
    // valid on its own. The optional last argument receives the reason for the failure.
    EXPECT_FALSE(pb::proto_from_json_string(R"({"boolVal":{},"intVal":{}})", &option, false, false, &status));
    EXPECT_FALSE(status.ok());
    ASSERT_TRUE(pb::proto_from_json_string(R"({"intVal":{}})", &option, false, false));
    // 7 is the field number of int_val. An empty object is enough to select it.
    EXPECT_EQ(option.value_types_case(), 7);
}

TEST(integration_record, json_map_key_named_twice_fails_the_document)
{
    pi::Integration_Action_Invoke invoke;
    // Set beforehand so that the failed read has something to overwrite; finding it unchanged
    // shows that a refused document leaves the message as it was.
    invoke.set_action_id("kept");
    // JSON is stricter than the wire format here: in the binary form the later entry of a key
    // wins, while in JSON a repeated key fails the whole read.
    EXPECT_FALSE(pb::proto_from_json_string(R"({"parameters":{"k":"a","k":"b"}})", &invoke, false, false));
    EXPECT_EQ(invoke.action_id(), "kept");
    ASSERT_TRUE(pb::proto_from_json_string(R"({"parameters":{"k":"a","l":"b"}})", &invoke, false, false));
    EXPECT_EQ(invoke.parameters_size(), 2u);
}

TEST(integration_record, enum_validity)
{
    // Each row pairs a generated validity function with the highest declared number. The functions
    // are separate but share one signature, which lets a plain function pointer hold them.
    const struct {
        const char* name;
        bool (*is_valid)(int);
        int last;
    } enums[] = {
        {"ParameterType", pi::Integration_Action_Parameter_ParameterType_IsValid, 3},
        {"IntegrationType", pi::Integration_IntegrationType_IsValid, 6},
        {"LaunchType", pi::Integration_LaunchType_IsValid, 3},
        {"States", pi::OBS_States_IsValid, 3},
    };
    for (const auto& e : enums) {
        SCOPED_TRACE(e.name);
        for (int v = 0; v <= e.last; ++v)
            EXPECT_TRUE(e.is_valid(v)) << v;
        // The first number past the end and -1 are the nearest invalid values. For LaunchType
        // these are 4 and -1, so a new value at the end of an enum makes this line fail until the
        // table is updated.
        EXPECT_FALSE(e.is_valid(e.last + 1));
        EXPECT_FALSE(e.is_valid(-1));
    }
    // Checked while compiling, so a changed range stops the build before a test runs. ARRAYSIZE is
    // the maximum plus one: DUNMORO_WHEEL is 6 and the size is 7.
    static_assert(pi::Integration::IntegrationType_MAX == pi::Integration::DUNMORO_WHEEL);
    static_assert(pi::Integration::IntegrationType_ARRAYSIZE == 7);
    static_assert(pi::Integration::LaunchType_MAX == pi::Integration::ON_FOCUS);
    static_assert(pi::Integration::LaunchType_ARRAYSIZE == 4);
    static_assert(pi::Integration::MANUAL == 1);
    EXPECT_EQ(pi::Integration_LaunchType_descriptor()->full_name(),
              "vyro.protocol.integrations.Integration.LaunchType");
    // value(0) goes by position in the declaration and not by number. In proto3 the first declared
    // value has to be zero, so this is also the name of an unset parameter type.
    EXPECT_EQ(pi::Integration_Action_Parameter_ParameterType_descriptor()->value(0)->name(), "INVALID");
}

TEST(integration_record, oneofs_and_presence)
{
    pi::Integration record;
    EXPECT_EQ(record.icon_type_case(), 0);
    EXPECT_FALSE(record.has_target_application());
    // Comparing addresses shows that the getter hands out the shared default instance and
    // allocates nothing for an unset application.
    EXPECT_EQ(&record.target_application(), &vyro::protocol::applications::Application::default_instance());
    // In spite of its name this is the ordinary getter of a bool field called has_installation. It
    // does not report whether any other field is present, so setting the message text leaves it
    // false until set_has_installation() is called.
    EXPECT_FALSE(record.has_installation());
    record.set_installation_message("x");
    EXPECT_FALSE(record.has_installation());
    record.set_has_installation(true);
    EXPECT_TRUE(record.has_installation());

    record.set_icon("i");
    // Choosing the URL drops the icon set a line earlier, as both belong to the oneof icon_type.
    // The poster has a oneof of its own, so clearing icon_type further down does not touch it.
    record.set_icon_url("u");
    EXPECT_EQ(record.icon_type_case(), pi::Integration::kIconUrl);
    EXPECT_EQ(record.icon(), "");
    record.set_poster("p");
    EXPECT_EQ(record.poster_type_case(), pi::Integration::kPoster);
    record.clear_icon_type();
    EXPECT_EQ(record.icon_type_case(), 0);
    EXPECT_EQ(record.poster(), "p");

    pi::Integration_ConfigOption option;
    option.mutable_bool_val()->set_value(true);
    // Handing over a null pointer clears the whole oneof, including a member of another kind. The
    // bool value is lost here although the call names int_val.
    option.set_allocated_int_val(nullptr);
    EXPECT_EQ(option.value_types_case(), pi::Integration_ConfigOption::VALUE_TYPES_NOT_SET);
    option.mutable_string_val()->set_value("x");
    EXPECT_FALSE(option.has_bool_val());
    // The getter of an unselected member returns a default message, so the earlier true is not
    // visible any more.
    EXPECT_FALSE(option.bool_val().value());

    pi::Integration_ConfigOption_ColorValue colour;
    // Field 1 with length zero: the default colour is present with nothing in it, while value is
    // absent. Clear() removes the presence as well as the contents.
    ASSERT_TRUE(colour.ParseFromString(unhex("0A 00")));
    EXPECT_TRUE(colour.has_default_value());
    EXPECT_FALSE(colour.has_value());
    colour.Clear();
    EXPECT_FALSE(colour.has_default_value());

    pi::Integration_Action_Parameter parameter;
    EXPECT_FALSE(parameter.has_number_entry() || parameter.has_text_entry());
    // Calling the mutable getter is enough to create the entry, and it is then written as 32 00.
    // Code that merely wants to look should use the const getter, or it changes what is
    // serialized.
    parameter.mutable_number_entry();
    EXPECT_EQ(hex(parameter.SerializeAsString()), "32 00");
    parameter.Clear();
    EXPECT_FALSE(parameter.has_number_entry());

    // The trailing underscore is needed because register is a reserved word in C++.
    pi::Integration_Action_Register register_;
    EXPECT_FALSE(register_.has_instance());
    // Reads through the default instance, so asking about the identification of a missing instance
    // is allowed and gives 0.
    EXPECT_EQ(register_.instance().integration_identification_case(), 0);
    ASSERT_TRUE(register_.ParseFromString(unhex("12 00")));
    EXPECT_TRUE(register_.has_instance());
}

TEST(integration_record, map_entries_in_key_order_when_asked)
{
    // The keys are inserted as "b" and then "a", so the expected order cannot come from insertion.
    // Indexing "a" without assigning anything still creates an entry with a default value.
    pi::Integration record;
    (*record.mutable_individual_application_preferences())["b"].set_enabled(true);
    (*record.mutable_individual_application_preferences())["a"];
    // The entry for "a" is 5 bytes long: 0A 01 61 for the key and 12 00 for its empty value. The
    // entry for "b" is 7 bytes, as its value holds 08 01.
    EXPECT_EQ(hex(deterministic(record)), "82 01 05 0A 01 61 12 00 82 01 07 0A 01 62 12 02 08 01");

    // The same check for a map with string values, whose entries are stored and written by
    // different code than message values.
    pi::Integration_Action_Invoke invoke;
    (*invoke.mutable_parameters())["b"] = "2";
    (*invoke.mutable_parameters())["a"] = "1";
    EXPECT_EQ(hex(deterministic(invoke)), "1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32");
}

TEST(integration_record, copies_are_deep)
{
    // The source fills one example of each kind of storage: a submessage, a map entry, a oneof
    // string and a list several levels down. Each is then changed in the copy, so any storage
    // shared between the two would show up in the source.
    pi::Integration source;
    source.mutable_target_application()->set_name("t");
    (*source.mutable_individual_application_preferences())["a"].set_enabled(true);
    source.set_icon("i");
    source.mutable_led_sdk()->add_config_options()->mutable_group_val()->add_sub_values()->set_label("x");

    pi::Integration copy(source);
    copy.mutable_target_application()->set_name("c");
    (*copy.mutable_individual_application_preferences())["a"].set_enabled(false);
    copy.set_icon("c");
    copy.mutable_led_sdk()->mutable_config_options(0)->mutable_group_val()->mutable_sub_values(0)->set_label("y");

    EXPECT_EQ(source.target_application().name(), "t");
    EXPECT_TRUE(source.individual_application_preferences().at("a").enabled());
    EXPECT_EQ(source.icon(), "i");
    // The deepest case: an option inside a group inside an SDK entry. A copy that stopped at the
    // entry would show "y" here.
    EXPECT_EQ(source.led_sdk().config_options(0).group_val().sub_values(0).label(), "x");
}

// Chains of nested messages against the reader's limit of 100 levels below
// the message being read. Writing succeeds at any depth.
TEST(integration_record, nesting_limit)
{
    // Each group level adds two messages: the group and the option inside.
    auto option_chain = [](int groups, bool innermost_kind) {
        // Builds the bytes of a chain with the given number of groups. The optional bool value
        // adds one more message at the bottom, which makes odd depths possible, since groups alone
        // add two at a time.
        pi::Integration_ConfigOption option;
        pi::Integration_ConfigOption* level = &option;
        for (int i = 0; i < groups; ++i)
            level = level->mutable_group_val()->add_sub_values();
        if (innermost_kind)
            level->mutable_bool_val();
        return option.SerializeAsString();
    };
    pi::Integration_ConfigOption option;
    // 50 groups make 100 nested messages, exactly at the limit. With the bool value it is 101, and
    // 51 groups make 102, so both of these are refused.
    EXPECT_TRUE(option.ParseFromString(option_chain(50, false)));
    EXPECT_FALSE(option.ParseFromString(option_chain(50, true)));
    EXPECT_FALSE(option.ParseFromString(option_chain(51, false)));

    // A parameter nests directly in a parameter, so here each step adds one level and the limit is
    // met at 100 and passed at 101. The same tree depth thus uses up half as much of the limit as
    // it does with option groups.
    auto parameter_chain = [](int depth) {
        pi::Integration_Action_Parameter parameter;
        pi::Integration_Action_Parameter* level = &parameter;
        for (int i = 0; i < depth; ++i)
            level = level->add_parameters();
        return parameter.SerializeAsString();
    };
    pi::Integration_Action_Parameter parameter;
    EXPECT_TRUE(parameter.ParseFromString(parameter_chain(100)));
    EXPECT_FALSE(parameter.ParseFromString(parameter_chain(101)));
}

TEST(integration_record, sizes)
{
    pi::Integration_Action_Parameter parameter;
    parameter.add_parameters()->set_parameter_type(pi::Integration_Action_Parameter::LIST);
    // The cached size is a stored number that GetCachedSize() does not calculate. It is 0 until
    // ByteSizeLong() has run, and it would be out of date after a later change to the message.
    EXPECT_EQ(parameter.GetCachedSize(), 0);
    // The two-byte tag A2 01, one length byte and the inner 20 01 make 5 bytes.
    EXPECT_EQ(parameter.ByteSizeLong(), 5u);
    EXPECT_EQ(parameter.GetCachedSize(), 5);

    // New() returns an empty message of the same type and not a copy. The caller owns it, hence
    // the unique_ptr.
    std::unique_ptr<pi::Integration_Action_Parameter> made(parameter.New());
    EXPECT_EQ(made->ByteSizeLong(), 0u);
    EXPECT_EQ(parameter.parameters_size(), 1);
}

// This protobuf release decides whether a float or double is at its default
// by its bits: +0.0 is left out, -0.0 is written, keeps its sign and is
// merged like any other value. NaN is written.
TEST(integration_record, float_zero_sign_and_nan)
{
    pi::Integration_Action_Parameter_Number number;
    number.set_value(-0.0f);
    // Negative zero has just the sign bit set, 80000000, which comes last in little-endian order.
    EXPECT_EQ(hex(number.SerializeAsString()), "0D 00 00 00 80");
    pi::Integration_Action_Parameter_Number back;
    ASSERT_TRUE(back.ParseFromString(number.SerializeAsString()));
    // Comparing with == would not do, since -0.0 equals 0.0; the sign has to be tested on its own.
    EXPECT_TRUE(std::signbit(back.value()));

    number.set_value(std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(back.ParseFromString(number.SerializeAsString()));
    // NaN is unequal to itself, so an equality check would fail even for a correct round trip.
    EXPECT_TRUE(std::isnan(back.value()));

    pi::Integration_ConfigOption option;
    option.mutable_float_val()->set_value(-0.0f);
    // The same rule inside a nested message: the value takes 5 bytes, a tag and four bytes of
    // float, and the length in front of it counts them.
    EXPECT_EQ(hex(option.SerializeAsString()), "42 05 15 00 00 00 80");

    pi::Integration_ConfigOption_FloatValue target, source;
    target.set_value(2.5f);
    source.set_value(-0.0f);
    // The source's -0.0 counts as a set value and overwrites 2.5. A positive zero would have been
    // skipped and left 2.5 in place, as the merge of the bounds in option_merges shows.
    target.MergeFrom(source);
    EXPECT_EQ(target.value(), 0.0f);
    EXPECT_TRUE(std::signbit(target.value()));
}

TEST(integration_record, option_merges)
{
    pi::Integration_ConfigOption target, source;
    target.mutable_string_val()->set_value("x");
    target.set_label("t");
    source.mutable_int_val()->set_value(3);
    // The source has another kind of value, so the merge switches the target to int_val and
    // discards its text. The label is empty in the source and therefore stays "t".
    target.MergeFrom(source);
    EXPECT_EQ(target.value_types_case(), pi::Integration_ConfigOption::kIntVal);
    EXPECT_EQ(target.int_val().value(), 3);
    EXPECT_EQ(target.label(), "t");

    pi::Integration_ConfigOption plain;
    target.mutable_string_val()->set_value("y");
    // A source without any kind does not clear the target's, so merging cannot remove a value.
    target.MergeFrom(plain);
    EXPECT_EQ(target.string_val().value(), "y");

    pi::Integration_ConfigOption group, other;
    group.mutable_group_val()->add_sub_values()->set_label("1");
    group.mutable_group_val()->add_sub_values()->set_label("2");
    other.mutable_group_val()->add_sub_values()->set_label("3");
    // Both sides hold a group, so the groups themselves are merged and the sub-options appended in
    // order: "1", "2", then "3". Replacing the group would leave one.
    group.MergeFrom(other);
    ASSERT_EQ(group.group_val().sub_values_size(), 3);
    EXPECT_EQ(group.group_val().sub_values(0).label(), "1");
    EXPECT_EQ(group.group_val().sub_values(2).label(), "3");

    pi::Integration_ConfigOption_FloatValue bounded, unbounded;
    bounded.set_min_value(2.5f);
    bounded.set_use_min_value(true);
    unbounded.set_min_value(0.0f);
    // A lower bound of +0.0 looks the same as an unset one, so it cannot replace 2.5, and a false
    // flag cannot switch off a true one. To set a bound to zero, the field has to be assigned
    // directly and not merged in.
    bounded.MergeFrom(unbounded);
    EXPECT_EQ(bounded.min_value(), 2.5f);
    EXPECT_TRUE(bounded.use_min_value());

    pi::Integration_Action_Parameter_Number number, flags_off;
    number.set_use_min_value(true);
    number.set_value(1.0f);
    // A source with everything at its default changes nothing, whether flag or number.
    number.MergeFrom(flags_off);
    EXPECT_TRUE(number.use_min_value());
    EXPECT_EQ(number.value(), 1.0f);
}

TEST(integration_record, invoke_and_register_merges)
{
    pi::Integration_Action_Invoke invoke, pairs;
    (*invoke.mutable_parameters())["a"] = "1";
    (*invoke.mutable_parameters())["b"] = "2";
    invoke.set_action_id("x");
    (*pairs.mutable_parameters())["a"] = "9";
    // Map entries merge by key: "a" exists on both sides and takes the source's "9", while "b" is
    // kept. The source's empty action_id does not overwrite "x".
    invoke.MergeFrom(pairs);
    EXPECT_EQ(invoke.parameters().at("a"), "9");
    EXPECT_EQ(invoke.parameters().at("b"), "2");
    EXPECT_EQ(invoke.action_id(), "x");

    pi::Integration_Action_Register target, source;
    target.add_actions()->set_name("t");
    source.add_actions()->set_name("s1");
    source.add_actions()->set_name("s2");
    source.mutable_instance()->set_integration_identifier("id");
    target.mutable_instance()->set_integration_guid("g");
    target.mutable_instance()->set_sdk_type(pi::Integration::LCD);
    // The instances are merged field by field. The source's identifier replaces the target's guid,
    // as both belong to one oneof, but the sdk_type LCD stays because the source leaves its own at
    // the default. The actions are appended, 1 + 2 = 3.
    target.MergeFrom(source);
    ASSERT_EQ(target.actions_size(), 3);
    EXPECT_EQ(target.actions(0).name(), "t");
    EXPECT_EQ(target.instance().integration_identification_case(), pi::InstanceInfo::kIntegrationIdentifier);
    EXPECT_EQ(target.instance().sdk_type(), pi::Integration::LCD);

    pi::Integration_Action_Register without;
    without.add_actions();
    // The copy must not create an empty instance on its own, since that would be written as 12 00
    // and read back as present.
    pi::Integration_Action_Register copy(without);
    EXPECT_FALSE(copy.has_instance());
}

TEST(integration_record, entry_merges)
{
    pi::Integration_LED_SDK_Entry target, source;
    target.set_instantiated_once(true);
    target.set_enabled(true);
    target.add_config_options()->set_label("1");
    target.add_config_options()->set_label("2");
    source.add_config_options()->set_label("3");
    // The source's flags are false and cannot clear the target's, so an entry cannot be disabled
    // by merging. Its one option is appended as the third.
    target.MergeFrom(source);
    EXPECT_TRUE(target.enabled());
    EXPECT_TRUE(target.instantiated_once());
    ASSERT_EQ(target.config_options_size(), 3);
    EXPECT_EQ(target.config_options(2).label(), "3");

    pi::Integration_LCD_SDK_Entry lcd, enabled;
    lcd.set_instantiated_once(true);
    enabled.set_enabled(true);
    // Each side has a different flag set, and the result has both, so for flags a merge works like
    // a logical or.
    lcd.MergeFrom(enabled);
    EXPECT_TRUE(lcd.enabled() && lcd.instantiated_once());
}

TEST(integration_record, record_merge)
{
    // Builds two records that overlap in some fields and differ in others, so that a single merge
    // shows the rule for each kind of field.
    pi::Integration target, source;
    target.set_icon("x");
    target.set_enabled(true);
    target.set_launch_type(pi::Integration::ON_FOCUS);
    (*target.mutable_individual_application_preferences())["a"].set_enabled(true);
    (*target.mutable_individual_application_preferences())["c"].set_enabled(true);
    target.add_supported_application_ids("1");
    // An empty URL still selects its oneof member, so the merge replaces the icon "x" with it. An
    // ordinary empty string would have been skipped.
    source.set_icon_url("");
    (*source.mutable_individual_application_preferences())["a"];
    (*source.mutable_individual_application_preferences())["b"].set_enabled(true);
    // Creates an empty entry; its presence is the one thing the merge can carry over.
    source.mutable_led_sdk();
    source.add_supported_application_ids("2");
    source.mutable_target_application()->set_name("t");
    target.MergeFrom(source);

    EXPECT_EQ(target.icon_type_case(), pi::Integration::kIconUrl);
    EXPECT_EQ(target.icon_url(), "");
    // The source's enabled and launch_type are at their defaults and are skipped, so the target
    // keeps true and ON_FOCUS.
    EXPECT_TRUE(target.enabled());
    EXPECT_EQ(target.launch_type(), pi::Integration::ON_FOCUS);
    const auto& preferences = target.individual_application_preferences();
    // The target had "a" and "c", the source "a" and "b", which gives three keys after the merge.
    EXPECT_EQ(preferences.size(), 3u);
    // The source's "a" replaces the whole value, including its false flag. This differs from
    // merging two plain submessages, where a false flag would be skipped and true would stay.
    EXPECT_FALSE(preferences.at("a").enabled());
    EXPECT_TRUE(preferences.at("b").enabled());
    EXPECT_TRUE(preferences.at("c").enabled());
    EXPECT_TRUE(target.has_led_sdk());
    // The LED entry is present with no content, so presence cannot be judged by its size.
    EXPECT_EQ(target.led_sdk().ByteSizeLong(), 0u);
    ASSERT_EQ(target.supported_application_ids_size(), 2);
    EXPECT_EQ(target.supported_application_ids(1), "2");
    EXPECT_EQ(target.target_application().name(), "t");

    // A source without an icon member leaves the target's.
    pi::Integration with_icon, without;
    with_icon.set_icon("x");
    with_icon.MergeFrom(without);
    EXPECT_EQ(with_icon.icon(), "x");

    // Copying onto itself changes nothing.
    with_icon.CopyFrom(with_icon);
    // CopyFrom normally clears the target before it merges, which would empty the source as well
    // when both are the same object. The generated code returns early in that case, and the icon
    // is still there.
    EXPECT_EQ(with_icon.icon(), "x");
}

}  // namespace
