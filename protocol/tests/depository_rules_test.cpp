#include "vyro/protocol/depository_rules.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace up = vyro::protocol::updates;
using nlohmann::json;

json details_with(json depots)
{
    return json{{"version", "2.0"}, {"buildId", 4711}, {"branch", "main"}, {"depots", std::move(depots)}};
}

TEST(depository_from_details, reads_build_and_depots_in_order)
{
    const json details = json::parse(R"({
        "version": "2.0.1", "buildId": 4711, "branch": "main", "ignored": true,
        "depots": [
          {"name": "core", "url": "https://cdn/core", "size": 18446744073709551615, "cipherSuite": "id-aes128-GCM",
           "iv": "00", "key": "11", "mac": "22", "required": true, "dependsOn": ["base", "fonts"], "state": "PRESENT"},
          {"name": "base", "url": "https://cdn/base", "size": 0, "cipherSuite": "none"}
        ]})");
    up::Depository build = up::depository_from_details(details);
    EXPECT_EQ(build.version(), "2.0.1");
    EXPECT_EQ(build.build_id(), "4711");
    EXPECT_EQ(build.branch(), "main");
    ASSERT_EQ(build.depots_size(), 2);

    const up::Depot& core = build.depots(0);
    EXPECT_EQ(core.name(), "core");
    EXPECT_EQ(core.url(), "https://cdn/core");
    EXPECT_EQ(core.size(), 18446744073709551615ull);
    EXPECT_EQ(core.cipher_suite(), "id-aes128-GCM");
    EXPECT_EQ(core.iv(), "00");
    EXPECT_EQ(core.key(), "11");
    EXPECT_EQ(core.mac(), "22");
    EXPECT_TRUE(core.required());
    ASSERT_EQ(core.depends_on_size(), 2);
    EXPECT_EQ(core.depends_on(1), "fonts");
    EXPECT_EQ(core.state(), up::Depot::ABSENT) << "the details' own state is not read";
    EXPECT_TRUE(core.local_folder().empty());
    EXPECT_EQ(core.files_size(), 0);

    // Optional members missing: empty texts, not required, no dependencies.
    const up::Depot& base = build.depots(1);
    EXPECT_EQ(base.iv(), "");
    EXPECT_EQ(base.key(), "");
    EXPECT_EQ(base.mac(), "");
    EXPECT_FALSE(base.required());
    EXPECT_EQ(base.depends_on_size(), 0);
    EXPECT_EQ(base.state(), up::Depot::ABSENT);
}

TEST(depository_from_details, build_ids_and_missing_depots)
{
    const struct {
        const char* text;
        const char* build_id;
    } cases[] = {
        {R"({"version":"v","buildId":4711,"branch":"b"})", "4711"},
        {R"({"version":"v","buildId":-1,"branch":"b"})", "-1"},
        {R"({"version":"v","buildId":2147483647,"branch":"b"})", "2147483647"},
        {R"({"version":"v","buildId":-2147483648,"branch":"b"})", "-2147483648"},
        {R"({"version":"v","buildId":4711.0,"branch":"b"})", "4711"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        up::Depository build = up::depository_from_details(json::parse(c.text));
        EXPECT_EQ(build.build_id(), c.build_id);
        EXPECT_EQ(build.depots_size(), 0);
    }
}

TEST(depository_from_details, rejects_bad_documents_naming_the_member)
{
    const json depot = {{"name", "d"}, {"url", "u"}, {"size", 1}, {"cipherSuite", "none"}};
    auto without = [&](const char* key) {
        json copy = depot;
        copy.erase(key);
        return copy;
    };
    auto with = [&](const char* key, json value) {
        json copy = depot;
        copy[key] = std::move(value);
        return copy;
    };
    const struct {
        const char* label;
        json details;
        const char* names;
    } cases[] = {
        {"not an object", json::array(), "document"},
        {"no version", json{{"buildId", 1}, {"branch", "b"}}, "version"},
        {"no build id", json{{"version", "v"}, {"branch", "b"}}, "buildId"},
        {"no branch", json{{"version", "v"}, {"buildId", 1}}, "branch"},
        {"build id as text", json{{"version", "v"}, {"buildId", "1"}, {"branch", "b"}}, "buildId"},
        {"build id beyond 32 bits", json{{"version", "v"}, {"buildId", 2147483648u}, {"branch", "b"}}, "buildId"},
        {"build id below 32 bits", json{{"version", "v"}, {"buildId", -2147483649ll}, {"branch", "b"}}, "buildId"},
        {"fractional build id", json{{"version", "v"}, {"buildId", 1.5}, {"branch", "b"}}, "buildId"},
        {"version as number", json{{"version", 2}, {"buildId", 1}, {"branch", "b"}}, "version"},
        {"depots not a list", details_with(json::object()), "depots"},
        {"depot not an object", details_with(json::array({"core"})), "depots[0]"},
        {"depot without name", details_with(json::array({without("name")})), "depots[0].name"},
        {"depot without url", details_with(json::array({depot, without("url")})), "depots[1].url"},
        {"depot without size", details_with(json::array({without("size")})), "depots[0].size"},
        {"depot without cipher suite", details_with(json::array({without("cipherSuite")})), "depots[0].cipherSuite"},
        {"negative size", details_with(json::array({with("size", -1)})), "depots[0].size"},
        {"size as text", details_with(json::array({with("size", "12")})), "depots[0].size"},
        {"iv as number", details_with(json::array({with("iv", 5)})), "depots[0].iv"},
        {"required as text", details_with(json::array({with("required", "yes")})), "depots[0].required"},
        {"dependencies not a list", details_with(json::array({with("dependsOn", "base")})), "depots[0].dependsOn"},
        {"dependency not a text", details_with(json::array({with("dependsOn", json::array({"a", 1}))})),
         "depots[0].dependsOn[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            up::depository_from_details(c.details);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        }
    }
}

up::Depository build_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& depots)
{
    up::Depository build;
    for (const auto& [name, depends_on] : depots) {
        up::Depot* depot = build.add_depots();
        depot->set_name(name);
        depot->set_state(up::Depot::ABSENT);
        for (const auto& dependency : depends_on)
            depot->add_depends_on(dependency);
    }
    return build;
}

TEST(lock_depots, locks_the_undisclosed_and_every_chain_on_them_in_any_order)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> depots = {
        {"P", {}}, {"Q", {"P"}}, {"R", {"Q"}}, {"S", {}}};
    std::sort(depots.begin(), depots.end());
    do {
        up::Depository build = build_of(depots);
        up::find_depot(build, "P")->set_key("undisclosed");
        std::string order;
        for (const auto& d : depots)
            order += d.first;
        SCOPED_TRACE(order);
        EXPECT_EQ(up::lock_depots(build), 3);
        EXPECT_EQ(up::find_depot(build, "P")->state(), up::Depot::LOCKED);
        EXPECT_EQ(up::find_depot(build, "Q")->state(), up::Depot::LOCKED);
        EXPECT_EQ(up::find_depot(build, "R")->state(), up::Depot::LOCKED);
        EXPECT_EQ(up::find_depot(build, "S")->state(), up::Depot::ABSENT);
    } while (std::next_permutation(depots.begin(), depots.end()));
}

