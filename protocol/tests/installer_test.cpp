// The installer schema (vyro/protocol/installer.proto): install plans,
// driver packages, detection rules and the installation record.
#include "vyro/protocol/installer.pb.h"

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
namespace pi = vyro::protocol::installer;

// Pins the field numbers of the installer messages. Renumbering a field would still compile and
// would still round-trip within one build, but data written earlier would be read wrongly, and
// these fixed bytes are what shows it.
TEST(installer_schema, wire_forms)
{
    // Numbers of 16 and above need a two-byte tag: register_library is field 21, and 21 times 8 is
    // 168, which as a varint is A8 01. Mode 493 is 3 * 128 + 109, so it is written as ED 03. The
    // plan and the record number the same command lines differently: uninstaller is field 3 (1A)
    // in Installer but field 2 (12) in Installation, so the bytes of one must not be parsed as the
    // other.
    const wire_case cases[] = {
        {"product", "vyro.protocol.installer.Product",
         "guid: \"{0f8fad5b-d9cb-469f-a165-70867728950e}\" name: \"Quarvo\" publisher: \"Vyro\" icon: \"icon.png\" "
         "link_about: \"https://a\" link_help: \"https://h\" version: \"2.0\"",
         "0A 26 '{0f8fad5b-d9cb-469f-a165-70867728950e}' 12 06 'Quarvo' 1A 04 'Vyro' 22 08 'icon.png' "
         "2A 09 'https://a' 32 09 'https://h' 3A 03 '2.0'"},
        {"empty command line", "vyro.protocol.installer.CommandLine", "", ""},
        {"command line", "vyro.protocol.installer.CommandLine",
         "executable: \"{depot}/Setup\" arguments: [\"--silent\", \"\"]",
         "0A 0D '{depot}/Setup' 12 08 '--silent' 12 00"},
        {"shortcut", "vyro.protocol.installer.Shortcut",
         "name: \"Q\" path: \"/p\" on_start_menu: true on_desktop: true", "0A 01 'Q' 1A 02 '/p' 20 01 28 01"},
        {"process control", "vyro.protocol.installer.ProcessControl", "identifiers: [\"quarvo\", \"helper\"]",
         "0A 06 'quarvo' 0A 06 'helper'"},
        {"plan file with the sparse numbers", "vyro.protocol.installer.Installer.File",
         "source: \"bin\" destination: \"{frontend_root}/bin\" sha256: \"00\" file_group: \"fonts\" "
         "disable_folder_tracking: true owner: \"root\" group: \"wheel\" mode: 493 register_library: true",
         "0A 03 'bin' 12 13 '{frontend_root}/bin' 1A 02 '00' 22 05 'fonts' 28 01 5A 04 'root' 62 05 'wheel' "
         "68 ED 03 A8 01 01"},
        {"launchable", "vyro.protocol.installer.Installer.Launchable",
         "command { executable: \"{depot}/helper\" } service: \"/Library/LaunchDaemons/com.vyro.helper.plist\" "
         "as_agent: true as_console_user: true as_kernel: true display_name: \"Helper\" autostart: true",
         "0A 10 0A 0E '{depot}/helper' 12 2C '/Library/LaunchDaemons/com.vyro.helper.plist' 18 01 20 01 28 01 "
         "32 06 'Helper' 38 01"},
        {"bundle rule", "vyro.protocol.installer.Installer.Detection",
         "osx_bundle { bundle_id: \"com.vyro.app\" } path_append: \"Contents\" landmark_files: \"Info.plist\" "
         "tag: \"app\"",
         "22 0E 0A 0C 'com.vyro.app' 32 08 'Contents' 3A 0A 'Info.plist' 42 03 'app'"},
        {"empty file path is still set", "vyro.protocol.installer.Installer.Detection", "file_path: \"\"", "0A 00"},
        {"steam rule", "vyro.protocol.installer.Installer.Detection", "steam { app_id: \"570\" } tag: \"g\"",
         "2A 05 0A 03 '570' 42 01 'g'"},
        {"driver package", "vyro.protocol.installer.DriverPackage",
         "package_name: \"kexts\" drivers { type: KEXT source: \"{depot}/d.kext\" destination: \"/x\" "
         "version: \"1.2\" hardware_id: \"usb:1\" recreate_device_nodes: \"yes\" restart_services: [\"a\", \"b\"] } "
         "reboot_needed: true",
         "0A 05 'kexts' 12 2D 08 02 12 0E '{depot}/d.kext' 1A 02 '/x' 22 03 '1.2' 2A 05 'usb:1' 32 03 'yes' "
         "3A 01 'a' 3A 01 'b' 18 01"},
        {"plan with an empty product and installer", "vyro.protocol.installer.Installer", "product {} installer {}",
         "0A 00 12 00"},
        {"plan's command lines and process control", "vyro.protocol.installer.Installer",
         "uninstaller { executable: \"u\" } user_uninstaller {} user_repair {} process_control {} "
         "shortcuts {} detection {}",
         "1A 03 0A 01 'u' 22 00 2A 00 32 00 52 00 5A 00"},
        {"record file with register_library", "vyro.protocol.installer.Installation.File",
         "path: \"/a\" sha256: \"e3\" register_library: true", "0A 02 '/a' 12 02 'e3' A8 01 01"},
        {"record file without register_library", "vyro.protocol.installer.Installation.File", "path: \"/a\"",
         "0A 02 '/a'"},
        {"record's command lines sit at other numbers", "vyro.protocol.installer.Installation",
         "uninstaller { executable: \"u\" } user_uninstaller {} user_repair {} process_control {}",
         "12 03 0A 01 'u' 1A 00 22 00 2A 00"},
        {"record lists", "vyro.protocol.installer.Installation",
         "files { path: \"/f\" } folders { path: \"/d\" } services { service: \"s\" as_console_user: true } "
         "drivers {} shortcuts {} renamed_items: \"/r.0f8f\" autostartables { name: \"n\" }",
         "32 04 0A 02 '/f' 3A 04 0A 02 '/d' 42 05 0A 01 's' 10 01 4A 00 52 00 5A 07 '/r.0f8f' 62 03 0A 01 'n'"},
        {"file list wrapper", "vyro.protocol.installer.Installation.Files", "file { path: \"/f\" }",
         "0A 04 0A 02 '/f'"},
        {"folder list wrapper", "vyro.protocol.installer.Installation.Folders", "folder { path: \"/d\" }",
         "0A 04 0A 02 '/d'"},
        {"service list wrapper", "vyro.protocol.installer.Installation.Services",
         "service { service: \"s\" command { executable: \"e\" } }", "0A 08 0A 01 's' 1A 03 0A 01 'e'"},
        {"driver store", "vyro.protocol.installer.DriverStore", "driver_packages { package_name: \"p\" }",
         "0A 03 0A 01 'p'"},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

// Checks the key spelling and which fields are printed. Keys are the camel-case JSON names, and
// enum values are printed by name.
TEST(installer_schema, json_forms)
{
    // With the first flag true, plain fields at their default and empty lists are printed, but an
    // unset submessage or an unset oneof member still has no key. That is why the empty product
    // row lists files and drivers as [] yet shows no uninstaller. A oneof member that was set to
    // an empty string is printed even with the flag false, because being set is what counts for
    // it.
    const json_case cases[] = {
        {"empty product with every key", "vyro.protocol.installer.Installation", "product {}", true, false,
         R"({"product":{"guid":"","name":"","publisher":"","icon":"","linkAbout":"","linkHelp":"","version":""},)"
         R"("files":[],"folders":[],"services":[],"drivers":[],"shortcuts":[],"renamedItems":[],)"
         R"("autostartables":[]})"},
        {"empty command line", "vyro.protocol.installer.CommandLine", "", true, false,
         R"({"executable":"","arguments":[]})"},
        {"record without uninstaller has no key for it", "vyro.protocol.installer.Installation",
         "renamed_items: \"/x\"", false, false, R"({"renamedItems":["/x"]})"},
        // With every primitive field printed, this protobuf release writes a
        // set scalar oneof member after the other fields.
        {"empty file path rule", "vyro.protocol.installer.Installer.Detection", "file_path: \"\"", true, false,
         R"({"pathAppend":"","landmarkFiles":[],"tag":"","filePath":""})"},
        {"empty file path rule without defaults", "vyro.protocol.installer.Installer.Detection", "file_path: \"\"",
         false, false, R"({"filePath":""})"},
        {"unset rule kind stays out", "vyro.protocol.installer.Installer.Detection", "tag: \"t\"", true, false,
         R"({"pathAppend":"","landmarkFiles":[],"tag":"t"})"},
        {"driver type by name", "vyro.protocol.installer.DriverPackage.Driver", "type: PLUGIN source: \"s\"", false,
         false, R"({"type":"PLUGIN","source":"s"})"},
        {"driver with every field", "vyro.protocol.installer.DriverPackage.Driver", "", true, false,
         R"({"type":"INVALID_TYPE","source":"","destination":"","version":"","hardwareId":"",)"
         R"("recreateDeviceNodes":"","restartServices":[]})"},
        {"plan file", "vyro.protocol.installer.Installer.File",
         "source: \"a\" sha256: \"00\" owner: \"root\" group: \"wheel\" mode: 420 register_library: true", false, false,
         R"({"source":"a","sha256":"00","owner":"root","group":"wheel","mode":420,"registerLibrary":true})"},
        {"launchable keys", "vyro.protocol.installer.Installer.Launchable",
         "service: \"s\" as_agent: true as_console_user: true as_kernel: true display_name: \"d\" autostart: true",
         false, false,
         R"({"service":"s","asAgent":true,"asConsoleUser":true,"asKernel":true,"displayName":"d","autostart":true})"},
        {"bundle rule keys", "vyro.protocol.installer.Installer.Detection",
         "osx_bundle { bundle_id: \"b\" bundle_path: \"~/A.app\" } tag: \"t\"", false, false,
         R"({"osxBundle":{"bundleId":"b","bundlePath":"~/A.app"},"tag":"t"})"},
        {"registry rule keys", "vyro.protocol.installer.Installer.Detection",
         "registry { registry_path: \"p\" registry_key: \"k\" executable: \"e\" } tag: \"t\"", false, false,
         R"({"registry":{"registryPath":"p","registryKey":"k","executable":"e"},"tag":"t"})"},
        {"other tag rule", "vyro.protocol.installer.Installer.Detection", "another_tag: \"x\" path_append: \"..\"",
         false, false, R"({"anotherTag":"x","pathAppend":".."})"},
        {"record service", "vyro.protocol.installer.Installation.Service",
         "service: \"s\" as_console_user: true command { executable: \"e\" arguments: \"a\" }", false, false,
         R"({"service":"s","asConsoleUser":true,"command":{"executable":"e","arguments":["a"]}})"},
        {"driver package keys", "vyro.protocol.installer.DriverPackage",
         "package_name: \"p\" drivers { hardware_id: \"h\" recreate_device_nodes: \"r\" restart_services: \"s\" } "
         "reboot_needed: true",
         false, false,
         R"({"packageName":"p","drivers":[{"hardwareId":"h","recreateDeviceNodes":"r","restartServices":["s"]}],)"
         R"("rebootNeeded":true})"},
        {"file list wrapper", "vyro.protocol.installer.Installation.Files",
         "file { path: \"/f\" sha256: \"00\" register_library: true }", false, false,
         R"({"file":[{"path":"/f","sha256":"00","registerLibrary":true}]})"},
        {"folder list wrapper", "vyro.protocol.installer.Installation.Folders", "folder { path: \"/d\" }", false, false,
         R"({"folder":[{"path":"/d"}]})"},
        {"service list wrapper", "vyro.protocol.installer.Installation.Services", "service { service: \"s\" }", true,
         false, R"({"service":[{"service":"s","asConsoleUser":false}]})"},
        {"plan keys", "vyro.protocol.installer.Installer",
         "user_uninstaller {} user_repair {} process_control { identifiers: \"q\" } driver_packages {}", false, false,
         R"({"userUninstaller":{},"userRepair":{},"processControl":{"identifiers":["q"]},"driverPackages":[{}]})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(installer_schema, last_rule_kind_set_wins)
{
    // The rule kinds form a oneof called detectionType, which can hold one member at a time; its
    // case value is the field number of the member that is set, or 0 for none.
    pi::Installer_Detection rule;
    EXPECT_EQ(rule.detectionType_case(), pi::Installer_Detection::DETECTIONTYPE_NOT_SET);
    rule.mutable_steam()->set_app_id("570");
    // Even an empty string selects file_path and discards the steam rule set just before. The case
    // becomes 1, the field number of file_path.
    rule.set_file_path("");
    EXPECT_EQ(rule.detectionType_case(), 1);
    EXPECT_FALSE(rule.has_steam());
    // Reading a member that is not set is allowed and gives a default message, so callers have to
    // check has_steam() or the case to tell a missing rule from an empty one.
    EXPECT_EQ(rule.steam().app_id(), "");
    // Clearing by the oneof's name drops whichever member is set, without the caller having to
    // know which one it is.
    rule.clear_detectionType();
    EXPECT_EQ(rule.detectionType_case(), 0);
}

TEST(installer_schema, two_rule_kinds_in_json_fail)
{
    // On the wire the later member of a oneof would win, but the JSON reader refuses an object
    // that names two of them. The tag stays empty although the text contains one, so a refused
    // document leaves no partial result in the rule.
    pi::Installer_Detection rule;
    EXPECT_FALSE(vyro::util::protobuf::proto_from_json_string(
        R"({"osxBundle":{"bundleId":"b"},"steam":{"appId":"1"},"tag":"t"})", &rule, true, false));
    EXPECT_EQ(rule.tag(), "");
}

TEST(installer_schema, field_names_read_as_well_as_json_names)
{
    // The printer writes linkAbout, while the reader takes both that and the name used in the
    // schema, link_about. Hand-written input may therefore use either spelling, and both give the
    // same message.
    pi::Product by_field, by_json;
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"link_about":"x"})", &by_field, true, false));
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"linkAbout":"x"})", &by_json, true, false));
    EXPECT_EQ(by_field.link_about(), "x");
    EXPECT_TRUE(same_message(by_field, by_json));
}

TEST(installer_schema, unknown_keys_and_enum_names)
{
    // The third argument makes the reader ignore unknown keys and the fourth makes it match enum
    // names without regard to case. The same text is read with different flags, so each result
    // comes from the flag and not from the input.
    pi::DriverPackage_Driver driver;
    EXPECT_FALSE(vyro::util::protobuf::proto_from_json_string(R"({"source":"s","extra":1})", &driver, false, false));
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"source":"s","extra":1})", &driver, true, false));
    EXPECT_EQ(driver.source(), "s");

    // Enum names match case included, unless asked otherwise.
    EXPECT_FALSE(vyro::util::protobuf::proto_from_json_string(R"({"type":"kext"})", &driver, false, false));
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"type":"kext"})", &driver, false, true));
    EXPECT_EQ(driver.type(), pi::DriverPackage_Driver::KEXT);
    // With unknown fields ignored, an unknown enum name is skipped too.
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"type":"kext","source":"t"})", &driver, true, false));
    // The driver held KEXT from the previous read. Finding INVALID_TYPE here shows two things: the
    // misspelt name was dropped without an error, and a successful read replaces the old contents
    // instead of merging into them. A caller who ignores unknown fields has to check the type
    // afterwards.
    EXPECT_EQ(driver.type(), pi::DriverPackage_Driver::INVALID_TYPE);
    EXPECT_EQ(driver.source(), "t");
    // Numbers are read too.
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"type":3})", &driver, false, false));
    EXPECT_EQ(driver.type(), pi::DriverPackage_Driver::PLUGIN);
}

