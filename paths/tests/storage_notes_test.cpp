// What a run says of where it works when that is not where a reader would
// look: an account without a usable home beside a "Users/Shared" that every
// user may write works in "var/tmp/QUARVO-<uid>" and says why; an older
// shared folder of root's put aside with its channel file is said; a
// channel file in the user's own folder below a refused home is said when
// the shared folder is used instead; and a link planted in a refused
// "Users/Shared" is never followed to say any of it.

#include "vyro/paths/storage_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>

#include "scratch_machine.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

class storage_notes : public vyro::paths::testing::scratch_machine {
protected:
    storage_notes() : scratch_machine("storage-notes") {}

    void SetUp() override
    {
        scratch_machine::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(m_root("/var/tmp"));
        vyro::testing::set_owner_and_mode(m_root("/var"), 0, 0, 0755);
        vyro::testing::set_owner_and_mode(m_root("/var/tmp"), 0, 0, 01777);
    }

    std::string users_shared() const { return m_root("/Users/Shared").string(); }
    std::string refused_shared() const
    {
        return "'" + users_shared() +
               "' is not a trusted folder: a folder owned by uid 0 with mode 0777, writable by every user (mode 0777)";
    }
};

// Nobody's home ("/nonexistent") is missing: its folder by uid goes to the
// machine's sticky folder, since the one beside the shared folder may be
// written by every user; the note names the folder and why, whether it runs
// itself or root runs for it, and whether the folder is made now or kept.
TEST_F(storage_notes, an_account_without_a_home_beside_a_refused_users_shared_works_in_var_tmp_and_says_why)
{
    vyro::testing::set_owner_and_mode(m_root("/Users/Shared"), 0, 0, 0777);
    const std::string uid = std::to_string(vyro::testing::other_uid);
    const fs::path folder = m_root("/var/tmp/QUARVO-" + uid);
    const std::string note =
        "uid " + uid + " has no usable home and works in '" + folder.string() + "', since " + refused_shared();
    for (const bool by_root : {false, true}) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::string(by_root ? "root for it" : "its own run") + (kept ? ", kept" : ", made now"));
            if (!kept)
                fs::remove_all(folder);
            if (by_root) {
                m_pkexec.set(uid);
                std::error_code ec;
                std::string problem;
                const auto storage = vyro::paths::open_storage_folder(ec, &problem);
                ASSERT_TRUE(storage) << problem;
                EXPECT_EQ(folder.string(), storage.path());
                EXPECT_EQ(note, vyro::paths::storage_choice_note());
                m_pkexec.unset();
            } else {
                EXPECT_TRUE(vyro::testing::run_scenario_as(vyro::testing::other_uid, vyro::testing::other_gid,
                                                           "storage_notes_as_it.DISABLED_works_where_said",
                                                           {"VYRO_FOLDER=" + folder.string(), "VYRO_NOTE=" + note}));
            }
            struct stat st {};
            ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
            EXPECT_EQ(vyro::testing::other_uid, st.st_uid);
            EXPECT_EQ(0700u, st.st_mode & 07777);
            EXPECT_FALSE(fs::exists(m_root("/Users/Shared/QUARVO-" + uid)));
            EXPECT_FALSE(fs::exists(m_root("/Users/Shared/QUARVO")));
        }
    }
}

// The account's own run's side of the test above, in a process of its own.
TEST(storage_notes_as_it, DISABLED_works_where_said)
{
    std::error_code ec;
    std::string problem;
    const auto storage = vyro::paths::open_storage_folder(ec, &problem);
    ASSERT_TRUE(storage) << problem;
    EXPECT_EQ(vyro::testing::scenario_argument("VYRO_FOLDER"), storage.path());
    EXPECT_EQ(vyro::testing::scenario_argument("VYRO_NOTE"), vyro::paths::storage_choice_note());
}

