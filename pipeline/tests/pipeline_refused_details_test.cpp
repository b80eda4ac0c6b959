// Build details that describe a depot a download would fetch without a
// well-formed mac are refused whole (703) before anything is kept: the
// next build and "next.json" stay as they were, and the same build
// published again with its details corrected is taken by the next check.

#include "vyro/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_details.hpp"
#include "pipeline_publish_support.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;

class refused_details_test : public published_build_fixture {
protected:
    // One check by a new pipeline over the storage folder (the next run of
    // a client that keeps its state files); the status it ends with.
    updates::Status check(int final_state)
    {
        status_recorder recorder;
        pipeline p;
        p.set_status_callback(recorder.callback());
        EXPECT_TRUE(p.check_for_updates());
        updates::Status found;
        EXPECT_TRUE(recorder.wait_for(final_state, &found))
            << "states seen: " << ::testing::PrintToString(recorder.states());
        return found;
    }

    // Build `build`'s published details with its depot "app"'s mac set to
    // `mac` (removed when null).
    static std::string with_mac(const std::string& details, const nlohmann::json& mac)
    {
        auto document = nlohmann::json::parse(details);
        for (auto& depot : document.at("depots"))
            if (depot.at("name") == "app") {
                if (mac.is_null())
                    depot.erase("mac");
                else
                    depot["mac"] = mac;
            }
        return document.dump();
    }

    static std::vector<std::string> all_top_names(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        return names;
    }

    static std::string file_bytes(const fs::path& path) { return fs::exists(path) ? read_file(path) : "<absent>"; }
};

TEST_F(refused_details_test, a_refused_mac_keeps_every_file_and_the_corrected_build_is_installed)
{
    // Build 4 half-fetched as the next build (its depot "app" requested), or
    // no next build at all; then build 5's details with a bad mac on the
    // required depot, then the same build 5 published right.
    make_depot(4, "app", {{"a.txt", "four"}});
    make_depot(5, "app", {{"a.txt", "five"}, {"sub/b.txt", noise(3000, 5)}});
    const auto four = publish(4, {{"app", {true, {}, false, false}}});
    // Build 4's depot cannot be fetched (404): it stays requested.
    fs::remove_all(m_www / "depots/4");
    const auto published = publish(5, {{"app", {true, {}, false, false}}});
    struct mac_case {
        const char* name;
        nlohmann::json mac;
        std::string message;
    };
    const std::string not_64 = "has a mac that is not 64 hexadecimal digits!";
    const std::vector<mac_case> macs = {
        {"absent", nullptr, "Exception while unpacking update summary: depot 'app' has no mac!"},
        {"empty", "", "Exception while unpacking update summary: depot 'app' has no mac!"},
        {"63 digits", std::string(63, 'a'), "Exception while unpacking update summary: depot 'app' " + not_64},
        {"not hexadecimal", "g" + std::string(63, 'a'),
         "Exception while unpacking update summary: depot 'app' " + not_64},
    };
    for (const bool earlier_next : {false, true}) {
        for (const auto& c : macs) {
            SCOPED_TRACE(std::string(c.name) + (earlier_next ? ", with an earlier next build" : ", no next build"));
            for (const auto& name : all_top_names(m_storage))
                if (name != "pipeline.json")
                    fs::remove_all(m_storage / name);
            if (earlier_next) {
                serve_summary(four.update_json);
                serve_details(four.details_json);
                EXPECT_EQ(8, check(S::UPDATER_ERROR).error_code());
                ASSERT_EQ("4", pipeline::load_depository(storage("next.json")).build_id());
            }
            serve_summary(published.update_json);
            const std::string next_before = file_bytes(storage("next.json"));
            const std::string current_before = file_bytes(storage("current.json"));
            serve_details(with_mac(published.details_json, c.mac));

            const auto refused = check(S::UPDATER_ERROR);
            EXPECT_EQ(703, refused.error_code());
            EXPECT_EQ(c.message, refused.error_message());
            EXPECT_EQ(next_before, file_bytes(storage("next.json")));
            EXPECT_EQ(current_before, file_bytes(storage("current.json")));
            EXPECT_FALSE(fs::exists(m_storage / "depots/5"));
            // A second run refuses it the same way, from the same files.
            EXPECT_EQ(703, check(S::UPDATER_ERROR).error_code());
            EXPECT_EQ(next_before, file_bytes(storage("next.json")));

            serve_details(published.details_json);
            check(S::UPDATE_READY);
            const auto next = pipeline::load_depository(storage("next.json"));
            EXPECT_EQ("5", next.build_id());
            ASSERT_EQ(1, next.depots_size());
            EXPECT_EQ(published.depots.at(0).mac, next.depots(0).mac());
            EXPECT_EQ(updates::Depot::PRESENT, next.depots(0).state());
            EXPECT_EQ("five", read_file(depot_path(5, "app") / "a.txt"));
        }
    }
}