TEST(installer_schema, merge_appends_arguments_and_keeps_an_empty_executable_out)
{
    pi::CommandLine target, source;
    target.set_executable("a");
    target.add_arguments("1");
    source.add_arguments("2");
    // Merging appends repeated fields and copies a plain string only when the source's is not
    // empty. The source has no executable, so "a" stays, and its argument "2" lands behind "1".
    // Merging can therefore neither blank an executable nor shorten an argument list.
    target.MergeFrom(source);
    EXPECT_EQ(target.executable(), "a");
    ASSERT_EQ(target.arguments_size(), 2);
    EXPECT_EQ(target.arguments(1), "2");
    source.set_executable("b");
    // CopyFrom clears the target first, so the list shrinks from two arguments to the source's
    // single "2".
    target.CopyFrom(source);
    EXPECT_EQ(target.executable(), "b");
    ASSERT_EQ(target.arguments_size(), 1);
    EXPECT_EQ(target.arguments(0), "2");
}

TEST(installer_schema, an_empty_installer_command_still_counts_as_present)
{
    pi::Installer plan;
    // An empty JSON object still creates the submessage. Presence is separate from content here,
    // so a plan with an installer that has nothing in it differs from a plan with no installer at
    // all.
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(R"({"installer":{}})", &plan, true, false));
    EXPECT_TRUE(plan.has_installer());
    EXPECT_FALSE(plan.has_uninstaller());
    // Field 2 with length zero: presence costs two bytes and survives being written.
    EXPECT_EQ(hex(plan.SerializeAsString()), "12 00");
}