// An older installation's shared folder, root's with mode 1777 and a
// channel file in it: root alone puts it aside, and says where the channel
// file went.
TEST_F(storage_notes, an_older_shared_folder_put_aside_with_its_channel_file_is_said)
{
    const fs::path shared = m_root("/Users/Shared/QUARVO");
    fs::create_directories(shared);
    vyro::testing::set_owner_and_mode(shared, 0, 0, 01777);
    vyro::testing::write_file(shared / "pipeline.json", "{}");

    std::error_code ec;
    std::string problem;
    const auto storage = vyro::paths::open_storage_folder(ec, &problem);
    ASSERT_TRUE(storage) << problem;
    EXPECT_EQ(shared.string(), storage.path());
    const std::string note = vyro::paths::storage_choice_note();
    const std::string start = "the shared folder '" + shared.string() +
                              "' (root's, writable by every user) was put aside as '" + users_shared() + "/.QUARVO.";
    ASSERT_EQ(0u, note.find(start)) << note;
    const std::string end = "' with its channel file, which this run does not read";
    ASSERT_GT(note.size(), start.size() + end.size());
    EXPECT_EQ(end, note.substr(note.size() - end.size()));
    const std::string as = " was put aside as '";
    const std::size_t from = note.find(as) + as.size();
    const fs::path aside = note.substr(from, note.size() - end.size() - from);
    EXPECT_EQ("{}", vyro::testing::read_file(aside / "pipeline.json")) << aside;
    EXPECT_FALSE(fs::exists(shared / "pipeline.json"));
}

// Her home refused (every user may write it) and the shared folder free:
// the shared folder is used, and the channel file below her home is said to
// be unread, naming the refused folder and why.
TEST_F(storage_notes, a_channel_file_below_a_refused_home_is_said_when_the_shared_folder_is_used)
{
    const uid_t her = vyro::testing::www_uid;
    const fs::path home = vyro::testing::make_home(m_root.root(), her);
    const fs::path own = vyro::testing::own_storage_folder(m_root.root(), her);
    fs::create_directories(own);
    vyro::testing::write_file(own / "pipeline.json", "{}");
    for (fs::path at = own; at != home.parent_path(); at = at.parent_path())
        vyro::testing::set_owner_and_mode(at, her, vyro::testing::www_gid, at == home ? 0777 : 0755);
    m_pkexec.set(std::to_string(her));

    std::error_code ec;
    std::string problem;
    const auto storage = vyro::paths::open_storage_folder(ec, &problem);
    ASSERT_TRUE(storage) << problem;
    EXPECT_EQ(m_root("/Users/Shared/QUARVO").string(), storage.path());
    const std::string note = vyro::paths::unread_channel_file_note();
    EXPECT_EQ(0u, note.find("the channel file in '" + own.string() + "' was not read: that folder is not used ("))
        << note;
    EXPECT_NE(std::string::npos, note.find("'" + home.string() + "' is not a trusted folder")) << note;
    EXPECT_NE(std::string::npos, note.find("writable by every user (mode 0777)")) << note;
    const std::string end = "); this run works in the shared folder '" + m_root("/Users/Shared/QUARVO").string() +
                            "', which has no channel file";
    ASSERT_GT(note.size(), end.size());
    EXPECT_EQ(end, note.substr(note.size() - end.size()));
}

// Another user plants "Users/Shared/QUARVO" as a link to a folder of theirs
// with a channel file, in a "Users/Shared" every user may write: root works
// in its own folder, and its note does not follow the link to claim a
// channel file there.
TEST_F(storage_notes, a_link_planted_in_a_refused_users_shared_is_not_followed_by_the_note)
{
    vyro::testing::set_owner_and_mode(m_root("/Users/Shared"), 0, 0, 0777);
    const fs::path planted = m_root("/planted");
    fs::create_directories(planted);
    vyro::testing::write_file(planted / "pipeline.json", "{}");
    vyro::testing::set_owner_and_mode(planted, vyro::testing::other_uid, vyro::testing::other_gid, 0755);
    ASSERT_TRUE(vyro::testing::as_other_user().symlink(planted, m_root("/Users/Shared/QUARVO")).run());

    std::error_code ec;
    std::string problem;
    const auto storage = vyro::paths::open_storage_folder(ec, &problem);
    ASSERT_TRUE(storage) << problem;
    EXPECT_EQ(vyro::testing::roots_storage_folder(m_root.root()).string(), storage.path());
    EXPECT_EQ("", vyro::paths::unread_channel_file_note());

    SCOPED_TRACE("a real folder there is looked at");
    ASSERT_EQ(0, ::unlink(m_root("/Users/Shared/QUARVO").c_str()));
    fs::create_directories(m_root("/Users/Shared/QUARVO"));
    vyro::testing::write_file(m_root("/Users/Shared/QUARVO/pipeline.json"), "{}");
    EXPECT_NE(std::string::npos,
              vyro::paths::unread_channel_file_note().find("the channel file in '" +
                                                           m_root("/Users/Shared/QUARVO").string() + "' was not read"));
}

}  // namespace
