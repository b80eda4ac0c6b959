#include "vyro/osx/launch_checks.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "delegate_fixture.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

// The clean-up before a fresh installation ends the product's programs by
// name. The names here are this run's own (delegate_fixture): a test never
// ends a real program of the product's.
class process_cleanup : public delegate_fixture {
protected:
    // A copy of sleep(1) under `name`.
    fs::path program(const std::string& name)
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

    // The program started as uid/gid 65534; -1 when it could not be.
    pid_t start_as_other_user(const fs::path& path)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) == 0 && ::setgid(vyro::testing::other_gid) == 0 &&
                ::setuid(vyro::testing::other_uid) == 0)
                ::execl(path.c_str(), path.filename().c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    static int reap(pid_t pid)
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
};

// As root the clean-up ends every user's copies of the product's programs
// (the product runs in the user's session while an administrator
// installs); it never ends a program of another name.
TEST_F(process_cleanup, a_fresh_install_ends_every_users_product_programs_and_nothing_else)
{
    const fs::path agent = program(product_programs()[1]);
    const fs::path other = program(product_programs()[1] + "_helper");  // not one of the names
    vyro::kit::child_process own(agent.string());
    own.add_argument("60");
    const auto own_pid = own.spawn();
    vyro::kit::child_process unrelated(other.string());
    unrelated.add_argument("60");
    const auto unrelated_pid = unrelated.spawn();
    ASSERT_TRUE(vyro::testing::eventually([&] { return runs(static_cast<int>(own_pid), agent); }));

    pid_t foreign = -1;
    if (vyro::testing::other_user_unavailable().empty()) {
        foreign = start_as_other_user(agent);
        ASSERT_GE(foreign, 0);
        ASSERT_TRUE(vyro::testing::eventually([&] { return runs(foreign, agent); }));
    }

    launch();
    ASSERT_TRUE(wait_screen("welcome"));
    EXPECT_EQ(128 + SIGKILL, vyro::kit::child_process::wait_for_exit(own_pid));
    EXPECT_EQ(0, ::kill(static_cast<int>(unrelated_pid), 0));
    ::kill(static_cast<int>(unrelated_pid), SIGKILL);
    vyro::kit::child_process::wait_for_exit(unrelated_pid);
    if (foreign > 0) {
        const int status = reap(foreign);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "another user's copy was not ended";
    }
}

// A user's installer ends only that user's own copies.
TEST_F(process_cleanup, a_users_clean_up_ends_only_that_users_copies)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path agent = program(product_programs()[2]);
    vyro::kit::child_process mine(agent.string());
    mine.add_argument("60");
    const auto root_pid = mine.spawn();
    const pid_t users = start_as_other_user(agent);
    ASSERT_GE(users, 0);
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return runs(static_cast<int>(root_pid), agent) && runs(users, agent); }));

    // The clean-up as the other user, in a child that runs nothing else.
    const std::vector<std::string> names = product_programs();
    EXPECT_TRUE(vyro::testing::run_as_other_user([&] {
        int killed = 0;
        clean_up_before_install(names, [&](int pid) { killed += pid == users ? 1 : 100; });
        return killed == 1;
    }));
    const int status = reap(users);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(0, ::kill(static_cast<int>(root_pid), 0)) << "root's copy was ended by a user";
    ::kill(static_cast<int>(root_pid), SIGKILL);
    vyro::kit::child_process::wait_for_exit(root_pid);
}

}  // namespace
}  // namespace vyro::osx::testing
