// SIGKILL while a promotion removes older builds: the builds it had already
// moved into "downloads" stay there, the others below "depots", and the next
// check, whatever it finds, finishes the removal before anything else. The
// pipeline runs in a child process (pipeline_kill_child) paused before it
// moved the first of two older builds, or once it moved the first.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;

const vyro::testing::child_streams read_lines{true, {}, {}};

class removal_kill_test : public published_build_fixture {
protected:
    // Runs the pipeline's child with `arguments` to its end; its last line.
    std::string run_child(std::vector<std::string> arguments, int expected_status)
    {
        arguments.insert(arguments.begin(), VYRO_PIPELINE_KILL_CHILD);
        vyro::testing::child run(arguments, read_lines);
        EXPECT_GT(run.pid(), 0);
        EXPECT_EQ(expected_status, run.wait(120s)) << ::testing::PrintToString(run.lines());
        const auto lines = run.lines();
        return lines.empty() ? std::string() : lines.back();
    }

    // Runs the pipeline's child with `arguments` until it says it paused at
    // `pause`, and kills it there.
    void kill_at_pause(std::vector<std::string> arguments, const std::string& pause)
    {
        arguments.insert(arguments.begin(), VYRO_PIPELINE_KILL_CHILD);
        arguments.push_back("--pause=" + pause);
        vyro::testing::child run(arguments, read_lines);
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(run.wait_for_line([&](const std::string& line) { return line == "paused " + pause; }, 120s))
            << ::testing::PrintToString(run.lines());
        run.stop();
    }

    // `from` copied to `to`, whatever was at `to` gone first.
    static void copy_folder(const fs::path& from, const fs::path& to)
    {
        fs::remove_all(to);
        vyro::testing::child copy({"/bin/cp", "-a", from.string(), to.string()});
        ASSERT_EQ(0, copy.wait(30s));
    }

    // The names in a folder, not below them.
    static std::set<std::string> top_names(const fs::path& folder)
    {
        std::set<std::string> out;
        for (fs::directory_iterator it(folder), end; it != end; ++it)
            out.insert(it->path().filename().string());
        return out;
    }

    // Entries of "downloads" that a removal moved there.
    std::vector<std::string> moved_builds() const
    {
        std::vector<std::string> out;
        for (fs::directory_iterator it(m_storage / "downloads"), end; it != end; ++it)
            if (it->path().filename().string().find(".old-") != std::string::npos)
                out.push_back(it->path().filename().string());
        return out;
    }
};

