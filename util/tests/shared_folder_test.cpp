// Writers of the core utilities, run as root in a folder every local user can
// write, against what a second user (uid 65534) plants there first.
#include "vyro/util/binary_stream.hpp"
#include "vyro/util/file.hpp"
#include "vyro/util/path_utils.hpp"
#include "vyro/util/platform_portable.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"
#include "file_steps.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace fs = boost::filesystem;
namespace file = vyro::util::file;
namespace platform = vyro::util::platform;
namespace testing_kit = vyro::testing;

namespace {

// This is a macro because GTEST_SKIP returns from the function it is expanded in, which has to be
// the test body itself. An empty reason means that the second user is available.
#define SKIP_UNLESS_OTHER_USER()                                                                                       \
    do {                                                                                                               \
        if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())                               \
            GTEST_SKIP() << why;                                                                                       \
    } while (false)

// The defaults describe a name with nothing at it. A uid of 0 is also the default, so it tells
// something about a file only together with `exists`, `regular` or a non-zero mode.
struct stat_t {
    bool exists = false;
    bool regular = false;
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks at the name itself and not at what it points to, so a link left in place shows up as not
// regular. When the call fails, the defaults are returned.
stat_t lstat_of(const fs::path& path)
{
    struct stat st;
    stat_t out;
    if (::lstat(path.c_str(), &st) != 0)
        return out;
    out.exists = true;
    out.regular = S_ISREG(st.st_mode);
    // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    return out;
}

class shared_folder : public ::testing::Test {
protected:
    // Sets up two places: the shared folder where things get planted, and an outside folder with
    // one file that the writers must leave alone. The chmod fixes the mode at 0600 whatever the
    // umask is, because expect_outside_untouched() compares it exactly.
    void SetUp() override
    {
        m_shared = m_scratch.shared("shared");
        m_outside = m_scratch.path() / "outside";
        fs::create_directories(m_outside);
        vyro::testing::write_file(m_outside / "root_file", "precious");
        ::chmod((m_outside / "root_file").c_str(), 0600);
    }

    // The contents, mode and owner reveal a write or chmod that went through a link to root_file.
    // The count of one entry reveals a file created through a link to a name that did not exist,
    // such as new_file.
    void expect_outside_untouched()
    {
        EXPECT_EQ("precious", vyro::testing::read_file(m_outside / "root_file"));
        const stat_t st = lstat_of(m_outside / "root_file");
        EXPECT_EQ(0600u, st.mode);
        EXPECT_EQ(0u, st.uid);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_outside), fs::directory_iterator()), 1);
    }

    vyro::testing::scratch_folder m_scratch;
    fs::path m_shared;
    fs::path m_outside;
};

// Adds the other user's steps that plant something at `target`.
using plant_t = std::function<void(testing_kit::as_user& as, const fs::path& target, const fs::path& outside)>;

struct plant_case {
    const char* name;
    plant_t plant;
};

// Each plant would trip a plain open in its own way: the first link leads to overwriting
// root_file, the second to creating new_file outside, the world-writable file would keep its
// foreign owner and mode, and opening a pipe for writing blocks while nobody reads it.
const plant_case plants[] = {
    {"a link to root's file", [](testing_kit::as_user& as, const fs::path& target,
                                 const fs::path& outside) { as.symlink(outside / "root_file", target); }},
    {"a link to a missing file", [](testing_kit::as_user& as, const fs::path& target,
                                    const fs::path& outside) { as.symlink(outside / "new_file", target); }},
    {"their own world-writable file",
     [](testing_kit::as_user& as, const fs::path& target, const fs::path&) { as.write(target, "", 0666); }},
    {"a pipe", [](testing_kit::as_user& as, const fs::path& target, const fs::path&) { as.mkfifo(target, 0644); }},
};

