#include "vyro/osx/launch_checks.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "delegate_fixture.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

class process_cleanup : public delegate_fixture {
protected:
    // A copy of sleep(1) under the product's program name.
    fs::path product_program(const std::string& name)
    {
        const fs::path copy = m_root / "bin" / name;
        fs::create_directories(copy.parent_path());
        fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
        ::chmod((m_root / "bin").c_str(), 0755);
        return copy;
    }

    static bool runs(int pid, const fs::path& program)
    {
        char target[4096];
        const auto length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
        return length > 0 && std::string(target, static_cast<std::size_t>(length)) == program.string();
    }
};

TEST_F(process_cleanup, fresh_install_ends_the_users_own_product_programs_only)
{
    const fs::path agent = product_program("quarvo_agent");
    const fs::path other = product_program("quarvo_agent_helper");  // a name that is not the product's
    vyro::kit::child_process own(agent.string());
    own.add_argument("60");
    const auto own_pid = own.spawn();
    vyro::kit::child_process unrelated(other.string());
    unrelated.add_argument("60");
    const auto unrelated_pid = unrelated.spawn();
    ASSERT_TRUE(vyro::testing::eventually([&] { return runs(static_cast<int>(own_pid), agent); }));

    // Another user's copy, when the test can play one.
    pid_t foreign = -1;
    if (vyro::testing::other_user_unavailable().empty()) {
        foreign = ::fork();
        ASSERT_GE(foreign, 0);
        if (foreign == 0) {
            if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
                ::execl(agent.c_str(), "quarvo_agent", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(vyro::testing::eventually([&] { return runs(foreign, agent); }));
    }

    launch();
    ASSERT_TRUE(wait_screen("welcome"));
    EXPECT_EQ(128 + SIGKILL, vyro::kit::child_process::wait_for_exit(own_pid));
    EXPECT_EQ(0, ::kill(static_cast<int>(unrelated_pid), 0));
    ::kill(static_cast<int>(unrelated_pid), SIGKILL);
    vyro::kit::child_process::wait_for_exit(unrelated_pid);
    if (foreign > 0) {
        EXPECT_EQ(0, ::kill(foreign, 0)) << "another user's program was ended";
        ::kill(foreign, SIGKILL);
        int status = 0;
        ::waitpid(foreign, &status, 0);
    }
}

}  // namespace
}  // namespace vyro::osx::testing
