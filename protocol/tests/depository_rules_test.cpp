/*
 * Follows one depot through a download: its fields are copied into a download context, the context
 * is given the unpacked folder and files, and those are applied back to the depot. Reports built
 * from the depot before and after show which facts each stage carries. The steps share the same
 * depot and context objects, so the later checks depend on the earlier calls having run in this
 * order.
 */
#include "vyro/protocol/depository_rules.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace up = vyro::protocol::updates;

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
    // These stay empty in a new context; the test fills in local_folder and files itself further
    // down, in place of a real download.
    EXPECT_TRUE(context.iv().empty() && context.key().empty() && context.mac().empty());
    EXPECT_TRUE(context.local_folder().empty() && context.downloaded_temp_file_path().empty());
    EXPECT_EQ(context.files_size(), 0);

    up::Depot_Info report = up::make_depot_info(depot, "4711");
    EXPECT_EQ(report.name(), "core");
    EXPECT_EQ(report.state(), up::Depot::DOWNLOADING);
    EXPECT_EQ(report.build_id(), "4711");
    EXPECT_TRUE(report.local_folder().empty());
    EXPECT_EQ(report.files_size(), 0);

    // The stale entry shows that applying the context replaces the depot's list: two files are
    // expected afterwards, where appending would give three.
    depot.add_files("stale");
    context.set_local_folder("/Users/Shared/QUARVO/depots/4711/core");
    context.add_files("manifest.json");
    context.add_files("bin/app");
    up::apply_unpacked(context, depot);
    EXPECT_EQ(depot.local_folder(), "/Users/Shared/QUARVO/depots/4711/core");
    ASSERT_EQ(depot.files_size(), 2);
    EXPECT_EQ(depot.files(0), "manifest.json");

    depot.set_state(up::Depot::PRESENT);
    // A report is a separate message, so it has to be built again to show the folder and files the
    // depot has gained.
    report = up::make_depot_info(depot, "4711");
    EXPECT_EQ(report.local_folder(), depot.local_folder());
    ASSERT_EQ(report.files_size(), 2);
    EXPECT_EQ(report.files(1), "bin/app");
}

}  // namespace
