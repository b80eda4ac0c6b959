// The program quarvo_installer run the way a script runs it: every silent
// run ends within a bounded time, with status 0 and "Installation
// completed." as its last line, or with status 1 and a last line that names
// the error code and the reason; the terminal mode ends when its input does;
// two copies started together run the build's installer once.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "installer_program_fixture.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::osx::testing {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::testing::read_file;
using vyro::testing::write_file;

// An address where nothing listens.
std::string refused_url()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

class silent_mode : public installer_program_fixture {
protected:
    void SetUp() override
    {
        installer_program_fixture::SetUp();
        fs::create_directories(storage());
        for (fs::path p = storage(); p != m_root.parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ::chmod(storage().parent_path().c_str(), 01777);
        channel(m_service.url());
    }

    fs::path storage() const { return m_root / "Users/Shared/QUARVO"; }
    fs::path record() const { return m_root / "installer-runs"; }

    void channel(const std::string& host) { plant_channel(storage(), host); }

    // Build 7 with one required depot whose installer program appends a
    // line to `record()` and exits with `exit_code`; `extra` bytes of data
    // beside it.
    void publish(int exit_code, std::size_t extra = 0, int build_id = 7)
    {
        const fs::path input = m_root / "build-input";
        fs::remove_all(input);
        write_file(input / "app/manifest.json",
                   R"({"installer": {"installer": {"executable": "{depot}/install", "arguments": ["--quiet"]}}})");
        write_file(input / "app/install",
                   "#!/bin/sh\necho \"$@\" >> '" + record().string() + "'\nexit " + std::to_string(exit_code) + "\n",
                   0755);
        if (extra > 0)
            write_file(input / "app/data.bin", vyro::testing::random_bytes(extra));
        publish_build(input, build_id);
    }

    int installer_runs() const
    {
        const std::string text = fs::exists(record()) ? read_file(record()) : std::string();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(silent_mode, a_successful_run_ends_with_status_0_and_says_so_last)
{
    publish(0);
    const auto outcome = run(silent(), "ok");
    EXPECT_EQ(0, outcome.status) << outcome.error_output;
    EXPECT_EQ("Installation completed.", message_of(outcome.last_line)) << outcome.error_output;
    EXPECT_EQ(1, installer_runs());
    // The log reaches standard error: the pipeline's and the engine's lines.
    EXPECT_NE(std::string::npos, outcome.error_output.find("pipeline: ")) << outcome.error_output;
    EXPECT_NE(std::string::npos, outcome.error_output.find("installer:   checking if depot app has an installer"))
        << outcome.error_output;
}

TEST_F(silent_mode, every_failure_ends_the_run_with_its_code_and_reason)
{
    struct failure_case {
        std::string name;
        std::function<std::vector<std::string>()> prepare;  // the argument vector to run
        std::string code;                                   // "" for any code
        std::string reason;                                 // a part of the reason
    };
    const std::vector<failure_case> cases = {
        {"wrong host",
         [&] {
             channel("http://no-such-host.invalid");
             return silent();
         },
         "", ""},
        {"refused connection",
         [&] {
             channel(refused_url());
             return silent();
         },
         "", ""},
        {"an installer program exiting 3",
         [&] {
             publish(3, 0, 8);
             return silent();
         },
         "904", "ended with status 3"},
        {"a full disk",
         [&] {
             publish(0, 4u << 20, 9);
             // The storage folder on a 256 KiB file system of its own, in a
             // mount namespace of the run's own.
             const std::string script = "mount -t tmpfs -o size=256k,mode=0755 tmpfs \"$1\" && "
                                        "cp \"$2\" \"$1/pipeline.json\" && exec \"$3\" --silent";
             write_file(m_root / "pipeline.json", read_file(storage() / "pipeline.json"));
             return std::vector<std::string>{"/usr/bin/unshare",
                                             "--mount",
                                             "--propagation",
                                             "private",
                                             "/bin/sh",
                                             "-c",
                                             script,
                                             "sh",
                                             storage().string(),
                                             (m_root / "pipeline.json").string(),
                                             QUARVO_INSTALLER_PATH};
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record());
        channel(m_service.url());
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = run(c.prepare(), "failure");
        EXPECT_LT(std::chrono::steady_clock::now() - started, run_deadline);
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        const std::string last = message_of(outcome.last_line);
        EXPECT_EQ(0u, last.find("Installation failed: error " + c.code)) << outcome.error_output;
        EXPECT_EQ(std::string::npos, last.find("error 0:")) << last;
        EXPECT_NE(std::string::npos, last.find(c.reason)) << last;
        EXPECT_EQ(std::string::npos, last.find("no reason given")) << last;
        EXPECT_EQ(c.code == "904" ? 1 : 0, installer_runs());
    }
}

// The elevation a user's silent run asks for is refused: the run ends, it
// never waits for a password on the terminal.
TEST_F(silent_mode, a_refused_elevation_ends_the_run)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    publish(0);
    // The user's own storage folder, and an elevation that records how it
    // was asked and refuses.
    for (const fs::path& path : {storage(), storage() / "pipeline.json"})
        ASSERT_EQ(0, ::chown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    const fs::path shared = m_root / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    write_file(m_root / "usr/bin/pkexec",
               "#!/bin/sh\necho \"$@\" > '" + (shared / "pkexec-args").string() + "'\nexit 126\n", 0755);
    const auto outcome =
        run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUARVO_INSTALLER_PATH, "--silent"},
            "refused");
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_EQ(0u, message_of(outcome.last_line).find("Installation failed: error 903: administrator rights for"))
        << outcome.error_output;
    EXPECT_EQ("--disable-internal-agent /proc/self/fd/0 --quiet\n", read_file(shared / "pkexec-args"));
    EXPECT_EQ(0, installer_runs());
}

TEST_F(silent_mode, two_copies_started_together_run_the_build_installer_once)
{
    publish(0, 1u << 20);
    // Depots come slowly: whichever copy goes on is still downloading when
    // the other one starts.
    vyro::tools::fault slow;
    slow.throttle = 256 * 1024;
    m_service.add_fault("*", slow);
    auto first = start(silent(), "first");
    auto second = start(silent(), "second");
    const auto one = finish(first, "first");
    const auto two = finish(second, "second");
    EXPECT_EQ(1, installer_runs()) << one.error_output << two.error_output;
    EXPECT_EQ(1, one.status + two.status) << one.error_output << two.error_output;
    const std::string refused = one.status == 1 ? message_of(one.last_line) : message_of(two.last_line);
    EXPECT_EQ(0u, refused.find("Installation failed: error 906: another installer is running on ")) << refused;
}

TEST_F(silent_mode, the_terminal_mode_ends_when_its_input_does)
{
    publish(0);
    const auto outcome = run({"/bin/sh", "-c", "exec \"$0\" < /dev/null", QUARVO_INSTALLER_PATH}, "terminal");
    EXPECT_EQ(1, outcome.status) << outcome.error_output;
    EXPECT_NE(std::string::npos, outcome.error_output.find("Input closed")) << outcome.error_output;
    EXPECT_EQ(0, installer_runs());
}

}  // namespace
}  // namespace vyro::osx::testing
