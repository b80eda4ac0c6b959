/*
 * Checks that a file written through a temporary one replaces its target only on commit, with the
 * right bytes, owner and mode. Each test opens an atomic_file on a path in a scratch folder,
 * usually writes and commits, then inspects the disk rather than trusting the return value alone.
 * The tests that need a second user act through that user in a shared folder and are skipped where
 * none is available. A file outside that folder serves as the victim a misdirected write would
 * damage.
 */
#include "vyro/kit/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::testing::read_file;
using vyro::testing::write_file;

using vyro::kit::atomic_file;
using vyro::kit::directory;
namespace testing_kit = vyro::testing;

// Gives each test a fresh scratch folder holding two entries, "shared" and "outside". Tests that
// list or count names rely on exactly these two being there from the start.
class atomic_file_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_shared = m_scratch.shared("shared").string();
        m_outside = m_scratch.string() + "/outside";
        // This content is read back later: if it changed, a write followed a planted link.
        write_file(m_outside, "precious");
        ::chmod(m_outside.c_str(), 0644);
    }

    std::vector<std::string> names_in(const std::string& folder)
    {
        std::error_code ec;
        const directory dir = directory::open(folder, ec);
        EXPECT_FALSE(ec) << ec.message();
        return dir.list(ec);
    }

    vyro::testing::scratch_folder m_scratch;
    std::string m_shared;
    std::string m_outside;
};

// What another user may have left at the name before root writes it.
TEST_F(atomic_file_test, replaces_whatever_another_user_planted_at_the_target)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // The lambdas capture nothing, so they convert to plain function pointers, and both paths have
    // to come in as arguments.
    struct planted_case {
        const char* name;
        void (*plant)(testing_kit::as_user& as, const std::string& target, const std::string& outside);
    };
    // Each case catches a different mistake: writing into a file the other user owns, following a
    // link to an existing file, creating a file through a dangling link, or blocking on a pipe
    // that has no reader.
    const planted_case cases[] = {
        {"nothing", [](testing_kit::as_user&, const std::string&, const std::string&) {}},
        {"their own file",
         [](testing_kit::as_user& as, const std::string& target, const std::string&) { as.write(target, "", 0666); }},
        {"a link to root's file", [](testing_kit::as_user& as, const std::string& target,
                                     const std::string& outside) { as.symlink(outside, target); }},
        {"a dangling link", [](testing_kit::as_user& as, const std::string& target,
                               const std::string& outside) { as.symlink(outside + ".missing", target); }},
        {"a pipe",
         [](testing_kit::as_user& as, const std::string& target, const std::string&) { as.mkfifo(target, 0644); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = m_shared + "/state.json";
        auto as = testing_kit::as_other_user();
        c.plant(as, target, m_outside);
        ASSERT_TRUE(as.run());

        atomic_file file;
        std::error_code ec;
        // The mode asked for is 0666 on purpose, so that the 0644 expected below shows the write
        // bits being taken away.
        ASSERT_TRUE(file.open(target, 0666, ec)) << ec.message();
        ASSERT_TRUE(file.write("mine", 4, ec)) << ec.message();
        ASSERT_TRUE(file.commit(ec)) << ec.message();

        struct stat st;
        // lstat() looks at the name itself; stat() would follow a link left in place and report on
        // the file behind it.
        ASSERT_EQ(0, ::lstat(target.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ(0644u, st.st_mode & 07777) << "root's file is never group- or world-writable";
        EXPECT_EQ("mine", read_file(target));
        EXPECT_EQ("precious", read_file(m_outside));
        // This file would exist only if the dangling link had been followed.
        EXPECT_FALSE(std::ifstream(m_outside + ".missing").good());
        // The next case plants at the same name, so root's file has to go first.
        ASSERT_EQ(0, ::unlink(target.c_str()));
    }
}

TEST_F(atomic_file_test, gives_the_exact_mode_whatever_the_umask)
{
    struct mode_case {
        unsigned asked;
        unsigned as_root;
        unsigned as_user;
    };
    // For root the group and other write bits are dropped: 0666 becomes 0644 and 0777 becomes
    // 0755, while the modes without those bits stay as asked. Another user gets exactly the mode
    // asked for.
    const mode_case cases[] = {
        {0600, 0600, 0600}, {0644, 0644, 0644}, {0666, 0644, 0666}, {0777, 0755, 0777}, {0700, 0700, 0700}};
    // This mask would cut a mode given only at creation, 0644 to 0600 for example, so the cases
    // pass only if the mode is set regardless of it. From the second case on the target already
    // exists with the previous mode, which must not carry over.
    const mode_t previous = ::umask(077);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string target = m_scratch.string() + "/mode";
        atomic_file file;
        std::error_code ec;
        ASSERT_TRUE(file.open(target, c.asked, ec)) << ec.message();
        ASSERT_TRUE(file.commit(ec)) << ec.message();
        struct stat st;
        ASSERT_EQ(0, ::stat(target.c_str(), &st));
        EXPECT_EQ(::geteuid() == 0 ? c.as_root : c.as_user, st.st_mode & 07777);
    }
    ::umask(previous);
}

TEST_F(atomic_file_test, leaves_the_target_as_it_was_until_commit_and_nothing_behind_on_discard)
{
    const std::string target = m_scratch.string() + "/settings.json";
    write_file(target, "old");
    // The three rounds end the object without a commit in different ways: 0 by its destructor
    // alone, 1 by discard(), 2 by a failed write.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        {
            atomic_file file;
            std::error_code ec;
            ASSERT_TRUE(file.open(target, 0644, ec));
            ASSERT_TRUE(file.write("new", 3, ec));
            EXPECT_EQ("old", read_file(target));
            EXPECT_NE(file.temp_name(), "settings.json");
            if (how == 1)
                file.discard();
            if (how == 2) {
                // A failed write ends the object too.
                const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                // dup2() puts a read-only descriptor under the number the object already holds, so
                // its next write fails without the object being told.
                ASSERT_GE(::dup2(read_only, file.native_handle()), 0);
                ::close(read_only);
                EXPECT_FALSE(file.write("x", 1, ec));
                EXPECT_TRUE(ec);
                // The commit must fail as well, or a file cut short by the failed write would
                // replace the good one.
                EXPECT_FALSE(file.commit(ec));
            }
        }
        EXPECT_EQ("old", read_file(target));
        auto names = names_in(m_scratch.string());
        std::sort(names.begin(), names.end());
        // A temporary file left behind would show up here as a fourth name.
        const std::vector<std::string> expected{"outside", "settings.json", "shared"};
        EXPECT_EQ(expected, names);
    }
}

