// SIGKILL while a promotion removes older builds: the builds it had already
// moved into "downloads" stay there, and the next check, whatever it finds,
// clears them before anything else. The pipeline runs in a child process
// (pipeline_kill_child) paused once it moved the first of two older builds.

#include <algorithm>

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

TEST_F(removal_kill_test, a_check_after_a_kill_during_the_removal_of_older_builds_clears_what_it_moved)
{
    // Build 5 installed, and build 3 an earlier launch forgot below "depots".
    make_depot(5, "app", {{"a.txt", "five"}, {"sub/b.txt", noise(4000, 5)}});
    publish(5, {{"app", {true, {}, false, false}}});
    EXPECT_EQ("ready", run_child({"--promote"}, 0));
    for (int i = 0; i < 50; ++i)
        write_file(m_storage / "depots/3/app" / ("f" + std::to_string(i)), "three");

    // Build 6 promoted; the run is killed once it moved one older build.
    make_depot(6, "app", {{"a.txt", "six"}});
    publish(6, {{"app", {true, {}, false, false}}});
    {
        vyro::testing::child promoting({VYRO_PIPELINE_KILL_CHILD, "--promote", "--pause=builds:remove"}, read_lines);
        ASSERT_GT(promoting.pid(), 0);
        ASSERT_TRUE(
            promoting.wait_for_line([](const std::string& line) { return line == "paused builds:remove"; }, 120s))
            << ::testing::PrintToString(promoting.lines());
        promoting.stop();
    }
    ASSERT_EQ(1u, moved_builds().size()) << ::testing::PrintToString(all_paths(m_storage / "downloads"));
    ASSERT_EQ("6", pipeline::load_depository(m_storage / "current.json").build_id());
    const fs::path kept_storage = m_root / "killed";
    {
        vyro::testing::child copy({"/bin/cp", "-a", m_storage.string(), kept_storage.string()});
        ASSERT_EQ(0, copy.wait(30s));
    }

    // Every check clears it first: one that finds the installed build
    // offered, and one whose summary cannot be had.
    struct check_case {
        std::string name;
        std::function<void()> arrange;
        int status;
        std::string last_line;
    };
    const std::vector<check_case> cases = {
        {"the installed build offered", [] {}, 3, "no updates"},
        {"no summary",
         [&] {
             vyro::tools::fault missing;
             missing.status = 404;
             m_service->add_fault("/pipeline/v1/update/quarvo6/osx/public/update.json", missing);
         },
         1, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_storage);
        {
            vyro::testing::child copy({"/bin/cp", "-a", kept_storage.string(), m_storage.string()});
            ASSERT_EQ(0, copy.wait(30s));
        }
        m_service->clear_faults();
        c.arrange();
        EXPECT_EQ(c.last_line, run_child({}, c.status));
        EXPECT_EQ((std::set<std::string>{}), all_paths(m_storage / "downloads"));
        EXPECT_EQ("six", read_file(depot_path(6, "app") / "a.txt"));
        EXPECT_EQ("6", pipeline::load_depository(m_storage / "current.json").build_id());
    }
}

}  // namespace
}  // namespace vyro::pipeline::testing
