// The hand-over the installer is built for: a user's pipeline downloads a
// build into the shared storage folder, then an administrator's engine
// (root, started by an elevation for that user) installs exactly that build
// and hands the state files it writes back to the user; a third local user
// changes nothing of it.
//
// The user's side runs in a copy of this test program as uid 65534 (the
// peer test at the end of this file, which works only when the environment
// asks for it), so that the pipeline runs in a process of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <boost/filesystem.hpp>

#include "vyro/installer/installer.hpp"
#include "vyro/installer/pipeline_builds.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/publisher/publisher.hpp"
#include "vyro/tools/update_service.hpp"
#include "vyro/util/feature_flags.hpp"

namespace vyro::installer::testing {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::protocol::updates::Status;
using vyro::testing::read_file;
using vyro::testing::write_file;

const char* const peer_variable = "VYRO_HANDOVER_PEER";

class handover : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        m_pkexec_uid.unset();
        m_sudo_uid.unset();
        // "/Users/Shared" as on a real machine; the storage folder and its
        // channel file as the user made them.
        fs::create_directories(m_root / "Users/Shared");
        ::chmod((m_root / "Users").c_str(), 0755);
        ::chmod((m_root / "Users/Shared").c_str(), 01777);
        m_service.start();
        const fs::path storage = m_root / "Users/Shared/QUARVO";
        fs::create_directories(storage);
        write_file(storage / "pipeline.json",
                   R"({"currentChannel": {"name": "public", "password": "", "pipelineHost": ")" + m_service.url() +
                       "\"}}");
        for (const fs::path& path : {storage, storage / "pipeline.json"})
            ASSERT_EQ(0, ::chown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    }
    void TearDown() override { m_service.stop(); }

    // The user's pipeline in a process of its own: "download" checks and
    // downloads, "read" reports the current build. Its standard output.
    std::string run_users_pipeline(const std::string& mode)
    {
        ::setenv(peer_variable, mode.c_str(), 1);
        const fs::path output = m_root / ("peer-" + mode + ".out");
        vyro::testing::child peer({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=handover_peer.run"},
                                  vyro::testing::other_uid, vyro::testing::other_gid, output.string());
        ::unsetenv(peer_variable);
        EXPECT_EQ(0, peer.wait(180s)) << read_file(output);
        return read_file(output);
    }

    static unsigned owner_of(const fs::path& path)
    {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : ~0u;
    }

    vyro::testing::scoped_environment m_pkexec_uid{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo_uid{"SUDO_UID"};
    const vyro::testing::scratch_root m_scratch_root{"handover"};
    const fs::path m_root = m_scratch_root.root();
    vyro::tools::update_service m_service{m_root / "www"};
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

TEST_F(handover, a_users_download_is_installed_by_root_and_a_third_user_changes_nothing)
{
    const fs::path marker = m_root / "third-user-was-here";
    // The build: a tool, a framework-style link and the plan that installs
    // them.
    const fs::path input = m_root / "build-input";
    write_file(input / "app/manifest.json",
               R"({"installer": {"files": [{"source": "payload", "destination": "{frontend_root}/quarvo.app"}]}})");
    write_file(input / "app/payload/bin/tool", "genuine tool", 0755);
    fs::create_symlink("bin/tool", input / "app/payload/current");
    vyro::tools::publisher::publish_options publish;
    publish.input = input;
    publish.output = m_root / "www";
    publish.base_url = m_service.url();
    publish.build_id = 7;
    publish.version = "1.7";
    publish.work_folder = m_root;
    publish.depots["app"].required = true;
    vyro::tools::publisher::publish(publish);

    // The third user plants where every user may write, and keeps trying
    // to get into the storage folder while the user downloads and root
    // installs.
    const fs::path shared = m_root / "Users/Shared";
    const fs::path storage = shared / "QUARVO";
    ASSERT_TRUE(vyro::testing::as_user(vyro::testing::third_uid(), vyro::testing::third_gid())
                    .mkdir(shared / "QUARVO.stage", 0755)
                    .symlink(shared / "QUARVO.stage", shared / "QUARVO.next")
                    .run());
    const std::string evil = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    vyro::testing::other_user_racer third("handover_third_user.DISABLED_races_into_the_storage_folder",
                                          {"VYRO_SHARED=" + shared.string(), "VYRO_EVIL=" + evil},
                                          vyro::testing::third_uid(), vyro::testing::third_gid());
    ASSERT_TRUE(third.wait_for_rounds(5));

    // The user's pipeline downloads the build.
    const std::string downloaded = run_users_pipeline("download");
    ASSERT_NE(std::string::npos, downloaded.find("state UPDATE_READY")) << downloaded;
    ASSERT_NE(std::string::npos, downloaded.find("next 7")) << downloaded;
    EXPECT_EQ(vyro::testing::other_uid, owner_of(storage / "depots/7/app"));

    // Root, started by an elevation for that user, installs it.
    m_pkexec_uid.set(std::to_string(vyro::testing::other_uid));
    {
        vyro::util::feature_flags::features::create_singleton();
        installer engine(make_pipeline_builds());
        EXPECT_TRUE(engine.install());
        const auto record = engine.installation();
        std::vector<std::string> files;
        for (const auto& file : record.files())
            files.push_back(file.path());
        std::sort(files.begin(), files.end());
        const fs::path app = m_root / "Applications/quarvo.app";
        EXPECT_EQ((std::vector<std::string>{(app / "payload/bin/tool").string(), (app / "payload/current").string()}),
                  files);
        vyro::util::feature_flags::features::destroy_singleton();
    }
    third.stop();
    const fs::path app = m_root / "Applications/quarvo.app";
    EXPECT_EQ("genuine tool", read_file(app / "payload/bin/tool"));
    EXPECT_EQ(fs::path("bin/tool"), fs::read_symlink(app / "payload/current"));
    EXPECT_EQ(0u, owner_of(app / "payload/bin/tool"));
    EXPECT_FALSE(fs::exists(m_root / "Applications/evil"));
    EXPECT_FALSE(fs::exists(marker));
    // What root wrote for the user is the user's.
    EXPECT_EQ(vyro::testing::other_uid, owner_of(storage / "current.json"));
    EXPECT_EQ(vyro::testing::other_uid, owner_of(storage / "next.json"));

    // The user's pipeline reads the state root left.
    m_pkexec_uid.unset();
    const std::string after = run_users_pipeline("read");
    EXPECT_NE(std::string::npos, after.find("current 7")) << after;
    EXPECT_NE(std::string::npos, after.find("next \n")) << after;
}

// The third user, again and again: takes names in the storage folder below
// VYRO_SHARED, puts a depot folder and a link of theirs in, moves the
// folder away, and writes a plan and state of theirs (VYRO_EVIL) where it
// can.
TEST(handover_third_user, DISABLED_races_into_the_storage_folder)
{
    const fs::path shared = vyro::testing::scenario_argument("VYRO_SHARED");
    const std::string evil = vyro::testing::scenario_argument("VYRO_EVIL");
    const fs::path storage = shared / "QUARVO";
    vyro::testing::race_as_scenario([&] {
        const fs::path depot = storage / "depots/7/app";
        ::mkdir((storage / "depots").c_str(), 0777);
        ::mkdir((storage / "depots/7").c_str(), 0777);
        ::rename(depot.c_str(), (storage / "depots/7/app.old").c_str());
        ::mkdir(depot.c_str(), 0777);
        ::symlink((shared / "QUARVO.stage").c_str(), (storage / "cache").c_str());
        ::rename(storage.c_str(), (shared / "QUARVO.moved").c_str());
        if (FILE* file = std::fopen((depot / "manifest.json").c_str(), "w")) {
            std::fputs(R"({"installer": {"files": [{"source": "x", "destination": "{frontend_root}/evil"}]}})", file);
            std::fclose(file);
        }
        if (FILE* file = std::fopen((storage / "next.json").c_str(), "w")) {
            std::fputs(evil.c_str(), file);
            std::fclose(file);
        }
    });
}

// The user's side: a pipeline in this process, as the environment asks.
TEST(handover_peer, run)
{
    const char* mode = std::getenv(peer_variable);
    if (mode == nullptr)
        GTEST_SKIP() << "runs only as a peer of the hand-over test";
    vyro::util::feature_flags::features::create_singleton();
    {
        vyro::pipeline::pipeline p;
        if (std::string(mode) == "download") {
            std::mutex mutex;
            std::condition_variable changed;
            Status last;
            p.set_status_callback([&](Status& status) {
                std::lock_guard<std::mutex> lock(mutex);
                last = status;
                changed.notify_all();
            });
            ASSERT_TRUE(p.check_for_updates());
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 150s, [&] {
                return last.state() == Status::UPDATE_READY || last.state() == Status::UPDATER_ERROR;
            });
            std::cout << "state " << Status::State_Name(last.state()) << " " << last.error_code() << " "
                      << last.error_message() << "\n";
            lock.unlock();
            p.set_status_callback({});
        }
        std::cout << "current " << p.current_depository().build_id() << "\n";
        std::cout << "next " << p.next_depository().build_id() << "\n" << std::flush;
    }
    vyro::util::feature_flags::features::destroy_singleton();
}

}  // namespace
}  // namespace vyro::installer::testing