TEST(installer_schema, absent_uninstaller_reads_as_empty_command_line)
{
    // Getters of unset submessages return a shared default message and do not create one, so
    // reading through uninstaller() is fine without a check. The empty executable alone does not
    // tell whether an uninstaller was recorded; has_uninstaller() does.
    pi::Installation record;
    EXPECT_FALSE(record.has_uninstaller());
    EXPECT_EQ(record.uninstaller().executable(), "");
    EXPECT_EQ(record.uninstaller().arguments_size(), 0);
}

TEST(installer_schema, unknown_field_number_is_kept_after_the_known_ones)
{
    pi::Product product;
    // 48 is field 9 as a varint, a number that Product does not declare. It comes first in the
    // input but is written after name, so bytes that carry unknown fields may change their order
    // in a round trip even though nothing is lost.
    ASSERT_TRUE(product.ParseFromString(unhex("48 01 12 01 'n'")));
    EXPECT_EQ(hex(product.SerializeAsString()), "12 01 6E 48 01");
    // A known number under an unexpected wire type is kept the same way.
    ASSERT_TRUE(product.ParseFromString(unhex("10 05")));
    // Tag 10 is field 2 as a varint, while name needs a length-delimited value. The parse succeeds
    // and the value goes to the unknown fields. The name is empty, not the earlier "n", because
    // ParseFromString clears the message before reading.
    EXPECT_EQ(product.name(), "");
    EXPECT_EQ(hex(product.SerializeAsString()), "10 05");
}

