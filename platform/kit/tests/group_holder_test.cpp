// A user-private group is the owner's alone only while no live process of
// another account holds it: a process keeps a group after its user left it
// (or got it from a set-group-id program), and may write what the group may.

#include "vyro/kit/write_access.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vyro/kit/child_process.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace testing_kit = vyro::testing;

// The real uid a process's status gives, or -1.
long long real_uid_of(vyro::kit::process_id pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key)
        if (key == "Uid:") {
            long long uid = -1;
            status >> uid;
            return uid;
        }
    return -1;
}

TEST(group_holder, a_live_process_of_another_account_holding_the_group_is_another_writer)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // www-data's folder, writable by its user-private group.
    const testing_kit::scratch_folder scratch;
    const std::string folder = scratch.string() + "/upg";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    testing_kit::set_owner_and_mode(folder, testing_kit::www_uid, testing_kit::www_gid, 0770);
    const vyro::kit::unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(0, ::fstat(fd.get(), &st));
    ASSERT_EQ("", vyro::kit::who_else_may_write(fd.get(), st)) << "a process of another account holds group 33";

    // Another account's process that still holds www-data's group.
    vyro::kit::child_process holder("/usr/bin/setpriv");
    for (const std::string& argument : std::vector<std::string>{
             "--reuid=" + std::to_string(testing_kit::other_uid), "--regid=" + std::to_string(testing_kit::other_gid),
             "--groups=" + std::to_string(testing_kit::www_gid), "--", "/bin/sleep", "600"})
        holder.add_argument(argument);
    const auto pid = holder.spawn();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing_kit::eventually([&] { return real_uid_of(pid) == testing_kit::other_uid; }));
    const std::string named = vyro::kit::who_else_may_write(fd.get(), st);
    EXPECT_NE(std::string::npos, named.find("group 33")) << named;
    EXPECT_NE(std::string::npos, named.find(", held by process ")) << named;
    EXPECT_NE(std::string::npos, named.find(" of uid " + std::to_string(testing_kit::other_uid))) << named;
    EXPECT_EQ(named, vyro::kit::others_in_group(testing_kit::www_gid, testing_kit::www_uid));

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    vyro::kit::child_process::wait_for_exit(pid);
    EXPECT_EQ("", vyro::kit::who_else_may_write(fd.get(), st));
}

}  // namespace