// Every writer of whole files replaces what is at the name and leaves a
// file that is root's and not writable by others.
TEST_F(shared_folder, writers_replace_a_planted_name_and_leave_roots_own_file)
{
    SKIP_UNLESS_OTHER_USER();
    // Brings writers with different signatures to one shape, a path in and success out, so that a
    // single loop can run them.
    struct writer_case {
        const char* name;
        std::function<bool(const fs::path&)> write;
    };
    const writer_case writers[] = {
        {"bin_write", [](const fs::path& p) { return platform::bin_write(p, "mine"); }},
        {"bin_write from a stream",
         [](const fs::path& p) {
             std::istringstream source("mine");
             return platform::bin_write(p, source);
         }},
        {"binary_output_stream",
         [](const fs::path& p) {
             // This wrapper reports true without looking at the stream, so for this row the checks
             // on the finished file decide whether the write worked.
             vyro::util::binary_output_stream out(p);
             out.open();
             out.write("mine");
             out.close();
             return true;
         }},
        {"file::write", [](const fs::path& p) { return file::write(p, "mine", false, nullptr); }},
        {"file::write with backup", [](const fs::path& p) { return file::write(p, "mine", true, nullptr); }},
    };
    // Crosses five writers with four plants, which gives 20 combinations, all on the same file
    // name.
    for (const auto& w : writers) {
        for (const auto& p : plants) {
            SCOPED_TRACE(std::string(w.name) + " over " + p.name);
            const fs::path target = m_shared / "state.json";
            auto as = testing_kit::as_other_user();
            p.plant(as, target, m_outside);
            // Without the plant in place the checks below would prove nothing, so a failure here
            // ends the test.
            ASSERT_TRUE(as.run());
            EXPECT_TRUE(w.write(target));
            const stat_t st = lstat_of(target);
            EXPECT_TRUE(st.regular);
            EXPECT_EQ(0u, st.uid);
            EXPECT_EQ(0u, st.gid);
            // 022 holds the write bits of group and others: 0644 & 022 is 0, while 0666 & 022 is
            // 022. The mode is printed in octal to match.
            EXPECT_EQ(0u, st.mode & 022) << std::oct << st.mode;
            EXPECT_EQ("mine", vyro::testing::read_file(target));
            expect_outside_untouched();
            // Both names are cleared so that the next plant finds the target free. Removing a
            // missing name is no error, which covers the writers that leave no backup.
            fs::remove(target);
            fs::remove(m_shared / "state.backup");
        }
    }
}

// A file::write with a backup never copies what a planted link names into
// the backup, and never writes through a link planted at the backup's name.
TEST_F(shared_folder, file_write_backup_neither_reads_nor_writes_through_links)
{
    SKIP_UNLESS_OTHER_USER();
    const fs::path target = m_shared / "settings.json";
    const fs::path backup = m_shared / "settings.backup";
    // Puts a genuine file in place first, so that there are earlier contents, "{1}", for the next
    // write to back up.
    ASSERT_TRUE(file::write(target, "{1}", false, nullptr));
    ASSERT_TRUE(testing_kit::as_other_user().symlink(m_outside / "root_file", backup).run());
    EXPECT_TRUE(file::write(target, "{2}", true, nullptr));
    // The backup holds what the target had before the write, in a regular file that has taken the
    // place of the planted link.
    EXPECT_EQ("{1}", vyro::testing::read_file(backup));
    EXPECT_TRUE(lstat_of(backup).regular);
    expect_outside_untouched();

    // Now the target itself is the link. The backup still holds "{1}" from the step before, so any
    // change to it would have come from the file behind the link.
    fs::remove(target);
    ASSERT_TRUE(testing_kit::as_other_user().symlink(m_outside / "root_file", target).run());
    EXPECT_TRUE(file::write(target, "{3}", true, nullptr));
    EXPECT_EQ("{1}", vyro::testing::read_file(backup)) << "the link's file is never taken as a backup";
    expect_outside_untouched();
}