TEST(lock_depots, leaves_missing_names_and_non_absent_depots_alone)
{
    up::Depository build = build_of({{"P", {}}, {"Q", {"missing", "P"}}, {"T", {"missing"}}, {"U", {"P"}}});
    up::find_depot(build, "P")->set_key("undisclosed");
    up::find_depot(build, "P")->set_state(up::Depot::PRESENT);
    up::find_depot(build, "U")->set_state(up::Depot::PRESENT);
    EXPECT_EQ(up::lock_depots(build), 2);
    EXPECT_EQ(up::find_depot(build, "P")->state(), up::Depot::LOCKED) << "undisclosed locks whatever the state";
    EXPECT_EQ(up::find_depot(build, "Q")->state(), up::Depot::LOCKED);
    EXPECT_EQ(up::find_depot(build, "T")->state(), up::Depot::ABSENT);
    EXPECT_EQ(up::find_depot(build, "U")->state(), up::Depot::PRESENT);
    // A key that only resembles the marker locks nothing.
    up::Depository other = build_of({{"A", {}}});
    other.mutable_depots(0)->set_key("Undisclosed");
    EXPECT_EQ(up::lock_depots(other), 0);
}

TEST(find_depot, returns_the_first_of_that_name)
{
    up::Depository build = build_of({{"a", {}}, {"b", {}}, {"a", {"x"}}});
    const up::Depository& constant = build;
    ASSERT_NE(up::find_depot(constant, "a"), nullptr);
    EXPECT_EQ(up::find_depot(constant, "a"), &build.depots(0));
    EXPECT_EQ(up::find_depot(build, "c"), nullptr);
}

TEST(depot_records, context_report_and_unpacked_result_move_field_by_field)
{
    up::Depot depot;
    depot.set_name("core");
    depot.set_state(up::Depot::DOWNLOADING);
    depot.set_url("https://cdn/core");
    depot.set_cipher_suite("none");
    depot.set_size(42);

    up::Depot_DownloadContext context = up::make_download_context("4711", depot);
    EXPECT_EQ(context.build_id(), "4711");
    EXPECT_EQ(context.depot_name(), "core");
    EXPECT_EQ(context.url(), "https://cdn/core");
    EXPECT_EQ(context.cipher_suite(), "none");
    EXPECT_EQ(context.size(), 42u);
    EXPECT_TRUE(context.iv().empty() && context.key().empty() && context.mac().empty());
    EXPECT_TRUE(context.local_folder().empty() && context.downloaded_temp_file_path().empty());
    EXPECT_EQ(context.files_size(), 0);

    up::Depot_Info report = up::make_depot_info(depot, "4711");
    EXPECT_EQ(report.name(), "core");
    EXPECT_EQ(report.state(), up::Depot::DOWNLOADING);
    EXPECT_EQ(report.build_id(), "4711");
    EXPECT_TRUE(report.local_folder().empty());
    EXPECT_EQ(report.files_size(), 0);

    depot.add_files("stale");
    context.set_local_folder("/Users/Shared/QUARVO/depots/4711/core");
    context.add_files("manifest.json");
    context.add_files("bin/app");
    up::apply_unpacked(context, depot);
    EXPECT_EQ(depot.local_folder(), "/Users/Shared/QUARVO/depots/4711/core");
    ASSERT_EQ(depot.files_size(), 2);
    EXPECT_EQ(depot.files(0), "manifest.json");

    depot.set_state(up::Depot::PRESENT);
    report = up::make_depot_info(depot, "4711");
    EXPECT_EQ(report.local_folder(), depot.local_folder());
    ASSERT_EQ(report.files_size(), 2);
    EXPECT_EQ(report.files(1), "bin/app");
}

}  // namespace
