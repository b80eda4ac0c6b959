// A second local user (uid 65534) beside a root pipeline. The storage folder
// sits in a folder every user can write: whatever they make there first, or
// plant inside a storage folder every user could write, and whatever they
// put at the names the pipeline works in ("downloads", "depots",
// "depots/<build>", "cache") or rename over the files of the chain while
// runs go on, each run ends in the genuine tree or a reported error, with no
// byte of theirs in any depot folder and nothing of root's written outside
// the storage folder.

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_publish_support.hpp"
#include "vyro/pipeline/depot_download_job.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using S = updates::Status;
namespace kit_testing = vyro::testing;

enum class plant { folder, deep_folder, file, fifo, link };

const char* plant_name(plant p)
{
    switch (p) {
    case plant::folder:
        return "folder";
    case plant::deep_folder:
        return "deep folder";
    case plant::file:
        return "file";
    case plant::fifo:
        return "fifo";
    case plant::link:
        return "link";
    }
    return "?";
}

class other_user_test : public published_build_fixture {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        if (const std::string why = kit_testing::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        m_core = {{"manifest.json", "{}"}, {"bin/tool", "#!/bin/sh\necho genuine\n"}};
        m_app = {{"app.dat", noise(600000, 3)}, {"doc/readme", "genuine"}};
        make_depot(5, "core", m_core);
        make_depot(5, "app", m_app);
        m_published = publish(5, {{"core", {true, {}, false, false}}, {"app", {true, {}, true, false}}});
        // What root owns outside the storage folder, which a link may point at.
        m_outside = m_root / "outside";
        fs::create_directories(m_outside / "depots" / "5");
        write_file(m_outside / "victim", "untouched");
        m_attacker = m_root / "attacker";
        fs::create_directories(m_attacker);
        ::chown(m_attacker.c_str(), kit_testing::other_uid, kit_testing::other_gid);
        ::chmod(m_attacker.c_str(), 0755);
        m_outside_before = outside_snapshot();
    }

    // Paths and contents below the scratch root, except the storage folder
    // and the attacker's own folder.
    std::map<std::string, std::string> outside_snapshot() const
    {
        std::map<std::string, std::string> out;
        for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it) {
            const fs::path p = it->path();
            if (p == m_storage || p == m_attacker || p == m_www || p == m_root / "work" || p == m_archive ||
                p == m_input_root || is_put_aside(p)) {
                it.disable_recursion_pending();
                continue;
            }
            const auto st = fs::symlink_status(p);
            out[p.string()] = st.type() == fs::regular_file ? read_file(p) : std::to_string(st.type());
        }
        return out;
    }

    // A storage folder put aside, with what they left in it.
    bool is_put_aside(const fs::path& p) const
    {
        return p.parent_path() == m_storage.parent_path() &&
               p.filename().string().rfind("." + m_storage.filename().string() + ".untrusted-", 0) == 0;
    }

    std::size_t put_aside_count() const
    {
        std::size_t count = 0;
        for (fs::directory_iterator it(m_storage.parent_path()), end; it != end; ++it)
            count += is_put_aside(it->path()) ? 1 : 0;
        return count;
    }

    // The other user puts `what` at `name` below the storage folder.
    ::testing::AssertionResult plant_at(const std::string& name, plant what)
    {
        const fs::path target = m_storage / name;
        auto as = kit_testing::as_other_user();
        // A build folder needs theirs above it: root's "depots" keeps them
        // out.
        if (name.find('/') != std::string::npos)
            as.mkdir(target.parent_path(), 0777);
        switch (what) {
        case plant::folder:
            as.mkdir(target, 0777).symlink(m_outside, target / "5");
            break;
        case plant::deep_folder: {
            as.mkdir(target, 0777);
            // Deeper than a removal by descriptor goes.
            fs::path deep = target;
            for (int i = 0; i < 300; ++i) {
                deep /= "d";
                as.mkdir(deep, 0700);
            }
            break;
        }
        case plant::file:
            as.write(target, "theirs", 0644);
            break;
        case plant::fifo:
            as.mkfifo(target, 0644);
            break;
        case plant::link:
            as.symlink(m_outside, target);
            break;
        }
        return as.run();
    }

    std::unique_ptr<pipeline> run_until_done(status_recorder& recorder)
    {
        auto p = std::make_unique<pipeline>();
        p->set_status_callback(recorder.callback());
        EXPECT_TRUE(p->check_for_updates());
        const bool finished = vyro::testing::eventually(
            [&] {
                for (int state : recorder.states())
                    if (state == S::UPDATE_READY || state == S::UPDATER_ERROR)
                        return true;
                return false;
            },
            60s);
        EXPECT_TRUE(finished) << ::testing::PrintToString(recorder.states());
        return p;
    }

    // Genuine trees and root's folders, or a reported error; never a byte of
    // theirs, never a write outside.
    void expect_genuine_or_reported(const status_recorder& recorder, bool must_be_ready)
    {
        const auto reports = recorder.reports();
        bool ready = false;
        std::string error;
        for (const auto& report : reports) {
            ready = ready || report.state() == S::UPDATE_READY;
            if (report.state() == S::UPDATER_ERROR)
                error = report.error_message();
        }
        if (must_be_ready) {
            EXPECT_TRUE(ready) << error;
        }
        if (ready) {
            EXPECT_EQ(m_core, file_tree(depot_path(5, "core")));
            EXPECT_EQ(m_app, file_tree(depot_path(5, "app")));
            for (const char* folder : {"downloads", "depots", "depots/5", "cache"}) {
                SCOPED_TRACE(folder);
                struct stat st {};
                ASSERT_EQ(0, ::lstat((m_storage / folder).c_str(), &st));
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(0u, st.st_uid);
                EXPECT_EQ(0u, st.st_mode & 022);
            }
        } else {
            EXPECT_FALSE(error.empty()) << "neither ready nor an error";
        }
        // Nothing of theirs in a depot folder, whatever the outcome.
        for (const char* depot : {"core", "app"}) {
            const fs::path folder = depot_path(5, depot);
            if (!fs::exists(fs::symlink_status(folder)))
                continue;
            for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
                struct stat st {};
                ASSERT_EQ(0, ::lstat(it->path().c_str(), &st));
                EXPECT_EQ(0u, st.st_uid) << it->path();
            }
        }
        EXPECT_EQ(m_outside_before, outside_snapshot());
        EXPECT_EQ("untouched", read_file(m_outside / "victim"));
    }

    depot_files m_core;
    depot_files m_app;
    publisher::publish_result m_published;
    fs::path m_outside;
    fs::path m_attacker;
    std::map<std::string, std::string> m_outside_before;
};