TEST_F(shared_folder, file_write_creates_missing_folders_but_never_through_a_link)
{
    SKIP_UNLESS_OTHER_USER();
    // The link leads to a folder that exists, so simply following the path would succeed and land
    // in m_outside.
    ASSERT_TRUE(testing_kit::as_other_user().symlink(m_outside, m_shared / "link").run());
    struct folder_case {
        fs::path target;
        bool written;
    };
    // The first two rows need one and three new folders. The refused rows differ as well: the
    // first would only put a file behind the link, the second would have to create a folder there
    // first.
    const folder_case cases[] = {
        {m_shared / "one/settings.json", true},
        {m_shared / "two/three/four/settings.json", true},
        {m_shared / "link/settings.json", false},
        {m_shared / "link/deeper/settings.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        // The capture lives for one turn of the loop, so a message logged for an earlier case can
        // not satisfy this one.
        vyro::testing::log_capture log(vyro::kit::log_development, "util");
        EXPECT_EQ(c.written, file::write(c.target, "{x}", true, nullptr));
        if (c.written) {
            EXPECT_EQ("{x}", vyro::testing::read_file(c.target));
            // Checks the innermost folder, for the second row the one named "four".
            EXPECT_EQ(0u, lstat_of(c.target.parent_path()).mode & 022);
        } else {
            EXPECT_TRUE(log.contains("Failed to util::file::write '" + c.target.string() + "'"));
        }
        expect_outside_untouched();
    }
}

// The second writer runs to its end while the first is between writing its
// temporary file and renaming it.
int s_nested_writes = 0;
bool s_nested_result = false;
std::string s_nested_seen;
// The hook is a plain function without captures, so the test passes it the path, and gets its
// results back, through variables at namespace scope.
fs::path s_nested_target;

// Runs a whole second write from inside the first. The counter goes up only on "temp_written": the
// outer write finds 0 and goes on, the nested write then reports the same step, finds 1 and
// returns. Since the counter is raised before the nested call, the recursion ends there.
void write_again_once(const char* step)
{
    if (std::string(step) != "temp_written" || s_nested_writes++ != 0)
        return;
    s_nested_result = file::write(s_nested_target, "{second}", false, nullptr);
    // The file is read at once, because the outer write will replace these bytes when it carries
    // on.
    s_nested_seen = vyro::testing::read_file(s_nested_target);
}

TEST_F(shared_folder, two_writers_of_one_file_each_put_their_own_bytes_in_place)
{
    s_nested_target = m_shared / "settings.json";
    // Back to zero so that the hook acts again when the test is repeated in the same process.
    s_nested_writes = 0;
    vyro::testing::write_file(s_nested_target, "{old}");
    file::detail::set_step_hook(&write_again_once);
    // The nested write finishes while this call is halfway, so "{second}" is in place first and
    // "{first}" then replaces it. If both used one temporary file, the bytes or the renames would
    // get mixed up.
    const bool first = file::write(s_nested_target, "{first}", false, nullptr);
    // The hook is global to the process and has to be taken out before other tests write files.
    file::detail::set_step_hook(nullptr);
    EXPECT_TRUE(s_nested_result);
    EXPECT_EQ("{second}", s_nested_seen);
    EXPECT_TRUE(first);
    EXPECT_EQ("{first}", vyro::testing::read_file(s_nested_target));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_shared), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

TEST_F(shared_folder, recursive_copy_neither_follows_nor_chmods_planted_links)
{
    SKIP_UNLESS_OTHER_USER();
    const fs::path source = m_scratch.path() / "source";
    vyro::testing::write_file(source / "file", "new");
    vyro::testing::write_file(source / "sub/inner", "inner");
    ::chmod((source / "file").c_str(), 0755);
    ::chmod((source / "sub").c_str(), 0777);
    // The destination belongs to the other user and already has links at two names that the source
    // also has, one for a file and one for a folder.
    const fs::path destination = m_shared / "copy";
    ASSERT_TRUE(testing_kit::as_other_user()
                    .mkdir(destination, 0777)
                    .symlink(m_outside / "root_file", destination / "file")
                    .symlink(m_outside, destination / "sub")
                    .run());
    boost::system::error_code error;
    vyro::util::path_utils::recursive_copy(source, destination, error);
    EXPECT_TRUE(error) << "the planted names are reported";
    expect_outside_untouched();
    // The folder behind the link keeps the mode it was created with: 0777 less a umask of 022 is
    // 0755.
    EXPECT_EQ(0755u, lstat_of(m_outside).mode);
    EXPECT_FALSE(fs::exists(m_outside / "inner"));

    // A fresh destination gets the tree, root's and without others' write bits.
    const fs::path fresh = m_shared / "fresh";
    // Cleared so that the check below speaks of the second copy alone.
    error.clear();
    vyro::util::path_utils::recursive_copy(source, fresh, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ("inner", vyro::testing::read_file(fresh / "sub/inner"));
    // The source folder has 0777 and loses 022, which leaves 0755. The file below had 0755 from
    // the start and has nothing to lose.
    EXPECT_EQ(0755u, lstat_of(fresh / "sub").mode);
    EXPECT_EQ(0755u, lstat_of(fresh / "file").mode);
}

}  // namespace
