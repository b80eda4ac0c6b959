// The manifest schema (vyro/protocol/manifest.proto) and the form of
// "manifest.json".
#include "vyro/protocol/manifest.pb.h"

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
using vyro::protocol::manifest::Manifest;

// A depot's manifest as a build carries it.
constexpr const char* sample_manifest = R"({
  "installer": {
    "product": {"name": "Quarvo", "version": "2.0"},
    "installer": {"executable": "{depot}/Quarvo Installer.app/Contents/MacOS/installer",
                  "arguments": ["--depot", "{depot}"]},
    "files": [{"source": "Quarvo.app", "destination": "{frontend_root}/Quarvo.app"}],
    "driverPackages": [{"packageName": "audio", "drivers": [{"type": "PLUGIN", "source": "a.driver",
                        "destination": "/Library/Audio/Plug-Ins/HAL", "restartServices": ["com.apple.audio.coreaudiod"]}]}],
    "detection": [{"steam": {"appId": "570"}, "tag": "game", "landmarkFiles": ["game.bin"]}]
  },
  "devices": [{"modelId": "m1", "resources": [{"key": "icon", "src": "m1.png"}]}],
  "resources": [{"key": "banner", "src": "banner.png"}],
  "releaseNotes": {"content": "Fixes."},
  "buildVersion": "ignored"
})";

// Parses manifest JSON for the tests below. The third argument is true here and false in the
// integration tests: it lets keys the schema lacks pass, such as buildVersion in the sample. The
// manifest is returned even if parsing failed, so a caller that expects trouble passes ok and
// looks at it.
Manifest read(const std::string& text, bool* ok = nullptr)
{
    Manifest manifest;
    bool parsed = vyro::util::protobuf::proto_from_json_string(text, &manifest, true, false);
    if (ok != nullptr)
        *ok = parsed;
    return manifest;
}

