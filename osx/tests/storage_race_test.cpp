// Root's installer on a fresh machine while another user makes and removes
// the shared storage folder's name in a loop: the run's storage folder is
// chosen once, under the race, and the run installs from it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "delegate_fixture.hpp"
#include "publish_support.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

class storage_race : public delegate_fixture {};

// The other user takes the name VYRO_NAME and drops it, again and again.
TEST(storage_race_racer, DISABLED_takes_and_drops_the_name)
{
    vyro::testing::race_as_scenario(vyro::testing::take_and_drop(vyro::testing::scenario_argument("VYRO_NAME")));
}

// Root still gets a folder of its own (the shared one when it won the name,
// else root's own), never the user's, and installs; nothing is renamed or
// left behind.
TEST_F(storage_race, a_mkdir_loop_on_the_storage_folders_name_never_stops_root)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path record = m_root / "record";
    const fs::path input = m_root / "build-input";
    write_file(input / "app/manifest.json", R"({"installer": {"installer": {"executable": "{depot}/install"}}})");
    write_file(input / "app/install", "#!/bin/sh\necho installed > '" + record.string() + "'\n", 0755);
    publish_required_build(input, m_www, m_service->url(), 7, m_root);

    // A fresh machine: no storage folder yet.
    fs::remove_all(m_storage);
    const fs::path shared = m_storage;
    vyro::testing::other_user_racer racer("storage_race_racer.DISABLED_takes_and_drops_the_name",
                                          {"VYRO_NAME=" + shared.string()});
    ASSERT_TRUE(racer.wait_for_rounds(20));

    std::error_code ec;
    std::string problem;
    const auto folder = vyro::paths::open_storage_folder(ec, &problem);
    ASSERT_TRUE(folder) << problem;
    struct stat st {};
    ASSERT_EQ(0, ::fstat(folder.native_handle(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
    const fs::path roots_own = m_root / "Library/Application Support/QUARVO";
    EXPECT_TRUE(folder.path() == shared.string() || folder.path() == roots_own.string()) << folder.path();
    write_file(fs::path(folder.path()) / "pipeline.json",
               R"({"currentChannel": {"name": "public", "password": "", "pipelineHost": ")" + m_service->url() +
                   "\"}}");

    launch({"quarvo_installer", "--silent"});
    ASSERT_TRUE(wait_terminated());
    racer.stop();
    EXPECT_EQ(0, m_delegate->failure_code()) << m_delegate->failure_reason();
    EXPECT_EQ("installed\n", read_file(record));
    EXPECT_TRUE(fs::exists(fs::path(folder.path()) / "depots/7/app/install"));
    for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        EXPECT_EQ(std::string::npos, name.find(".untrusted-")) << it->path();
        EXPECT_EQ(std::string::npos, name.find(".new-")) << it->path();
    }
}

}  // namespace
}  // namespace vyro::osx::testing