TEST(installer_schema, invalid_utf8_fails_the_parse_but_is_written)
{
    // FF cannot occur anywhere in UTF-8, so a single byte is enough to spoil a string. The rows
    // reach singular and repeated strings in both the plan and the record messages.
    const struct {
        const char* type;
        const char* bytes;
    } cases[] = {
        {"vyro.protocol.installer.Product", "12 01 FF"},
        {"vyro.protocol.installer.Installer.File", "0A 01 FF"},
        {"vyro.protocol.installer.Installer.Launchable", "12 01 FF"},
        {"vyro.protocol.installer.DriverPackage", "0A 01 FF"},
        {"vyro.protocol.installer.DriverPackage.Driver", "3A 01 FF"},
        {"vyro.protocol.installer.Installation.File", "12 01 FF"},
        {"vyro.protocol.installer.Installation.Folder", "0A 01 FF"},
        {"vyro.protocol.installer.Installation.Service", "0A 01 FF"},
        {"vyro.protocol.installer.Installation.Autostartable", "0A 01 FF"},
        {"vyro.protocol.installer.Installation", "5A 01 FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        auto message = new_message(c.type);
        EXPECT_FALSE(message->ParseFromString(unhex(c.bytes)));
    }
    pi::Product product;
    // The setter stores any bytes, and in C++ serialization writes them as they are. A message can
    // thus be written without an error and then fail to parse, so text from outside has to be
    // checked before it is set.
    product.set_name("\xFF");
    EXPECT_EQ(hex(product.SerializeAsString()), "12 01 FF");
    // JSON text that is not UTF-8 does not read either.
    EXPECT_FALSE(vyro::util::protobuf::proto_from_json_string("{\"name\":\"\xFF\"}", &product, true, false));
}

TEST(installer_schema, carried_fields_pass_json_and_binary_unchanged)
{
    // The keys stand in field-number order and without spaces, exactly as the printer writes them,
    // so that the result can be compared as plain text.
    const std::string text = R"({"source":"a","sha256":"ff","owner":"root","group":"wheel","mode":493})";
    pi::Installer_File file;
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(text, &file, true, false));
    pi::Installer_File copy;
    // The detour through binary shows that owner, group and mode are real declared fields; the
    // first read ignores unknown keys and would drop a misspelt one without an error, and the
    // final comparison would then fail.
    ASSERT_TRUE(copy.ParseFromString(file.SerializeAsString()));
    EXPECT_EQ(vyro::util::protobuf::to_string(copy, false, false), text);
}

