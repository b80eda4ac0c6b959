/*
 * Checks reading and writing of whole files that have a ".temp" and a ".backup" sibling. Reads may
 * fall back to a backup the validator accepts, and writes must leave either the previous or the
 * new content in place, whatever goes wrong. Tests that need a resource limit, a mount or a killed
 * writer run the write in a child process and judge the outcome by its exit code or by the files
 * left behind. The low-disk-space warning is process-wide state, so it is cleared before a write
 * whose effect on it is checked.
 */
#include "vyro/util/file.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "file_steps.hpp"
#include "vyro/util/configuration_services.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

namespace file = vyro::util::file;
namespace fs = boost::filesystem;
using vyro::testing::scratch_folder;

namespace {

// Looks at one level of the folder and returns bare names in a set, so the order of the directory
// listing does not matter and a stray temporary file makes the comparison fail.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

const file::validator_t json_object = [](std::string content) {
    return content.size() >= 2 && content.find('{') == 0 && content.rfind('}') == content.size() - 1;
};

// The last extension is replaced, so "a.b.json" gives "a.b.backup", and a name without one gets it
// appended, as "config" gives "config.temp".
TEST(file_siblings, replace_the_extension)
{
    EXPECT_EQ(fs::path("/a/settings.temp"), file::sibling("/a/settings.json", file::s_temp_extension));
    EXPECT_EQ(fs::path("/a/settings.backup"), file::sibling("/a/settings.json", file::s_backup_extension));
    EXPECT_EQ(fs::path("config.temp"), file::sibling("config", ".temp"));
    EXPECT_EQ(fs::path("a.b.backup"), file::sibling("a.b.json", ".backup"));
}

TEST(file_read, falls_back_to_an_accepted_backup_only)
{
    scratch_folder dir;
    const fs::path live = dir / "settings.json";
    const fs::path backup = dir / "settings.backup";
    // Counts the notifications, which must come when the backup's content is what the caller
    // receives and not for a mere attempt.
    int notified = 0;
    const file::on_backup_t on_backup = [&notified] { ++notified; };

    // Missing file, no validator: the empty text, backup not consulted.
    vyro::testing::write_file(backup, "{\"b\":1}");
    EXPECT_EQ("", file::read(live, true, nullptr, on_backup));
    EXPECT_EQ(0, notified);

    vyro::testing::write_file(live, "{\"a\":1}");
    EXPECT_EQ("{\"a\":1}", file::read(live, true, json_object, on_backup));
    EXPECT_EQ(0, notified);

    vyro::testing::write_file(live, "{\"a\":1");
    // With the fallback switched off, a rejected live file gives the empty text although an
    // acceptable backup exists.
    EXPECT_EQ("", file::read(live, false, json_object, on_backup));
    EXPECT_EQ("{\"b\":1}", file::read(live, true, json_object, on_backup));
    EXPECT_EQ(1, notified);
    // The live file is not repaired by reading.
    EXPECT_EQ("{\"a\":1", vyro::testing::read_file(live));

    vyro::testing::write_file(backup, "garbage");
    // Both files are rejected now. The result is the empty text and the count stays at 1, since no
    // backup was delivered.
    EXPECT_EQ("", file::read(live, true, json_object, on_backup));
    EXPECT_EQ(1, notified);
}

// The backup holds the content from just before the last write that asked for one. Writing {1},
// {2}, {3} with backup leaves {2} there; writing {4} without one leaves it at {2}, so {3} is kept
// nowhere.
TEST(file_write, keeps_the_previous_content_as_backup_when_asked)
{
    scratch_folder dir;
    const fs::path target = dir / "a.json";
    const fs::path backup = dir / "a.backup";

    EXPECT_TRUE(file::write(target, "{1}", true, json_object));
    EXPECT_EQ("{1}", vyro::testing::read_file(target));
    // The first write had no earlier content to keep, so no backup file may appear.
    EXPECT_FALSE(fs::exists(backup));

    EXPECT_TRUE(file::write(target, "{2}", true, json_object));
    EXPECT_EQ("{2}", vyro::testing::read_file(target));
    EXPECT_EQ("{1}", vyro::testing::read_file(backup));

    EXPECT_TRUE(file::write(target, "{3}", true, nullptr));
    EXPECT_EQ("{3}", vyro::testing::read_file(target));
    EXPECT_EQ("{2}", vyro::testing::read_file(backup));

    EXPECT_TRUE(file::write(target, "{4}", false, nullptr));
    EXPECT_EQ("{4}", vyro::testing::read_file(target));
    EXPECT_EQ("{2}", vyro::testing::read_file(backup));

    // Only the target and its backup: no a.json.temp, no a.temp left.
    EXPECT_EQ((std::set<std::string>{"a.json", "a.backup"}), names_in(dir.path()));
}

TEST(file_write, a_rejected_content_touches_nothing)
{
    scratch_folder dir;
    const fs::path target = dir / "a.json";
    vyro::testing::write_file(target, "{old}");
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    // Cleared first so that a warning raised earlier in this process cannot be mistaken for one
    // from this write.
    vyro::util::configuration_services::low_disk_space_warning(false);
    EXPECT_FALSE(file::write(target, "not json", true, json_object));
    EXPECT_FALSE(vyro::util::configuration_services::low_disk_space_warning_raised());
    EXPECT_EQ("{old}", vyro::testing::read_file(target));
    EXPECT_EQ(std::set<std::string>{"a.json"}, names_in(dir.path()));
    EXPECT_TRUE(
        log.has(1, "Failed to util::file::write, content validation failed for file: '" + target.string() + "'.\n"));
    EXPECT_EQ(1u, log.size());
}

TEST(file_write, a_write_beyond_the_space_left_keeps_the_previous_file)
{
    scratch_folder dir;
    const fs::path target = dir / "settings.json";
    vyro::testing::write_file(target, "{previous}");
    vyro::testing::write_file(dir / "settings.backup", "{older}");
    // The limit and the signal setting apply to the whole process, so they are changed in a child
    // and the test runner keeps its own. The exit code tells which check failed.
    const int rc = vyro::testing::run_in_child([&] {
        // Exceeding the file size limit would kill the process by default. With the signal
        // ignored, the write call fails with an error that the code under test has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // One file may grow to 4096 bytes, while the content below has 100002, so the write breaks
        // off partway.
        struct rlimit rl = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 97;
        vyro::util::configuration_services::low_disk_space_warning(false);
        if (file::write(target, "{" + std::string(100000, 'x') + "}", true, json_object))
            return 1;
        // Plenty of space is left: the failure is not reported as low space.
        return vyro::util::configuration_services::low_disk_space_warning_raised() ? 2 : 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("{previous}", vyro::testing::read_file(target));
    EXPECT_EQ("{older}", vyro::testing::read_file(dir / "settings.backup"));
    EXPECT_EQ((std::set<std::string>{"settings.json", "settings.backup"}), names_in(dir.path()));
}

TEST(file_write, a_full_volume_raises_the_low_disk_space_warning)
{
    scratch_folder dir;
    const fs::path mount_point = dir / "volume";
    fs::create_directories(mount_point);
    // A 512 KiB volume, mounted only in the child's own mount namespace.
    const int rc = vyro::testing::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0)
            return 90;
        // Marks the mounts private before the new one is added; otherwise the small volume could
        // propagate back into the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 90;
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0)
            return 90;
        const fs::path target = mount_point / "settings.json";
        // This small write must succeed, so that the failing one has a previous file to preserve.
        if (!file::write(target, "{previous}", true, json_object))
            return 10;
        vyro::util::configuration_services::low_disk_space_warning(false);
        // Slightly over 2 MiB cannot fit into 512 KiB. The remaining checks run in the child as
        // well, because the volume is visible in its namespace alone.
        if (file::write(target, "{" + std::string(2 * 1024 * 1024, 'x') + "}", true, json_object))
            return 11;
        if (!vyro::util::configuration_services::low_disk_space_warning_raised())
            return 12;
        if (vyro::testing::read_file(target) != "{previous}")
            return 13;
        if (fs::exists(mount_point / "settings.temp"))
            return 14;
        return 0;
    });
    // 90 stands for a missing right to set up the volume, which says nothing about file::write, so
    // the test is skipped and not failed.
    if (rc == 90)
        GTEST_SKIP() << "cannot mount a small volume here";
    EXPECT_EQ(0, rc);
}

