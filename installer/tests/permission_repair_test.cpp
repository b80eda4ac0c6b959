/*
 * Checks that permission repair gives the user's storage folder and the known entries in it their
 * normal modes, 0755 for folders and 0644 for files, without touching what the user merely points
 * it at. Each repair test lays out entries below user_storage(), calls repair_path_permissions and
 * compares modes and log lines. Two of the tests play a root process working in a folder that
 * another user controls, so they cover symbolic links, hard links and entries of a different
 * owner. Those two skip where no second user is available.
 */
#include "vyro/installer/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "tools_fixture.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::installer::testing {
namespace {

// lstat describes a link itself and not its target. The mask drops the file type and keeps the
// permission bits along with setuid, setgid and sticky. A path that cannot be read gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

class permission_repair : public tools_root {
protected:
    fs::path user_storage() const { return at("/Users/tester/Library/Application Support/QUARVO"); }
    // Counts over the whole log, so within one test the number adds up across repairs. Searching
    // from position 0 backwards matches the prefix only at the very start of a message.
    int repair_lines() const
    {
        int count = 0;
        for (const auto& entry : m_log.entries())
            if (entry.message.rfind("Updated permissions for ", 0) == 0)
                ++count;
        return count;
    }
};

TEST_F(permission_repair, lists_the_nine_paths_in_order)
{
    const fs::path s = user_storage();
    // The icon cache stands in the list twice, and an existing one is therefore repaired and
    // logged twice.
    EXPECT_EQ(
        m_engine->generate_repair_paths(),
        (std::vector<fs::path>{s, s / "settings.json", s / "settings.backup", s / "settings.temp", s / "icon_cache",
                               s / "integrations", s / "integrations_config", s / "scripts", s / "icon_cache"}));
}

TEST_F(permission_repair, resets_existing_paths_and_never_leaves_them_writable_by_others)
{
    // None of the paths has been made yet; missing ones are passed over without a log line.
    m_engine->repair_path_permissions(true);
    EXPECT_EQ(repair_lines(), 0);

    // The starting modes are wrong in both directions: 0666 and 0777 are too open, while 0700 on
    // the icon cache is too tight.
    write_file(user_storage() / "settings.json", "{}", 0666);
    fs::create_directories(user_storage() / "icon_cache");
    fs::create_directories(user_storage() / "scripts");
    ::chmod(user_storage().c_str(), 0777);
    ::chmod((user_storage() / "icon_cache").c_str(), 0700);
    ::chmod((user_storage() / "scripts").c_str(), 0777);

    m_engine->repair_path_permissions(false);
    EXPECT_EQ(mode_of(user_storage()), 0755u);
    EXPECT_EQ(mode_of(user_storage() / "settings.json"), 0644u);
    EXPECT_EQ(mode_of(user_storage() / "icon_cache"), 0755u);
    EXPECT_EQ(mode_of(user_storage() / "scripts"), 0755u);
    EXPECT_EQ(repair_lines(), 5);  // the icon cache twice; no backup or temp file
    EXPECT_TRUE(
        logged("Updated permissions for \"" + (user_storage() / "icon_cache").string() + "\" with result: 0\n"));
}

TEST_F(permission_repair, links_planted_by_the_user_are_not_followed)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path victim = at("/etc/secret");
    write_file(victim, "s", 0600);
    const fs::path victim_folder = at("/etc/private");
    fs::create_directories(victim_folder);
    ::chmod(victim_folder.c_str(), 0700);
    // With this file in place, a repair that went through the linked storage folder would find a
    // settings.json to change.
    write_file(victim_folder / "settings.json", "{}", 0600);

    // The user's own folders: the user can put anything there.
    const fs::path support = user_storage().parent_path();
    fs::create_directories(support);
    ASSERT_EQ(::chown(support.c_str(), vyro::testing::other_uid, vyro::testing::other_gid), 0);
    // Here the storage folder's own name is the link, so each path in the repair list leads
    // through it and none may be changed.
    ASSERT_TRUE(vyro::testing::as_other_user().symlink(victim_folder, user_storage()).run());

    m_engine->repair_path_permissions(true);
    EXPECT_EQ(mode_of(victim_folder), 0700u);
    EXPECT_EQ(mode_of(victim_folder / "settings.json"), 0600u);
    EXPECT_EQ(repair_lines(), 0);

    // A link at the settings file's own name.
    ASSERT_TRUE(vyro::testing::as_other_user()
                    .unlink(user_storage())
                    .mkdir(user_storage(), 0755)
                    .symlink(victim, user_storage() / "settings.json")
                    .run());
    m_engine->repair_path_permissions(true);
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(repair_lines(), 1);  // the storage folder itself
}

TEST_F(permission_repair, an_entry_of_another_owner_or_with_another_hard_link_keeps_its_mode)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path victim = at("/etc/shadow-like");
    write_file(victim, "s", 0600);
    // The user's own storage folder, where the user can put anything.
    fs::create_directories(user_storage());
    ASSERT_EQ(::chown(user_storage().c_str(), vyro::testing::other_uid, vyro::testing::other_gid), 0);
    // A hard link to root's file at the settings file's name (what a user
    // can make where the system does not protect hard links), and root's
    // folder at the scripts folder's name.
    ASSERT_EQ(::link(victim.c_str(), (user_storage() / "settings.json").c_str()), 0);
    // The test process makes this folder and keeps it, whereas the icon cache below is given to
    // the user. That difference decides which of the two is repaired.
    fs::create_directories(user_storage() / "scripts");
    ::chmod((user_storage() / "scripts").c_str(), 0700);
    // The user's own icon cache is repaired.
    fs::create_directories(user_storage() / "icon_cache");
    ::chmod((user_storage() / "icon_cache").c_str(), 0777);
    ASSERT_EQ(::chown((user_storage() / "icon_cache").c_str(), vyro::testing::other_uid, vyro::testing::other_gid), 0);

    m_engine->repair_path_permissions(true);
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(mode_of(user_storage() / "scripts"), 0700u);
    EXPECT_EQ(mode_of(user_storage() / "icon_cache"), 0755u);
    // The line names both owners, 0 for the entry and 65534 for its folder; this mismatch is the
    // reason given for leaving the mode alone.
    EXPECT_TRUE(logged("Not changing permissions for \"" + (user_storage() / "settings.json").string() +
                       "\": owned by uid 0, its folder by uid 65534\n"));
    EXPECT_TRUE(
        logged("Not changing permissions for \"" + (user_storage() / "scripts").string() + "\": owned by uid 0"));
}

}  // namespace
}  // namespace vyro::installer::testing
