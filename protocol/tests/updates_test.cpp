// The update schema (vyro/protocol/updates.proto): the status report, the
// channel and periodic-check settings, depots, depositories and the records
// that carry depot data.
#include "vyro/protocol/updates.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
namespace up = vyro::protocol::updates;

// Used twice below, alone as a Depot and nested as the single depot of a Depository. The iv and
// key are left out, so their fields 5 and 6 are missing from the bytes that follow.
constexpr const char* core_depot_text = R"(
  name: "core" state: PRESENT url: "https://cdn/d/core" cipher_suite: "none" mac: "ab" size: 1048576
  local_folder: "/Users/Shared/QUARVO/depots/4711/core" files: ["manifest.json", "bin/app"]
  depends_on: "base" required: true)";

// Hex pairs mixed with quoted ASCII text. Each key byte is the field number times 8 plus the wire
// type: 0A is field 1 with a length, 40 is field 8 as a varint. The size 80 80 40 is 0x40 shifted
// left by 14, or 1048576. The pieces join without a space, giving "404A", so a reader has to take
// digits in pairs instead of splitting at blanks.
constexpr const char* core_depot_bytes =
    "0A 04 'core' 10 08 1A 12 'https://cdn/d/core' 22 04 'none' 3A 02 'ab' 40 80 80 40"
    "4A 25 '/Users/Shared/QUARVO/depots/4711/core' 52 0D 'manifest.json' 52 07 'bin/app'"
    "5A 04 'base' 60 01";