TEST(file_write, a_failed_rename_reports_failure_and_keeps_the_target)
{
    scratch_folder dir;
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directories(dir / "state.json/inside");
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    // No backup and no validator are asked for, which keeps those steps out of the failure. The
    // temporary file must be gone afterwards.
    EXPECT_FALSE(file::write(dir / "state.json", "{x}", false, nullptr));
    EXPECT_TRUE(fs::is_directory(dir / "state.json/inside"));
    EXPECT_FALSE(fs::exists(dir / "state.temp"));
    EXPECT_TRUE(log.contains("Failed to util::file::write '" + (dir / "state.json").string() + "'. Error: "));
}

// The step at which the child stops itself, and how.
int s_stop_at = -1;
// Raised in the child alone, so each new child counts its steps from 0. These are globals because
// the hook is a plain function and cannot carry state of its own.
int s_step_count = 0;
// SIGKILL cannot be caught, so no destructor or cleanup runs, much as in a sudden crash. The count
// is compared before it is raised: a stop value of 0 ends the writer at its first step, and -1
// matches none.
void stop_at_step(const char*)
{
    if (s_step_count++ == s_stop_at)
        ::kill(::getpid(), SIGKILL);
}

TEST(file_write, a_writer_killed_after_any_step_never_leaves_the_target_missing)
{
    scratch_folder dir;
    const fs::path target = dir / "settings.json";
    bool finished = false;
    // Each round lets the writer get one step further, until it has no step left to be stopped at
    // and exits with 0. The bound of 10 ends the loop if that never happens.
    for (int stop = 0; !finished && stop < 10; ++stop) {
        SCOPED_TRACE(stop);
        vyro::testing::write_file(target, "{old}");
        vyro::testing::write_file(dir / "settings.backup", "{older}");
        const int rc = vyro::testing::run_in_child([&] {
            s_stop_at = stop;
            vyro::util::file::detail::set_step_hook(&stop_at_step);
            return file::write(target, "{new}", true, json_object) ? 0 : 1;
        });
        finished = rc == 0;
        if (!finished) {
            // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 =
            // 137. Another code would mean that the write itself failed.
            EXPECT_EQ(128 + SIGKILL, rc);
        }
        const std::string now = vyro::testing::read_file(target);
        EXPECT_TRUE(now == "{old}" || now == "{new}") << now;
        const std::string backup = vyro::testing::read_file(dir / "settings.backup");
        // The backup is either still the older one or already the content being replaced; a
        // missing or half-written backup fails here.
        EXPECT_TRUE(backup == "{older}" || backup == "{old}") << backup;
        // What a reader with the backup fallback gets is always a whole file.
        const std::string read = file::read(target, true, json_object, nullptr);
        EXPECT_TRUE(read == "{old}" || read == "{new}") << read;
    }
    EXPECT_TRUE(finished) << "the writer never ran to its end";
    EXPECT_EQ("{new}", vyro::testing::read_file(target));
    EXPECT_EQ("{old}", vyro::testing::read_file(dir / "settings.backup"));
}

TEST(file_write, a_writer_killed_at_random_moments_never_leaves_the_target_missing)
{
    scratch_folder dir;
    const fs::path target = dir / "settings.json";
    // The two contents differ in length, 200002 and 150002 characters, so the size printed on
    // failure hints at what was found.
    const std::string first = "{" + std::string(200000, 'a') + "}";
    const std::string second = "{" + std::string(150000, 'b') + "}";
    vyro::testing::write_file(target, first);
    // The delay before the kill moves by 1777 microseconds per round and wraps at 9000, so it
    // stays between 2000 and 10999. Round 6 waits 2000 + 10662 % 9000 = 3662 microseconds.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The loop has no end, so the child cannot return into the test runner; the parent's
            // signal stops it. Alternating contents make every write a real change.
            for (int i = 0;; ++i)
                file::write(target, i % 2 ? first : second, true, json_object);
        }
        ::usleep(static_cast<useconds_t>(2000 + (round * 1777) % 9000));
        ::kill(pid, SIGKILL);
        // Waiting for the child reaps it and makes sure it is gone before the target is read.
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string now = vyro::testing::read_file(target);
        EXPECT_TRUE(now == first || now == second) << "size " << now.size();
    }
}

}  // namespace
