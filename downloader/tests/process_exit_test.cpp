// What the process-wide downloader leaves behind when its process ends.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "vyro/kit/child_process.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

// Waits for the child with a deadline; -1 when it did not end in time (it
// is then killed).
int wait_for_exit_within(vyro::kit::process_id pid, int timeout_ms)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0)
        return -1;
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    ::close(pidfd);
    if (ready != 1) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        vyro::kit::child_process::wait_for_exit(pid);
        return -1;
    }
    return vyro::kit::child_process::wait_for_exit(pid);
}

TEST(downloader_process_exit, leaves_no_temporary_file_of_a_queued_or_running_job)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("downloader_exit_%%%%-%%%%");
    fs::create_directories(folder);
    vyro::kit::child_process probe(VYRO_DOWNLOADER_EXIT_PROBE);
    probe.add_argument(folder.string());
    const int status = wait_for_exit_within(probe.spawn(), 60000);

    std::vector<std::string> left;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        left.push_back(it->path().filename().string());
    fs::remove_all(folder);
    // 0: four jobs were stalled in transfers and two waited behind them, each
    // with its temporary file, when the probe returned from main.
    ASSERT_EQ(0, status);
    EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, the first " << left.front();
}

TEST(downloader_process_exit, the_probe_answers_help_and_starts_nothing)
{
    vyro::testing::scratch_folder dir;
    EXPECT_EQ(0, vyro::testing::run_program({VYRO_DOWNLOADER_EXIT_PROBE, "--help"}, dir / "out"));
    EXPECT_EQ(0u, vyro::testing::read_file(dir / "out").rfind("usage: downloader_exit_probe FOLDER\n", 0));
    // "--help" was not taken for the folder of its transfers.
    EXPECT_FALSE(fs::exists("--help"));
}

}  // namespace