TEST(updates_schema, wire_forms)
{
    const std::string depository_text =
        std::string("version: \"1.2.3\" build_id: \"4711\" branch: \"main\" depots {") + core_depot_text + " }";
    // 22 71 announces the nested depot as 0x71 = 113 bytes, the exact length of core_depot_bytes.
    // Any edit to that constant must adjust this length; from 128 bytes on it would need two
    // bytes.
    const std::string depository_bytes =
        std::string("0A 05 '1.2.3' 12 04 '4711' 1A 04 'main' 22 71 ") + core_depot_bytes;
    // Varints carry seven bits per byte, lowest first: error code 700 is BC 05, or 60 + 5 * 128,
    // and 86400 is 80 A3 05, or 35 * 128 + 5 * 16384. Floats are four little-endian bytes, so 50
    // is 00 00 48 42. Singular fields at their default take no bytes, while an empty element of a
    // repeated field is kept, as in "0A 00" for one empty package name. The two strings above are
    // named locals so that their c_str() pointers stay valid through the loop.
    const wire_case cases[] = {
        {"new status is empty", "vyro.protocol.updates.Status", "", ""},
        {"ready", "vyro.protocol.updates.Status", "state: UPDATE_READY", "08 07"},
        {"download progress", "vyro.protocol.updates.Status",
         "state: UPDATE_DOWNLOADING progress { percent: 50 rate: 1024 download_size: 512 expected_size: 1024 }",
         "08 05 12 10 0D 00 00 48 42 15 00 00 80 44 18 80 04 20 80 08"},
        {"uncompress progress", "vyro.protocol.updates.Status", "state: UPDATE_UNPACKING progress { type: UNCOMPRESS }",
         "08 06 12 02 28 01"},
        {"error", "vyro.protocol.updates.Status",
         "state: UPDATER_ERROR error_code: 700 error_message: \"Update summary is empty!\"",
         "08 0B 18 BC 05 22 18 'Update summary is empty!'"},
        {"retry countdown", "vyro.protocol.updates.Status",
         "state: UPDATE_DOWNLOADING error_code: 6 retry_countdown: 10", "08 05 18 06 28 0A"},
        {"channel", "vyro.protocol.updates.Channel", "pipeline_host: \"https://u.example\" name: \"public\"",
         "0A 11 'https://u.example' 12 06 'public'"},
        {"periodic check", "vyro.protocol.updates.PeriodicCheck",
         "check_periodically: true interval_in_seconds: 86400 next_check_due_date: \"20240131T235959\" "
         "download_automatically: true",
         "08 01 10 80 A3 05 1A 0F '20240131T235959' 20 01"},
        {"depot", "vyro.protocol.updates.Depot", core_depot_text, core_depot_bytes},
        {"depository", "vyro.protocol.updates.Depository", depository_text.c_str(), depository_bytes.c_str()},
        {"download context", "vyro.protocol.updates.Depot.DownloadContext",
         "build_id: \"4711\" depot_name: \"core\" downloaded_temp_file_path: \"/t\" files: \"manifest.json\"",
         "0A 04 '4711' 12 04 'core' 52 02 '/t' 5A 0D 'manifest.json'"},
        {"depot report", "vyro.protocol.updates.Depot.Info",
         "name: \"core\" state: VERIFIED local_folder: \"/d\" build_id: \"4711\" files: \"a\"",
         "0A 04 'core' 10 07 1A 02 '/d' 22 04 '4711' 2A 01 'a'"},
        {"reinstall", "vyro.protocol.updates.Depot.Reinstall",
         "name: \"core\" build_id: \"1\" custom_tags { key: \"k\" value: \"v\" } file_groups: \"fonts\"",
         "0A 04 'core' 12 01 '1' 1A 06 0A 01 'k' 12 01 'v' 22 05 'fonts'"},
        {"empty content request", "vyro.protocol.updates.ContentRequest", "", ""},
        {"content request", "vyro.protocol.updates.ContentRequest",
         "pipeline_url: \"pipeline://core/a\" local_url: \"http://127.0.0.1:9080/a\" content: \"\\377\\000\"",
         "0A 11 'pipeline://core/a' 12 17 'http://127.0.0.1:9080/a' 1A 02 FF 00"},
        {"one empty package name", "vyro.protocol.updates.PackageNameList", "names: \"\"", "0A 00"},
        {"depot list", "vyro.protocol.updates.DepotList",
         "depot { name: \"a\" state: ABSENT } depot { name: \"b\" state: PRESENT }",
         "0A 05 0A 01 'a' 10 02 0A 05 0A 01 'b' 10 08"},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

TEST(updates_schema, json_forms)
{
    // The first flag adds members that hold their default value. It does not invent submessages:
    // the NO_UPDATES row has no "progress", while the row with an empty progress {} lists all five
    // of its members. 64-bit sizes are quoted because many JSON readers hold numbers as doubles,
    // and bytes become base64, so FF 00 is "/wA=".
    const json_case cases[] = {
        {"no updates with every primitive field", "vyro.protocol.updates.Status", "state: NO_UPDATES", true, false,
         R"({"state":"NO_UPDATES","errorCode":0,"errorMessage":"","retryCountdown":0})"},
        {"64-bit sizes as strings", "vyro.protocol.updates.Status",
         "state: UPDATE_DOWNLOADING progress { percent: 50 rate: 1024 download_size: 512 expected_size: 1024 }", false,
         false,
         R"({"state":"UPDATE_DOWNLOADING","progress":{"percent":50,"rate":1024,"downloadSize":"512",)"
         R"("expectedSize":"1024"}})"},
        {"progress with every field", "vyro.protocol.updates.Status", "state: UPDATE_UNPACKING progress {}", true,
         false,
         R"({"state":"UPDATE_UNPACKING","progress":{"percent":0,"rate":0,"downloadSize":"0","expectedSize":"0",)"
         R"("type":"DOWNLOAD"},"errorCode":0,"errorMessage":"","retryCountdown":0})"},
        {"periodic check keys and a numeric interval", "vyro.protocol.updates.PeriodicCheck",
         "interval_in_seconds: 600", true, false,
         R"({"checkPeriodically":false,"intervalInSeconds":600,"nextCheckDueDate":"","downloadAutomatically":false})"},
        {"depot with every field", "vyro.protocol.updates.Depot", "name: \"d\" state: ABSENT", true, false,
         R"({"name":"d","state":"ABSENT","url":"","cipherSuite":"","iv":"","key":"","mac":"","size":"0",)"
         R"("localFolder":"","files":[],"dependsOn":[],"required":false})"},
        {"context with every field", "vyro.protocol.updates.Depot.DownloadContext", "", true, false,
         R"({"buildId":"","depotName":"","url":"","cipherSuite":"","iv":"","key":"","mac":"","size":"0",)"
         R"("localFolder":"","downloadedTempFilePath":"","files":[]})"},
        {"reinstall tags as one object", "vyro.protocol.updates.Depot.Reinstall",
         "custom_tags { key: \"a\" value: \"1\" }", false, false, R"({"customTags":{"a":"1"}})"},
        {"empty content request with every field", "vyro.protocol.updates.ContentRequest", "", true, false,
         R"({"pipelineUrl":"","localUrl":"","content":""})"},
        {"content as base64", "vyro.protocol.updates.ContentRequest", "content: \"\\377\\000\"", false, false,
         R"({"content":"/wA="})"},
        {"depot list", "vyro.protocol.updates.DepotList",
         "depot { name: \"a\" state: ABSENT } depot { name: \"b\" state: PRESENT files: \"f\" }", false, false,
         R"({"depot":[{"name":"a","state":"ABSENT"},{"name":"b","state":"PRESENT","files":["f"]}]})"},
        {"package names", "vyro.protocol.updates.PackageNameList", "names: [\"x\", \"\"]", false, false,
         R"({"names":["x",""]})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(updates_schema, sizes_read_from_strings_and_numbers_alike)
{
    // The printer writes the quoted form, but the protobuf JSON mapping also accepts a plain
    // number, so hand-written input works as well.
    for (const char* text : {R"({"progress":{"downloadSize":"512"}})", R"({"progress":{"downloadSize":512}})"}) {
        SCOPED_TRACE(text);
        up::Status status;
        ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(text, &status, true, false));
        EXPECT_EQ(status.progress().download_size(), 512u);
    }
}

TEST(updates_schema, undeclared_state_survives_and_prints_as_number)
{
    up::Status status;
    // Field 1 with the value 12, one past UPDATER_ERROR, which is 11. Proto3 enums are open, so
    // the parse keeps the number instead of failing or falling back to zero.
    ASSERT_TRUE(status.ParseFromString(unhex("08 0C")));
    up::Status copy(status);
    EXPECT_EQ(copy.state(), 12);
    EXPECT_EQ(hex(copy.SerializeAsString()), "08 0C");
    // With no name to print, the JSON form uses the bare number. Code that switches over the state
    // therefore needs a branch for values it does not know.
    EXPECT_EQ(vyro::util::protobuf::to_string(copy, false, false), R"({"state":12})");
    EXPECT_FALSE(up::Status_State_IsValid(12));
    EXPECT_TRUE(up::Status_State_IsValid(11));
    // DOWNLOAD is 0 and UNCOMPRESS is 1, so 2 is the first undeclared progress type.
    EXPECT_FALSE(up::Status_ProgressType_IsValid(2));
}

TEST(updates_schema, invalid_utf8_fails_the_parse)
{
    // Each row puts bad bytes into a string field. C0 80 is an overlong form of the zero byte,
    // which UTF-8 forbids. The DepotList row hides the bad byte in a nested depot, and the two
    // Reinstall rows place it first in the key and then in the value of a map entry.
    const struct {
        const char* type;
        const char* bytes;
    } cases[] = {
        {"vyro.protocol.updates.Status", "22 02 C0 80"},
        {"vyro.protocol.updates.ContentRequest", "12 01 FF"},
        {"vyro.protocol.updates.PackageNameList", "0A 01 FF"},
        {"vyro.protocol.updates.DepotList", "0A 03 0A 01 FF"},
        {"vyro.protocol.updates.Depot.Reinstall", "1A 05 0A 01 FF 12 00"},
        {"vyro.protocol.updates.Depot.Reinstall", "1A 05 0A 00 12 01 FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        // The message is created from its full type name, so one loop can serve different classes;
        // a misspelt name would only show up at run time.
        auto message = new_message(c.type);
        EXPECT_FALSE(message->ParseFromString(unhex(c.bytes)));
    }
    // The same bytes in `content` are data, not text.
    up::ContentRequest request;
    EXPECT_TRUE(request.ParseFromString(unhex("1A 01 FF")));
}

TEST(updates_schema, absent_progress_reads_as_zero_download)
{
    up::Status status;
    status.set_state(up::Status::UPDATE_UNPACKING);
    // Reading progress() on an unset field returns a shared default instance and does not create
    // the field, so has_progress() is the way to tell "absent" from "all zero".
    EXPECT_FALSE(status.has_progress());
    EXPECT_EQ(status.progress().percent(), 0.0f);
    // DOWNLOAD is the zero value, so a status that is unpacking but carries no progress still
    // reads as a download. Check has_progress() before relying on the type.
    EXPECT_EQ(status.progress().type(), up::Status::DOWNLOAD);
}

TEST(updates_schema, depot_state_names)
{
    EXPECT_EQ(up::Depot_State_Name(up::Depot::PRESENT), "PRESENT");
    // 9 lies just past PRESENT, which is 8. The generated name function answers an undeclared
    // value with an empty string and does not throw.
    EXPECT_EQ(up::Depot_State_Name(static_cast<up::Depot_State>(9)), "");
}

TEST(updates_schema, depot_records_are_not_interchangeable_in_binary)
{
    up::Depot_DownloadContext context;
    context.set_build_id("4711");
    context.set_depot_name("core");
    context.add_files("manifest.json");
    up::Depot as_depot;
    // Parsing succeeds although the type is wrong, because the wire format carries no type name.
    // Field 1 is build_id in one message and name in the other, so the build id lands in the name.
    // Field 2 is text here but an enum in Depot, so it is set aside as unknown.
    ASSERT_TRUE(as_depot.ParseFromString(context.SerializeAsString()));
    EXPECT_EQ(as_depot.name(), "4711");
    // The context stores files under field 11, which in Depot is depends_on; the file name ends up
    // there.
    EXPECT_EQ(as_depot.files_size(), 0);

    up::Depot depot;
    depot.set_name("core");
    depot.add_files("manifest.json");
    up::Depot_DownloadContext as_context;
    // The same mix-up in reverse: the depot name arrives as build_id, and files, field 10 in
    // Depot, is read as downloaded_temp_file_path.
    ASSERT_TRUE(as_context.ParseFromString(depot.SerializeAsString()));
    EXPECT_NE(as_context.depot_name(), "core");
    EXPECT_EQ(as_context.build_id(), "core");
    EXPECT_EQ(as_context.files_size(), 0);
}

TEST(updates_schema, reinstall_tags_sort_when_deterministic_and_last_duplicate_wins)
{
    // The tags are inserted in reverse alphabetical order, so the sorted output cannot come from
    // insertion order.
    up::Depot_Reinstall reinstall;
    (*reinstall.mutable_custom_tags())["zeta"] = "2";
    (*reinstall.mutable_custom_tags())["alpha"] = "1";
    std::string bytes;
    {
        // The inner scope matters: the coded stream buffers its output, and only its destruction
        // hands back unused space and leaves the string at its final length. Reading bytes before
        // the closing brace could show extra data.
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Without this flag the order of map entries on the wire is unspecified and may differ
        // between runs, so such bytes should not be compared or hashed.
        coded.SetSerializationDeterministic(true);
        ASSERT_TRUE(reinstall.SerializeToCodedStream(&coded));
    }
    // Passing the expected text through unhex and hex turns the quoted parts into hex pairs, so
    // both sides have the same notation.
    EXPECT_EQ(hex(bytes), hex(unhex("1A 0A 0A 05 'alpha' 12 01 '1' 1A 09 0A 04 'zeta' 12 01 '2'")));
    // Compared as parsed values, so member order plays no part on this side.
    EXPECT_EQ(vyro::util::protobuf::to_json(reinstall, false),
              nlohmann::json::parse(R"({"customTags":{"alpha":"1","zeta":"2"}})"));

    up::Depot_Reinstall duplicated;
    // A map travels as repeated key and value entries, so a key can occur twice on the wire. The
    // later entry replaces the earlier one, leaving a single tag.
    ASSERT_TRUE(duplicated.ParseFromString(unhex("1A 06 0A 01 'k' 12 01 '1' 1A 06 0A 01 'k' 12 01 '2'")));
    ASSERT_EQ(duplicated.custom_tags_size(), 1);
    EXPECT_EQ(duplicated.custom_tags().at("k"), "2");
}

TEST(updates_schema, depot_list_keeps_order_through_both_forms)
{
    // The names are added as b, then a, so any sorting along the way would be noticed.
    up::DepotList list;
    list.add_depot()->set_name("b");
    list.add_depot()->set_name("a");
    up::DepotList from_binary, from_json;
    ASSERT_TRUE(from_binary.ParseFromString(list.SerializeAsString()));
    // Here the third argument is false, since text written by our own printer should hold no
    // unknown members.
    ASSERT_TRUE(vyro::util::protobuf::proto_from_json_string(vyro::util::protobuf::to_string(list, true, true),
                                                             &from_json, false, false));
    for (const up::DepotList* read : {&from_binary, &from_json}) {
        ASSERT_EQ(read->depot_size(), 2);
        EXPECT_EQ(read->depot(0).name(), "b");
        EXPECT_EQ(read->depot(1).name(), "a");
    }
}

TEST(updates_schema, json_read_replaces_the_record_or_leaves_it)
{
    // All three fields get non-default values first; otherwise a reset by the read could not be
    // told from a field that was never set.
    up::PeriodicCheck check;
    check.set_check_periodically(true);
    check.set_download_automatically(true);
    check.set_interval_in_seconds(5);
    // A successful read replaces the whole record: a missing member is reset.
    ASSERT_TRUE(
        vyro::util::protobuf::proto_from_json_string(R"({"checkPeriodically":true,"unknown":1})", &check, true, false));
    EXPECT_TRUE(check.check_periodically());
    // The text has no downloadAutomatically, so the earlier true is gone. A caller who wants to
    // change a single setting has to supply the complete record.
    EXPECT_FALSE(check.download_automatically());
    EXPECT_EQ(check.interval_in_seconds(), 0u);
    // A failed read changes nothing.
    check.set_interval_in_seconds(7);
    // "x" is not a number, so the read fails. The 7 set just before differs from both the default
    // 0 and the earlier 5, so a cleared or half-written record would be noticed.
    EXPECT_FALSE(vyro::util::protobuf::proto_from_json_string(R"({"intervalInSeconds":"x"})", &check, true, false));
    EXPECT_EQ(check.interval_in_seconds(), 7u);
    EXPECT_TRUE(check.check_periodically());
}

}  // namespace