// Checks the bytes of the manifest's own fields and of the nested installer command.
TEST(manifest_schema, wire_forms)
{
    // Lengths add up from the inside. The executable "{depot}/i" has 9 characters and takes 11
    // bytes with tag and length, the argument "-s" takes 4, so the command is 15 bytes, 0F. Its
    // own tag and length make the plan 17 bytes, 11 in hex.
    const wire_case cases[] = {
        {"empty manifest", "vyro.protocol.manifest.Manifest", "", ""},
        {"empty plan is present", "vyro.protocol.manifest.Manifest", "installer {}", "0A 00"},
        {"installer command", "vyro.protocol.manifest.Manifest",
         "installer { installer { executable: \"{depot}/i\" arguments: \"-s\" } }",
         "0A 11 12 0F 0A 09 '{depot}/i' 12 02 '-s'"},
        {"resources and notes", "vyro.protocol.manifest.Manifest",
         "devices { model_id: \"m\" resources { key: \"k\" src: \"s\" } } resources { key: \"b\" } "
         "release_notes { content: \"c\" }",
         "12 0B 0A 01 'm' 12 06 0A 01 'k' 12 01 's' 1A 03 0A 01 'b' 22 03 0A 01 'c'"},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

// Checks the printed names and what an empty manifest shows.
TEST(manifest_schema, json_forms)
{
    // With defaults printed, the two lists appear as empty arrays, while the absent plan and notes
    // are left out. A reader of the JSON can therefore still tell a missing plan from an empty
    // one.
    const json_case cases[] = {
        {"empty manifest", "vyro.protocol.manifest.Manifest", "", true, false, R"({"devices":[],"resources":[]})"},
        {"empty plan", "vyro.protocol.manifest.Manifest", "installer {}", false, false, R"({"installer":{}})"},
        {"notes and resources", "vyro.protocol.manifest.Manifest",
         "devices { model_id: \"m\" } resources { key: \"k\" src: \"s\" } release_notes { content: \"c\" }", false,
         false, R"({"devices":[{"modelId":"m"}],"resources":[{"key":"k","src":"s"}],"releaseNotes":{"content":"c"}})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

// The two levels share the name installer: the outer one is the plan, the inner one is the command
// within it. Having a plan does not imply having a command, so both need their own check.
TEST(manifest_schema, empty_object_has_no_plan_and_empty_installer_object_has_one)
{
    bool ok = false;
    EXPECT_FALSE(read("{}", &ok).has_installer());
    EXPECT_TRUE(ok);
    Manifest with_plan = read(R"({"installer":{}})", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(with_plan.has_installer());
    EXPECT_FALSE(with_plan.installer().has_installer());
}

// Reads the complete sample and follows the values that make up the plan.
TEST(manifest_schema, sample_manifest_yields_its_plan)
{
    bool ok = false;
    Manifest manifest = read(sample_manifest, &ok);
    // The assertions end the test here if parsing failed; the later lines index into lists that
    // would then be empty.
    ASSERT_TRUE(ok);
    ASSERT_TRUE(manifest.has_installer());
    const auto& plan = manifest.installer();
    ASSERT_TRUE(plan.has_installer());
    EXPECT_EQ(plan.installer().executable(), "{depot}/Quarvo Installer.app/Contents/MacOS/installer");
    ASSERT_EQ(plan.installer().arguments_size(), 2);
    // The placeholder comes through as plain text. Parsing does not replace it, so whoever uses
    // the plan has to.
    EXPECT_EQ(plan.installer().arguments(1), "{depot}");
    EXPECT_EQ(plan.product().name(), "Quarvo");
    ASSERT_EQ(plan.driver_packages_size(), 1);
    EXPECT_EQ(plan.driver_packages(0).drivers(0).type(), vyro::protocol::installer::DriverPackage_Driver::PLUGIN);
    ASSERT_EQ(plan.detection_size(), 1);
    EXPECT_EQ(plan.detection(0).steam().app_id(), "570");
    EXPECT_EQ(manifest.release_notes().content(), "Fixes.");

    // Devices, resources and notes change nothing of the plan.
    Manifest plan_only;
    *plan_only.mutable_installer() = plan;
    // A round trip: the plan alone is printed as JSON, read again and compared with the plan from
    // the full sample. It also shows that printing loses nothing of the plan.
    Manifest without_extras = read(vyro::util::protobuf::to_string(plan_only, false, false));
    EXPECT_TRUE(same_message(without_extras.installer(), plan));
}

TEST(manifest_schema, field_names_and_json_names_read_the_same)
{
    Manifest a = read(R"({"release_notes":{"content":"x"},"devices":[{"model_id":"m"}]})");
    Manifest b = read(R"({"releaseNotes":{"content":"x"},"devices":[{"modelId":"m"}]})");
    // The values are checked on one side first; otherwise two manifests that had both ignored
    // their keys would compare equal.
    EXPECT_EQ(a.release_notes().content(), "x");
    EXPECT_EQ(a.devices(0).model_id(), "m");
    EXPECT_TRUE(same_message(a, b));
}

// The text opens three objects and closes two. The part before the end is well formed, yet none of
// it may show up as a plan.
TEST(manifest_schema, syntax_error_yields_an_empty_manifest)
{
    // Starts as true so that the expected false must come from the call.
    bool ok = true;
    Manifest manifest = read(R"({"installer":{"installer":{"executable":"x"}})", &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(manifest.has_installer());
}

// A single detection rule names both osxBundle and steam, while the rule in the sample has one
// kind. The whole manifest is refused, not just the rule, and being lenient about unknown keys
// does not help here.
TEST(manifest_schema, two_rule_kinds_make_the_manifest_fail)
{
    bool ok = true;
    Manifest manifest =
        read(R"({"installer":{"detection":[{"osxBundle":{"bundleId":"b"},"steam":{"appId":"1"}}]}})", &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(manifest.has_installer());
}

// The string check applies at any depth: in the last row the bad byte sits in the executable,
// inside the command, inside the plan.
TEST(manifest_schema, invalid_utf8_fails_the_parse)
{
    const struct {
        const char* type;
        const char* bytes;
    } cases[] = {
        {"vyro.protocol.manifest.Resource", "0A 01 FF"},
        {"vyro.protocol.manifest.Resource", "12 01 FF"},
        {"vyro.protocol.manifest.DeviceResource", "0A 01 FF"},
        {"vyro.protocol.manifest.ReleaseNotes", "0A 01 FF"},
        {"vyro.protocol.manifest.Manifest", "0A 05 12 03 0A 01 FF"},
    };
    for (const auto& c : cases) {
        // Names the failing row, as all rows share the one expectation in this loop.
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        auto message = new_message(c.type);
        EXPECT_FALSE(message->ParseFromString(unhex(c.bytes)));
    }
}

}  // namespace
