#include "vyro/osx/launch_checks.hpp"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "delegate_fixture.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"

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

    // The program started as uid/gid 65534, in a process of its own.
    static vyro::testing::child start_as_other_user(const fs::path& path)
    {
        return vyro::testing::child({path.string(), "60"}, vyro::testing::other_uid, vyro::testing::other_gid);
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

    vyro::testing::child foreign;
    if (vyro::testing::other_user_unavailable().empty()) {
        foreign = start_as_other_user(agent);
        ASSERT_GE(foreign.pid(), 0);
        ASSERT_TRUE(vyro::testing::eventually([&] { return runs(foreign.pid(), agent); }));
    }

    launch();
    ASSERT_TRUE(wait_screen("welcome"));
    EXPECT_EQ(128 + SIGKILL, vyro::kit::child_process::wait_for_exit(own_pid));
    EXPECT_EQ(0, ::kill(static_cast<int>(unrelated_pid), 0));
    ::kill(static_cast<int>(unrelated_pid), SIGKILL);
    vyro::kit::child_process::wait_for_exit(unrelated_pid);
    if (foreign.pid() > 0)
        EXPECT_EQ(128 + SIGKILL, foreign.wait_for_end()) << "another user's copy was not ended";
}

// The user's side of the test below: the clean-up of the programs named
// in VYRO_NAMES (one a line) ends the one process VYRO_PID, the user's own
// copy, and no other.
TEST(process_cleanup_other_user, DISABLED_ends_only_the_pid_given)
{
    std::vector<std::string> names;
    std::istringstream lines(vyro::testing::scenario_argument("VYRO_NAMES"));
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    const int users = std::stoi(vyro::testing::scenario_argument("VYRO_PID"));
    std::vector<int> ended;
    clean_up_before_install(names, [&](int pid) { ended.push_back(pid); });
    EXPECT_EQ(std::vector<int>{users}, ended);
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
    vyro::testing::child users = start_as_other_user(agent);
    ASSERT_GE(users.pid(), 0);
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return runs(static_cast<int>(root_pid), agent) && runs(users.pid(), agent); }));

    // The clean-up as the other user, in a process of its own.
    std::string names;
    for (const auto& name : product_programs())
        names += name + "\n";
    EXPECT_TRUE(vyro::testing::run_scenario_as(vyro::testing::other_uid, vyro::testing::other_gid,
                                               "process_cleanup_other_user.DISABLED_ends_only_the_pid_given",
                                               {"VYRO_NAMES=" + names, "VYRO_PID=" + std::to_string(users.pid())}));
    EXPECT_EQ(128 + SIGKILL, users.wait_for_end());
    EXPECT_EQ(0, ::kill(static_cast<int>(root_pid), 0)) << "root's copy was ended by a user";
    ::kill(static_cast<int>(root_pid), SIGKILL);
    vyro::kit::child_process::wait_for_exit(root_pid);
}

}  // namespace
}  // namespace vyro::osx::testing
