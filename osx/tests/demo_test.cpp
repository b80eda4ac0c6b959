// The README's first command's demo step, run as CI runs the tests: the
// demo script against this build's programs, once as root and once as
// another user (uid 65534), silently; each must say that the build's
// installer ran and end with status 0.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::osx::testing {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::testing::read_file;

// Generous: the machine may be loaded at twice its core count.
constexpr auto demo_deadline = 240s;

const char* const demo_programs[] = {"tools/publisher/vyro_publisher", "tools/update_service/vyro_update_service",
                                     "osx/quarvo_installer"};

// The build folder the demo runs from: this build's, or a copy of its three
// programs in `scratch` when uid 65534 cannot reach them there.
fs::path reachable_build(const fs::path& scratch)
{
    const fs::path build = VYRO_BINARY_DIR;
    auto as = vyro::testing::as_other_user();
    for (const char* program : demo_programs)
        as.executable(build / program);
    const bool reachable = static_cast<bool>(as.readable(VYRO_DEMO_SCRIPT).run());
    if (reachable)
        return build;
    const fs::path copy = scratch / "build";
    for (const char* program : demo_programs) {
        fs::create_directories((copy / program).parent_path());
        fs::copy_file(build / program, copy / program);
        ::chmod((copy / program).c_str(), 0755);
    }
    for (fs::path p = copy / "tools/publisher"; p != scratch; p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod((copy / "tools/update_service").c_str(), 0755);
    ::chmod((copy / "osx").c_str(), 0755);
    return copy;
}

TEST(demo, installs_as_root_and_as_another_user)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vyro::testing::scoped_environment pkexec("PKEXEC_UID");
    vyro::testing::scoped_environment sudo("SUDO_UID");
    vyro::testing::scoped_environment fs_root("VYRO_FS_ROOT");
    pkexec.unset();
    sudo.unset();
    fs_root.unset();
    const vyro::testing::scratch_folder scratch("vyro-demo");
    const fs::path build = reachable_build(scratch.path());
    struct runner_case {
        const char* name;
        std::vector<std::string> prefix;
        uid_t uid;
    };
    const runner_case runners[] = {
        {"root", {}, 0},
        {"uid 65534", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 65534},
    };
    for (const auto& r : runners) {
        SCOPED_TRACE(r.name);
        // The demo's scratch root goes below a folder of the runner's own.
        const fs::path tmp = scratch / (std::string("tmp-") + std::to_string(r.uid));
        fs::create_directories(tmp);
        ASSERT_EQ(0, ::chown(tmp.c_str(), r.uid, r.uid));
        vyro::testing::scoped_environment tmpdir("TMPDIR", tmp.string());
        std::vector<std::string> argv = r.prefix;
        for (const std::string& argument : {std::string("/bin/bash"), std::string(VYRO_DEMO_SCRIPT), build.string(),
                                            std::string("--"), std::string("--silent")})
            argv.push_back(argument);
        vyro::testing::child_streams streams;
        streams.stdout_file = (scratch / (std::string("out-") + std::to_string(r.uid))).string();
        streams.stderr_file = (scratch / (std::string("err-") + std::to_string(r.uid))).string();
        vyro::testing::child demo(argv, streams);
        const int status = demo.wait(demo_deadline);
        const std::string output = read_file(streams.stdout_file);
        const std::string log = read_file(streams.stderr_file);
        EXPECT_EQ(0, status) << output << log;
        EXPECT_NE(std::string::npos, output.find("the build's installer ran with:\n  --demo\n"
                                                 "  installed by quarvo_installer\n"))
            << output << log;
        EXPECT_NE(std::string::npos, log.find("Installation completed.")) << log;
        // The demo removes its scratch root.
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

}  // namespace
}  // namespace vyro::osx::testing