// Both writers are open at once and commit in the reverse order of opening, so the content follows
// the last commit, not the last open. The loop runs this once with commit() and once with
// commit_without_sync().
TEST_F(atomic_file_test, two_writers_of_one_target_each_install_their_own_bytes)
{
    for (const bool durable : {true, false}) {
        SCOPED_TRACE(durable);
        const std::string target = m_scratch.string() + "/record";
        atomic_file first;
        atomic_file second;
        std::error_code ec;
        ASSERT_TRUE(first.open(target, 0644, ec));
        ASSERT_TRUE(second.open(target, 0644, ec));
        EXPECT_NE(first.temp_name(), second.temp_name());
        ASSERT_TRUE(first.write("first", 5, ec));
        ASSERT_TRUE(second.write("second", 6, ec));
        ASSERT_TRUE(durable ? second.commit(ec) : second.commit_without_sync(ec)) << ec.message();
        EXPECT_EQ("second", read_file(target));
        ASSERT_TRUE(durable ? first.commit(ec) : first.commit_without_sync(ec)) << ec.message();
        EXPECT_EQ("first", read_file(target));
        EXPECT_EQ(3u, names_in(m_scratch.string()).size()) << "outside, shared, record and nothing else";
    }
}

TEST_F(atomic_file_test, refuses_to_report_success_when_another_user_swapped_the_temporary_file)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string target = m_shared + "/cache.json";
    atomic_file file;
    std::error_code ec;
    ASSERT_TRUE(file.open(target, 0644, ec));
    ASSERT_TRUE(file.write("mine", 4, ec));
    const std::string temp = m_shared + "/" + file.temp_name();
    // The other user moves the temporary file aside and puts a link to the outside file at its
    // name. A commit that trusted the name would install that link as the target.
    ASSERT_TRUE(testing_kit::as_other_user().rename(temp, temp + ".gone").symlink(m_outside, temp).run());
    EXPECT_FALSE(file.commit(ec));
    EXPECT_EQ(std::errc::device_or_resource_busy, ec);
    EXPECT_EQ("precious", read_file(m_outside));
}

// Opening succeeds even though a folder holds the name; the commit is what reports it, and the
// folder must still be there afterwards.
TEST_F(atomic_file_test, a_folder_at_the_target_fails_the_commit)
{
    const std::string target = m_scratch.string() + "/folder";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    atomic_file file;
    std::error_code ec;
    ASSERT_TRUE(file.open(target, 0644, ec));
    EXPECT_FALSE(file.commit(ec));
    EXPECT_TRUE(ec);
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(atomic_file_test, creates_missing_folders_and_refuses_bad_names)
{
    std::error_code ec;
    {
        atomic_file file;
        // The last argument is the mode for the folders created on the way, checked on "a/b"
        // below. Nothing is written before the commit, so an empty file is installed.
        ASSERT_TRUE(file.open(m_scratch.string() + "/a/b/c.txt", 0644, ec, 0750)) << ec.message();
        ASSERT_TRUE(file.commit(ec));
        EXPECT_EQ("", read_file(m_scratch.string() + "/a/b/c.txt"));
        struct stat st;
        ASSERT_EQ(0, ::stat((m_scratch.string() + "/a/b").c_str(), &st));
        EXPECT_EQ(0750u, st.st_mode & 07777);
    }
    // None of these paths ends in a usable file name: the last part is empty, "." or "..".
    for (const char* bad : {"", "/", "x/", "x/..", "x/."}) {
        SCOPED_TRACE(bad);
        atomic_file file;
        EXPECT_FALSE(file.open(m_scratch.string() + "/" + bad, 0644, ec));
        EXPECT_EQ(std::errc::invalid_argument, ec);
    }
    std::error_code open_ec;
    const directory dir = directory::open(m_scratch.string(), open_ec);
    atomic_file file;
    // With an open directory the target must be a name inside it, so a path that climbs out is
    // refused.
    EXPECT_FALSE(file.open(dir, "../escape", 0644, ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
}

}  // namespace