TEST_F(removal_kill_test, a_check_after_a_kill_during_the_removal_of_older_builds_finishes_it)
{
    // Build 5 installed, and build 3 an earlier launch forgot below "depots".
    make_depot(5, "app", {{"a.txt", "five"}, {"sub/b.txt", noise(4000, 5)}});
    publish(5, {{"app", {true, {}, false, false}}});
    EXPECT_EQ("ready", run_child({"--promote"}, 0));
    for (int i = 0; i < 50; ++i)
        write_file(m_storage / "depots/3/app" / ("f" + std::to_string(i)), "three");
    make_depot(6, "app", {{"a.txt", "six"}});
    publish(6, {{"app", {true, {}, false, false}}});
    const fs::path before_promotion = m_root / "before-promotion";
    copy_folder(m_storage, before_promotion);
    const fs::path record = m_storage / "downloads/older-builds.removing";

    // Build 6 promoted; the run is killed before the removal moved anything,
    // and once it moved one of the two older builds.
    struct kill_case {
        std::string pause;
        std::size_t moved;
    };
    const std::vector<kill_case> kills = {{"builds:removing", 0}, {"builds:remove", 1}};

    // Every check finishes the removal first: one that finds the installed
    // build offered, and one whose summary cannot be had. What the record
    // names is removed only while the build it kept is installed, and the
    // installed build never.
    struct check_case {
        std::string name;
        std::function<void()> arrange;
        int status;
        std::string last_line;
        bool keeps_the_unmoved;
    };
    const std::vector<check_case> checks = {
        {"the installed build offered", [] {}, 3, "no updates", false},
        {"no summary",
         [&] {
             vyro::tools::fault missing;
             missing.status = 404;
             m_service->add_fault("/pipeline/v1/update/quarvo6/osx/public/update.json", missing);
         },
         1, "failed", false},
        {"a record that names the installed build too",
         [&] {
             auto document = nlohmann::json::parse(read_file(record));
             document["remove"].push_back("6");
             document["remove"].push_back("6/app");
             write_file(record, document.dump());
         },
         3, "no updates", false},
        {"a record of a removal that kept another build",
         [&] {
             auto document = nlohmann::json::parse(read_file(record));
             document["current"] = "5";
             write_file(record, document.dump());
         },
         3, "no updates", true},
    };

    const fs::path killed = m_root / "killed";
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.pause);
        copy_folder(before_promotion, m_storage);
        ASSERT_NO_FATAL_FAILURE(kill_at_pause({"--promote"}, kill.pause));
        ASSERT_EQ(kill.moved, moved_builds().size()) << ::testing::PrintToString(all_paths(m_storage / "downloads"));
        ASSERT_TRUE(fs::exists(record));
        ASSERT_EQ("6", pipeline::load_depository(m_storage / "current.json").build_id());
        const std::set<std::string> unmoved = top_names(m_storage / "depots");
        ASSERT_EQ(3u - kill.moved, unmoved.size()) << ::testing::PrintToString(unmoved);
        copy_folder(m_storage, killed);

        for (const auto& c : checks) {
            SCOPED_TRACE(c.name);
            copy_folder(killed, m_storage);
            m_service->clear_faults();
            c.arrange();
            EXPECT_EQ(c.last_line, run_child({}, c.status));
            EXPECT_EQ((std::set<std::string>{}), all_paths(m_storage / "downloads"));
            EXPECT_EQ(c.keeps_the_unmoved ? unmoved : std::set<std::string>{"6"}, top_names(m_storage / "depots"));
            EXPECT_EQ("six", read_file(depot_path(6, "app") / "a.txt"));
            EXPECT_EQ("6", pipeline::load_depository(m_storage / "current.json").build_id());
        }
    }
}

// A kill at any other point of a promotion: before it saved anything (the
// record names builds that are not the current ones, and is dropped: the
// promotion is made again), once "current.json" named the new build but
// "next.json" still did too, and while the moved folders' contents were
// removed (the cache not pruned yet). After the next check (and, where the
// promotion never happened, the next promotion) only the installed build's
// folder and capsule are left, and nothing in "downloads".
TEST_F(removal_kill_test, no_older_build_or_capsule_outlives_the_next_check_after_a_kill_in_a_promotion)
{
    make_depot(5, "app", {{"a.txt", "five"}, {"sub/b.txt", noise(4000, 5)}});
    const auto five = publish(5, {{"app", {true, {}, false, false}}});
    EXPECT_EQ("ready", run_child({"--promote"}, 0));
    for (int i = 0; i < 20; ++i)
        write_file(m_storage / "depots/3/app" / ("f" + std::to_string(i)), "three");
    make_depot(6, "app", {{"a.txt", "six"}, {"sub/b.txt", noise(4000, 6)}});
    const auto six = publish(6, {{"app", {true, {}, false, false}}});
    const fs::path before_promotion = m_root / "before-promotion";
    copy_folder(m_storage, before_promotion);
    const fs::path record = m_storage / "downloads/older-builds.removing";

    struct kill_case {
        std::string pause;
        std::string installed_after_kill;
        // The run after the kill: its arguments, status and last line.
        std::vector<std::string> then;
        int status;
        std::string last_line;
    };
    const std::vector<kill_case> kills = {
        {"builds:recorded", "5", {"--promote"}, 0, "ready"},
        {"builds:promoted", "6", {}, 3, "no updates"},
        {"builds:contents", "6", {}, 3, "no updates"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.pause);
        copy_folder(before_promotion, m_storage);
        ASSERT_NO_FATAL_FAILURE(kill_at_pause({"--promote"}, kill.pause));
        ASSERT_TRUE(fs::exists(record));
        ASSERT_EQ(kill.installed_after_kill, pipeline::load_depository(m_storage / "current.json").build_id());
        ASSERT_TRUE(fs::exists(m_storage / "cache" / five.depots.at(0).mac));
        if (kill.pause == "builds:contents")
            ASSERT_EQ((std::set<std::string>{"6"}), top_names(m_storage / "depots"));
        else
            ASSERT_EQ((std::set<std::string>{"3", "5", "6"}), top_names(m_storage / "depots"));

        EXPECT_EQ(kill.last_line, run_child(kill.then, kill.status));
        EXPECT_EQ((std::set<std::string>{}), all_paths(m_storage / "downloads"));
        EXPECT_EQ((std::set<std::string>{"6"}), top_names(m_storage / "depots"));
        EXPECT_EQ("six", read_file(depot_path(6, "app") / "a.txt"));
        EXPECT_EQ("6", pipeline::load_depository(m_storage / "current.json").build_id());
        // Build 5's capsule went with its folder.
        expect_cache(six, {"app"});
        EXPECT_NE(five.depots.at(0).mac, six.depots.at(0).mac);
    }
}

