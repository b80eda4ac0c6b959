// The text forms of the saved state files built from the schema messages:
// the key-sorted, two-space re-serialisation of the general JSON library
// ("pipeline.json", "current.json", "next.json", "installation.json") and the
// protobuf printer's own layout ("periodic_check.json"). The expected texts
// are the files under tests/data, compared byte for byte, and each file reads
// back into the record it came from.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/protocol/installer.pb.h"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/protobuf.hpp"

namespace {

using vyro::protocol::testing::same_message;
namespace up = vyro::protocol::updates;
namespace pi = vyro::protocol::installer;
namespace pb = vyro::util::protobuf;

// The name is joined with one slash, so callers pass a bare file name. VYRO_TEST_DATA_DIR has to
// be a string literal supplied by the build.
std::string data_path(const std::string& name) { return std::string(VYRO_TEST_DATA_DIR) + "/" + name; }

std::string read_data(const std::string& name)
{
    // Binary mode keeps line endings as they are on disk; a translated newline would spoil the
    // byte-for-byte comparison.
    std::ifstream in(data_path(name), std::ios::binary);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. With a
    // missing file the run goes on, the result is empty text, and the caller's comparison fails as
    // well.
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The key-sorted form of the sorted state files.
std::string sorted_form(const google::protobuf::Message& message) { return pb::to_json(message, true).dump(2); }

up::Depository sample_build()
{
    up::Depository build;
    // The literal is cut after \xAF and \xB6 because a hex escape takes in every hex digit that
    // follows: "\xAFc" would be read as one oversized escape. The joined text is "2.0.1 ünïcödé"
    // in UTF-8, which puts multi-byte characters into the expected file.
    build.set_version("2.0.1 \xC3\xBCn\xC3\xAF"
                      "c\xC3\xB6"
                      "d\xC3\xA9");
    build.set_build_id("4711");
    build.set_branch("main");
    up::Depot* core = build.add_depots();
    core->set_name("core");
    core->set_state(up::Depot::PRESENT);
    core->set_url("https://cdn.example.com/4711/core");
    core->set_cipher_suite("id-aes128-GCM");
    core->set_iv("000102030405060708090a0b");
    core->set_key("000102030405060708090a0b0c0d0e0f");
    core->set_mac("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    // The largest uint64. A JSON reader that goes through a double is exact only up to 2^53, so
    // this value shows whether the size keeps its last digits.
    core->set_size(18446744073709551615ull);
    core->set_local_folder("/Users/Shared/QUARVO/depots/4711/core");
    core->add_files("manifest.json");
    core->add_files("Quarvo.app/Contents/Info.plist");
    core->add_depends_on("base");
    core->set_required(true);
    // The second depot leaves iv, key, mac, size, the folder and both lists unset, so the expected
    // file covers a sparse depot beside a full one.
    up::Depot* extras = build.add_depots();
    extras->set_name("extras");
    extras->set_state(up::Depot::ABSENT);
    extras->set_url("https://cdn.example.com/4711/extras");
    extras->set_cipher_suite("none");
    return build;
}

// The user uninstaller and user repair parts are left unset on purpose: the record test below
// checks that their keys do not appear in the text.
pi::Installation sample_record()
{
    pi::Installation record;
    record.mutable_product()->set_name("Quarvo");
    record.mutable_uninstaller()->set_executable("/Users/Shared/QUARVO/depots/4711/core/uninstall");
    record.mutable_uninstaller()->add_arguments("--uninstall");
    record.mutable_process_control()->add_identifiers("quarvo");
    // The pointers returned by the add_ and mutable_ calls belong to the record; they must not be
    // deleted or used after it is gone.
    auto* file = record.add_files();
    file->set_path("/Applications/Quarvo.app/Contents/MacOS/quarvo");
    file->set_sha256("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    record.add_folders()->set_path("/Applications/Quarvo.app");
    auto* service = record.add_services();
    service->set_service("/Library/LaunchAgents/com.vyro.quarvo.agent.plist");
    service->set_as_console_user(true);
    service->mutable_command()->set_executable("/Applications/Quarvo.app/Contents/MacOS/agent");
    auto* package = record.add_drivers();
    package->set_package_name("audio");
    auto* driver = package->add_drivers();
    driver->set_type(pi::DriverPackage_Driver::PLUGIN);
    driver->set_source("/Users/Shared/QUARVO/depots/4711/core/a.driver");
    driver->set_destination("/Library/Audio/Plug-Ins/HAL");
    driver->set_version("1.0");
    driver->add_restart_services("com.apple.audio.coreaudiod");
    return record;
}

TEST(state_files, channel_file_is_wrapped_sorted_and_indented_by_two)
{
    up::Channel channel;
    channel.set_pipeline_host("https://pipeline.example.com");
    channel.set_name("beta");
    // nlohmann::json keeps object members in a sorted map, which is where the key order of the
    // file comes from. The wrapping member is added here by hand, since it is not part of the
    // Channel message.
    nlohmann::json document;
    document["currentChannel"] = pb::to_json(channel, true);
    EXPECT_EQ(document.dump(2), read_data("pipeline.json"));

    // Reading: the member as compact text into the record.
    up::Channel read;
    auto parsed = nlohmann::json::parse(read_data("pipeline.json"));
    // proto_from_json_string takes text, so the inner object is dumped again before it is read.
    ASSERT_TRUE(pb::proto_from_json_string(parsed["currentChannel"].dump(), &read, true, false));
    EXPECT_TRUE(same_message(read, channel));
}

// The printer follows the schema order, with nextCheckDueDate before downloadAutomatically.
// Sorting would move downloadAutomatically up to second place, so the two writers cannot be
// exchanged without changing the file.
TEST(state_files, periodic_check_file_is_the_printer_layout)
{
    up::PeriodicCheck check;
    check.set_check_periodically(true);
    check.set_interval_in_seconds(86400);
    check.set_next_check_due_date("20240131T235959");
    check.set_download_automatically(true);
    EXPECT_EQ(pb::to_string(check, true, true), read_data("periodic_check.json"));

    up::PeriodicCheck read;
    ASSERT_TRUE(pb::proto_from_json_file(data_path("periodic_check.json"), &read, true, false));
    EXPECT_TRUE(same_message(read, check));
}

TEST(state_files, build_file_sorts_every_object_and_writes_sizes_as_strings)
{
    // Sorting applies to object keys only; the depots array keeps its order, core before extras.
    // Changing sample_build means changing current.json too.
    EXPECT_EQ(sorted_form(sample_build()), read_data("current.json"));
    up::Depository read;
    ASSERT_TRUE(pb::proto_from_json_file(data_path("current.json"), &read, true, false));
    EXPECT_TRUE(same_message(read, sample_build()));
}

TEST(state_files, empty_build_file_lists_no_depots)
{
    EXPECT_EQ(sorted_form(up::Depository()), read_data("next_empty.json"));
    // The target starts out filled, so the comparison below fails if reading merges into old
    // content instead of replacing it.
    up::Depository read = sample_build();
    ASSERT_TRUE(pb::proto_from_json_file(data_path("next_empty.json"), &read, true, false));
    EXPECT_TRUE(same_message(read, up::Depository()));
}

TEST(state_files, saved_depot_reads_size_as_string_or_number_and_skips_unknown_keys)
{
    // The unknown keys sit at two depths, "origin" inside a depot and "extra" beside the list, and
    // "extra" itself holds a nested object that has to be skipped whole.
    for (const char* text : {R"({"depots":[{"name":"d","size":"4096","origin":"x"}]})",
                             R"({"depots":[{"name":"d","size":4096}],"extra":{"a":[1]}})"}) {
        SCOPED_TRACE(text);
        up::Depository read;
        ASSERT_TRUE(pb::proto_from_json_string(text, &read, true, false));
        // Fatal, because depots(0) below must not be called on an empty list.
        ASSERT_EQ(read.depots_size(), 1);
        EXPECT_EQ(read.depots(0).size(), 4096u);
    }
}

TEST(state_files, empty_record_file_holds_exactly_the_seven_lists)
{
    EXPECT_EQ(sorted_form(pi::Installation()), read_data("installation_empty.json"));
    // Starting from the full sample makes leftover entries visible after the read.
    pi::Installation read = sample_record();
    ASSERT_TRUE(pb::proto_from_json_file(data_path("installation_empty.json"), &read, true, false));
    EXPECT_TRUE(same_message(read, pi::Installation()));
}

TEST(state_files, record_file_sorts_nested_objects_and_omits_absent_parts)
{
    const std::string text = sorted_form(sample_record());
    EXPECT_EQ(text, read_data("installation.json"));
    // An unset submessage gets no key at all, unlike an empty list. The search is case-sensitive,
    // so the "uninstaller" member that the sample does set cannot match here.
    EXPECT_EQ(text.find("userUninstaller"), std::string::npos);
    EXPECT_EQ(text.find("userRepair"), std::string::npos);

    pi::Installation read;
    ASSERT_TRUE(pb::proto_from_json_file(data_path("installation.json"), &read, true, false));
    EXPECT_TRUE(same_message(read, sample_record()));
}

// A record holding text that is not UTF-8 is refused rather than written with
// the bad bytes silently dropped.
TEST(state_files, record_with_invalid_utf8_is_refused)
{
    up::Depository build = sample_build();
    // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte. One bad string in one
    // depot is enough to refuse the whole build.
    build.mutable_depots(1)->add_files("bad\xC3(name");
    // The two writers report the refusal differently: to_string returns an empty string, while the
    // to_json path throws. A caller of to_string has to check for empty text before writing it to
    // a file.
    EXPECT_EQ(pb::to_string(build, true, true), "");
    EXPECT_THROW(sorted_form(build), nlohmann::json::parse_error);

    pi::Installation record = sample_record();
    // 0xFF never occurs in UTF-8. Here it lies two messages deep, inside the command of a service.
    record.mutable_services(0)->mutable_command()->add_arguments("\xFF");
    EXPECT_THROW(sorted_form(record), nlohmann::json::parse_error);
}

}  // namespace