// Planted before the run in a storage folder that every user could write
// (one left so by an older installation): root puts the whole storage folder
// aside (logged) and makes its own; it never follows, uses, empties or waits
// on anything of theirs. The next run reaches the genuine tree.
TEST_F(other_user_test, what_they_plant_before_a_run_is_put_aside_and_never_used)
{
    const char* const names[] = {"downloads", "depots", "depots/5", "cache"};
    const plant kinds[] = {plant::folder, plant::deep_folder, plant::file, plant::fifo, plant::link};
    for (const char* name : names) {
        for (const plant kind : kinds) {
            SCOPED_TRACE(std::string(name) + " " + plant_name(kind));
            fs::remove_all(m_storage);
            fs::create_directories(m_storage);
            ::chmod(m_storage.c_str(), 01777);
            ASSERT_TRUE(plant_at(name, kind));
            const std::size_t aside_before = put_aside_count();
            {
                status_recorder recorder;
                pipeline p;
                p.set_status_callback(recorder.callback());
            }
            EXPECT_EQ(aside_before + 1, put_aside_count());
            EXPECT_TRUE(log_contains("Renamed '"));
            struct stat st {};
            ASSERT_EQ(0, ::lstat(m_storage.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0u, st.st_mode & 022);
            plant_channel("public");
            status_recorder recorder;
            {
                auto p = run_until_done(recorder);
            }
            expect_genuine_or_reported(recorder, true);
        }
    }
}

// The other user, again and again: takes the names "downloads", "depots"
// and "cache" in VYRO_STORAGE when they are free, links "depots/5" to
// VYRO_OUTSIDE, and puts their file VYRO_THEIRS over each of VYRO_TARGETS
// (one a line); a rename that took in a folder of root's counts as landed.
TEST(pipeline_racer, DISABLED_plants_and_renames_over_the_chain)
{
    const fs::path storage = kit_testing::scenario_argument("VYRO_STORAGE");
    const std::string outside = kit_testing::scenario_argument("VYRO_OUTSIDE");
    const std::string theirs = kit_testing::scenario_argument("VYRO_THEIRS");
    std::vector<fs::path> targets;
    std::istringstream list(kit_testing::scenario_argument("VYRO_TARGETS"));
    for (std::string line; std::getline(list, line);)
        targets.emplace_back(line);
    kit_testing::race_as_scenario([&] {
        for (const char* name : {"downloads", "depots", "cache"}) {
            ::mkdir((storage / name).c_str(), 0777);
            ::chmod((storage / name).c_str(), 0777);
        }
        ::symlink(outside.c_str(), (storage / "depots" / "5").c_str());
        for (const auto& target : targets) {
            ::link(theirs.c_str(), target.c_str());
            if (::rename(theirs.c_str(), target.c_str()) == 0) {
                struct stat st {};
                // Landed only where root's own folder holds it.
                if (::lstat(target.parent_path().c_str(), &st) == 0 && st.st_uid == 0)
                    kit_testing::racer_landed();
                ::link(target.c_str(), theirs.c_str());
            }
        }
    });
}

// The other user races root's creation of each name in a loop while runs go
// on, and renames files of theirs over every name of the chain's files in
// the download folder and the cache (which they can derive from the
// published details) the moment they can. Each run ends ready with the
// genuine tree or with a reported error; none of their renames lands.
TEST_F(other_user_test, racing_plants_and_renames_never_reach_a_depot)
{
    const fs::path theirs = m_attacker / "theirs";
    ASSERT_TRUE(kit_testing::as_other_user().write(theirs, "theirs", 0644).run());
    // Every file name of the chain, from what the service publishes.
    std::vector<fs::path> targets;
    for (const auto& depot : m_published.depots) {
        const std::string url = m_service->url("/depots/5/" + depot.name);
        for (const std::string& form : {url, url + ".xz"})
            targets.push_back(m_storage / "downloads" / depot_download_job::transfer_file_name(form, depot.mac));
        const std::string key = depot_download_job::transfer_file_name(url + ".xz", depot.mac);
        const std::string stem = key.substr(0, key.size() - 5);
        targets.push_back(m_storage / "downloads" / (stem + ".capsule"));
        targets.push_back(m_storage / "downloads" / (stem + ".staging"));
        targets.push_back(m_storage / "downloads" / depot.mac);
        targets.push_back(m_storage / "cache" / depot.mac);
        targets.push_back(m_storage / "depots" / "5" / depot.name);
    }
    std::string target_list;
    for (const auto& target : targets)
        target_list += target.string() + "\n";
    kit_testing::other_user_racer racer("pipeline_racer.DISABLED_plants_and_renames_over_the_chain",
                                        {"VYRO_STORAGE=" + m_storage.string(), "VYRO_OUTSIDE=" + m_outside.string(),
                                         "VYRO_THEIRS=" + theirs.string(), "VYRO_TARGETS=" + target_list});
    ASSERT_TRUE(racer.wait_for_rounds(10));
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        fs::remove(m_storage / "next.json");
        status_recorder recorder;
        {
            auto p = run_until_done(recorder);
            ASSERT_TRUE(racer.wait_for_rounds(2));
        }
        expect_genuine_or_reported(recorder, false);
    }
    racer.stop();
    EXPECT_EQ(0u, racer.landed());
}