// The driver configuration is the binary form of a driver without its
// source: equal configurations mean equal drivers whatever their sources.
TEST(installer_schema, driver_bytes_without_source_tell_drivers_apart)
{
    // The driver is taken by value, so clearing the source touches a copy and base keeps its own
    // for the later comparisons. Comparing serialized bytes works here because a driver has no map
    // field, whose entries could come out in a varying order.
    auto config = [](pi::DriverPackage_Driver driver) {
        driver.clear_source();
        return driver.SerializeAsString();
    };
    pi::DriverPackage_Driver base;
    base.set_type(pi::DriverPackage_Driver::PLUGIN);
    base.set_source("{depot}/p.plugin");
    base.set_destination("/Library/Plug-Ins");
    base.add_restart_services("a");
    base.add_restart_services("b");

    pi::DriverPackage_Driver formatted(base);
    // This driver differs from base in its source path alone, as happens once the {depot}
    // placeholder has been replaced by a real folder.
    formatted.set_source("/Users/Shared/QUARVO/depots/1/d/p.plugin");
    EXPECT_EQ(config(base), config(formatted));

    pi::DriverPackage_Driver other_hardware(base);
    other_hardware.set_hardware_id("usb:2");
    EXPECT_NE(config(base), config(other_hardware));

    pi::DriverPackage_Driver other_nodes(base);
    other_nodes.set_recreate_device_nodes("1");
    EXPECT_NE(config(base), config(other_nodes));

    pi::DriverPackage_Driver reordered(base);
    // Repeated elements are written in list order, so the same two services in another order count
    // as a different configuration.
    reordered.mutable_restart_services()->SwapElements(0, 1);
    EXPECT_NE(config(base), config(reordered));
    // The bytes go from 08 03 (type PLUGIN) straight to 1A (destination), with no 12 for the
    // source. Passing the quoted notation through unhex and hex turns it into the same plain hex
    // form as the left side.
    EXPECT_EQ(hex(config(base)), hex(unhex("08 03 1A 11 '/Library/Plug-Ins' 3A 01 'a' 3A 01 'b'")));
}

TEST(installer_schema, driver_type_values)
{
    for (int v : {0, 1, 2, 3})
        EXPECT_TRUE(pi::DriverPackage_Driver_Type_IsValid(v)) << v;
    // 4 and -1 lie just outside the range on either side, so a newly declared driver type shows up
    // here.
    for (int v : {4, -1})
        EXPECT_FALSE(pi::DriverPackage_Driver_Type_IsValid(v)) << v;
}

}  // namespace