// A next build saved with a depot that cannot be fetched (as an earlier
// version saved refused details) gives way to the same build's details as
// they are now, instead of failing every later check.
TEST_F(refused_details_test, a_saved_next_build_that_cannot_be_fetched_gives_way_to_its_corrected_details)
{
    make_depot(5, "app", {{"a.txt", "five"}});
    const auto published = publish(5, {{"app", {true, {}, false, false}}});
    updates::Depository saved;
    saved.set_build_id("5");
    saved.set_version("1.5");
    auto* depot = saved.add_depots();
    depot->set_name("app");
    depot->set_url(published.depots.at(0).url);
    depot->set_required(true);
    depot->set_state(updates::Depot::REQUESTED);
    ASSERT_TRUE(pipeline::save_depository(saved, storage("next.json")));

    check(S::UPDATE_READY);
    EXPECT_EQ(published.depots.at(0).mac, pipeline::load_depository(storage("next.json")).depots(0).mac());
    EXPECT_EQ("five", read_file(depot_path(5, "app") / "a.txt"));
}

// A depot nobody fetches needs no mac: a locked one, or one neither
// required nor had by the installed build. One the installed build has is
// fetched for the next build too, and is judged.
TEST_F(refused_details_test, only_the_depots_a_download_fetches_are_judged)
{
    make_depot(5, "app", {{"a.txt", "five"}});
    make_depot(5, "extra", {{"e.txt", "extra"}});
    make_depot(5, "locked", {{"l.txt", "locked"}});
    const auto published = publish(5, {{"app", {true, {}, false, false}}});
    auto document = nlohmann::json::parse(published.details_json);
    for (auto& depot : document.at("depots")) {
        if (depot.at("name") == "extra") {
            depot["mac"] = "";
        } else if (depot.at("name") == "locked") {
            depot["key"] = "undisclosed";
            depot["mac"] = "not a mac";
        }
    }
    serve_details(document.dump());
    check(S::UPDATE_READY);
    const auto ready = pipeline::load_depository(storage("next.json"));
    ASSERT_EQ(3, ready.depots_size());
    EXPECT_EQ(updates::Depot::PRESENT, build_details::find_depot(ready, "app")->state());
    EXPECT_EQ(updates::Depot::ABSENT, build_details::find_depot(ready, "extra")->state());
    EXPECT_EQ(updates::Depot::LOCKED, build_details::find_depot(ready, "locked")->state());

    // Build 4 installed with "extra" present: build 5's "extra" would be
    // fetched, and has no mac.
    fs::remove(storage("next.json"));
    updates::Depository installed;
    installed.set_build_id("4");
    auto* had = installed.add_depots();
    had->set_name("extra");
    had->set_state(updates::Depot::PRESENT);
    ASSERT_TRUE(pipeline::save_depository(installed, storage("current.json")));
    const std::string current_before = read_file(storage("current.json"));
    const auto refused = check(S::UPDATER_ERROR);
    EXPECT_EQ(703, refused.error_code());
    EXPECT_EQ("Exception while unpacking update summary: depot 'extra' has no mac!", refused.error_message());
    EXPECT_FALSE(fs::exists(storage("next.json")));
    EXPECT_EQ(current_before, read_file(storage("current.json")));
}

}  // namespace
}  // namespace vyro::pipeline::testing