// A user's own pipeline (not root) never uses another user's storage folder
// either; without an account (an unused uid), its own folder is the one named
// by its uid: when the other user took that name too, it reports both,
// naming the paths and their owner.
TEST_F(other_user_test, a_user_process_reports_another_users_folder_by_path_and_owner)
{
    fs::remove_all(m_storage);
    const fs::path storage = m_storage;
    const std::string uid = std::to_string(vyro::testing::third_uid());
    const fs::path by_uid = m_storage.parent_path() / (m_storage.filename().string() + "-" + uid);
    ASSERT_TRUE(kit_testing::as_other_user().mkdir(storage, 0777).mkdir(by_uid, 0755).run());
    m_outside_before = outside_snapshot();
    // The pipeline as a user of its own (neither root nor the planter).
    vyro::testing::child_streams lines{true, {}, {}};
    vyro::testing::child child(
        {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", VYRO_PIPELINE_KILL_CHILD}, lines);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(1, child.wait(60s)) << ::testing::PrintToString(child.lines());
    bool reported = false;
    for (const auto& line : child.lines())
        reported = reported ||
                   (line.rfind("state ", 0) == 0 &&
                    line.find("'" + m_storage.string() + "' is not a trusted folder: a folder owned by uid 65534") !=
                        std::string::npos &&
                    line.find("'" + by_uid.string() + "' is not a trusted folder: a folder owned by uid 65534") !=
                        std::string::npos);
    EXPECT_TRUE(reported) << ::testing::PrintToString(child.lines());
    EXPECT_FALSE(fs::exists(depot_path(5, "core")));
    EXPECT_EQ(m_outside_before, outside_snapshot());
}

}  // namespace
}  // namespace vyro::pipeline::testing
