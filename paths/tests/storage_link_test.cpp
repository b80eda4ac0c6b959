// A link of hers on the way to her own storage folder: at her "Library",
// at "Library/Application Support", or at the storage folder itself, each
// pointing at a folder of her own that holds her storage folder and its
// channel file. Her own run and root's run for her (PKEXEC_UID, SUDO_UID)
// refuse the link alike, work in the same folder (the shared one), and say
// so where she reads it: the storage line and the run's last line name her
// folder, the link and what she can do. Nothing is made where the link
// points.

#include "vyro/paths/storage_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

constexpr uid_t her = vyro::testing::www_uid;
constexpr gid_t her_group = vyro::testing::www_gid;

// Every entry below `top` with its kind, owner and mode.
std::map<std::string, std::string> snapshot(const fs::path& top)
{
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0)
            out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    }
    return out;
}

// What every run, hers or root's for her, must say of her refused folder.
void expect_refusal_said(const std::string& note, const std::string& own, const std::string& link)
{
    EXPECT_NE(std::string::npos, note.find("uid " + std::to_string(her) + "'s own folder '" + own + "' is not used: "))
        << note;
    // The walk names the link as a component on the way, or as the folder
    // it judged.
    EXPECT_TRUE(note.find("'" + link + "' is a link") != std::string::npos ||
                note.find("'" + link + "' is not a trusted folder: a link owned by uid " + std::to_string(her)) !=
                    std::string::npos)
        << note;
    EXPECT_NE(std::string::npos, note.find("to use it, make each folder on its way a real folder (not a link")) << note;
}

enum class runner { her_own, root_by_pkexec, root_by_sudo };

TEST(storage_link, a_link_on_the_way_to_her_folder_is_refused_by_both_runs_and_named)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vyro::testing::scoped_environment pkexec("PKEXEC_UID");
    vyro::testing::scoped_environment sudo("SUDO_UID");

    struct link_point {
        const char* name;
        // Below her home: the component that is a link, and what lies
        // between its target and the storage folder.
        const char* link;
        const char* below_target;
    };
    const link_point points[] = {
        {"her Library", "Library", "Application Support/QUARVO/Updates"},
        {"her Application Support", "Library/Application Support", "QUARVO/Updates"},
        {"the storage folder itself", "Library/Application Support/QUARVO/Updates", ""},
    };
    for (const auto& point : points) {
        for (const runner who : {runner::her_own, runner::root_by_pkexec, runner::root_by_sudo}) {
            SCOPED_TRACE(std::string(point.name) + (who == runner::her_own          ? ", her own run"
                                                    : who == runner::root_by_pkexec ? ", root's run by pkexec"
                                                                                    : ", root's run by sudo"));
            pkexec.unset();
            sudo.unset();
            // A machine of its own for each run: the choice is made once
            // per process and root.
            vyro::testing::scratch_root root("storage-link");
            ASSERT_EQ(0, ::chmod(root.root().c_str(), 0755));
            vyro::testing::lay_out_machine(root.root());
            const fs::path home = vyro::testing::make_home(root.root(), her);
            const fs::path own = vyro::testing::own_storage_folder(root.root(), her);
            const fs::path link = home / point.link;
            // Her folder elsewhere, with her storage folder and channel
            // file in it, all hers.
            const fs::path elsewhere = root("/srv/hers");
            const fs::path stored = fs::path(point.below_target).empty() ? elsewhere : elsewhere / point.below_target;
            fs::create_directories(stored);
            vyro::testing::write_file(stored / "pipeline.json", R"({"currentChannel": {"name": "hers"}})");
            vyro::testing::set_owner_and_mode(root("/srv"), 0, 0, 0755);
            for (fs::path at = stored / "pipeline.json"; at != root("/srv"); at = at.parent_path())
                ASSERT_EQ(0, ::lchown(at.c_str(), her, her_group));
            for (fs::path at = link.parent_path(); at != home; at = at.parent_path()) {
                fs::create_directories(at);
                ASSERT_EQ(0, ::lchown(at.c_str(), her, her_group));
            }
            fs::create_symlink(elsewhere, link);
            ASSERT_EQ(0, ::lchown(link.c_str(), her, her_group));
            const auto before = snapshot(elsewhere);
            const std::string shared = root("/Users/Shared/QUARVO").string();

            if (who == runner::her_own) {
                EXPECT_TRUE(vyro::testing::run_scenario_as(
                    her, her_group, "storage_link_as_her.DISABLED_works_in_the_shared_folder_and_names_the_link",
                    {"VYRO_FOLDER=" + shared, "VYRO_OWN=" + own.string(), "VYRO_LINK=" + link.string()}));
            } else {
                (who == runner::root_by_pkexec ? pkexec : sudo).set(std::to_string(her));
                vyro::testing::log_capture log(vyro::kit::log_info);
                std::error_code ec;
                std::string problem;
                const auto storage = vyro::paths::open_storage_folder(ec, &problem);
                ASSERT_TRUE(storage) << problem;
                EXPECT_EQ(shared, storage.path());
                const std::string note = vyro::paths::storage_choice_note();
                expect_refusal_said(note, own.string(), link.string());
                EXPECT_TRUE(log.contains("Storage folder '" + shared + "': the shared folder, since " + note)) << note;
                // What root made there is hers, as her own run's would be.
                struct stat st {};
                ASSERT_EQ(0, ::lstat(shared.c_str(), &st));
                EXPECT_EQ(her, st.st_uid);
            }
            EXPECT_EQ(before, snapshot(elsewhere));
            struct stat st {};
            ASSERT_EQ(0, ::lstat(link.c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
    }
}

// Her own run's side of the test above, in a process of hers.
TEST(storage_link_as_her, DISABLED_works_in_the_shared_folder_and_names_the_link)
{
    vyro::testing::log_capture log(vyro::kit::log_info);
    std::error_code ec;
    std::string problem;
    const auto storage = vyro::paths::open_storage_folder(ec, &problem);
    ASSERT_TRUE(storage) << problem;
    EXPECT_EQ(vyro::testing::scenario_argument("VYRO_FOLDER"), storage.path());
    const std::string note = vyro::paths::storage_choice_note();
    expect_refusal_said(note, vyro::testing::scenario_argument("VYRO_OWN"),
                        vyro::testing::scenario_argument("VYRO_LINK"));
    EXPECT_TRUE(log.contains("Storage folder '" + storage.path() + "': the shared folder, since " + note)) << note;
}

}  // namespace