// The installer application clears the saved builds when it starts and
// removes older builds once the build's program succeeded, without a
// promotion: its record keeps no installed build and the next one. A kill
// in that removal is finished by the next launch, once the build details
// tell the next build again, whatever the check's start could not know.
TEST_F(removal_kill_test, a_removal_cut_on_the_installers_path_is_finished_by_its_next_launch)
{
    make_depot(5, "app", {{"a.txt", "five"}});
    publish(5, {{"app", {true, {}, false, false}}});
    EXPECT_EQ("ready", run_child({}, 0));
    make_depot(6, "app", {{"a.txt", "six"}, {"sub/b.txt", noise(4000, 6)}});
    const auto six = publish(6, {{"app", {true, {}, false, false}}});
    const fs::path record = m_storage / "downloads/older-builds.removing";
    const auto clear_saved_builds = [&] {
        fs::remove(m_storage / "current.json");
        fs::remove(m_storage / "next.json");
    };
    for (const std::string pause : {"builds:recorded", "builds:removing", "builds:contents"}) {
        SCOPED_TRACE(pause);
        // Build 5 left as an installed build's folder; build 6 fetched by a
        // launch that knew none.
        for (int i = 0; i < 20; ++i)
            write_file(m_storage / "depots/5/app" / ("f" + std::to_string(i)), "five");
        const fs::path old_capsule = m_storage / "cache" / std::string(64, 'e');
        write_file(old_capsule, "an older build's capsule");
        clear_saved_builds();
        ASSERT_NO_FATAL_FAILURE(kill_at_pause({"--remove-older"}, pause));
        ASSERT_TRUE(fs::exists(record));
        ASSERT_TRUE(fs::exists(old_capsule));
        const auto kept = nlohmann::json::parse(read_file(record));
        EXPECT_EQ("", kept.at("current"));
        EXPECT_EQ("6", kept.at("next"));

        clear_saved_builds();
        const std::string last = run_child({}, 0);
        EXPECT_EQ("ready", last);
        EXPECT_EQ((std::set<std::string>{}), all_paths(m_storage / "downloads"));
        EXPECT_EQ((std::set<std::string>{"6"}), top_names(m_storage / "depots"));
        EXPECT_EQ("six", read_file(depot_path(6, "app") / "a.txt"));
        expect_cache(six, {"app"});
    }
}

}  // namespace
}  // namespace vyro::pipeline::testing
