#include "vyro/sysconfig/console_user.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <string>

namespace {

// logind's own record of the seat: "ACTIVE_UID=1000" among other lines.
std::optional<std::string> active_uid_from_logind()
{
    std::ifstream in("/run/systemd/seats/seat0");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ACTIVE_UID=", 0) == 0)
            return line.substr(11);
    }
    return std::nullopt;
}

TEST(console_user_test, agrees_with_logind_records)
{
    auto user = vyro::sysconfig::console_user();
    auto uid = active_uid_from_logind();
    if (!uid) {
        // A container or a headless machine: nobody at the console.
        EXPECT_FALSE(user.has_value());
        return;
    }
    ASSERT_TRUE(user.has_value());
    passwd* entry = ::getpwuid(static_cast<uid_t>(std::stoul(*uid)));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(entry->pw_name, user->name);
}

// Whether libsystemd is mapped into this process.
bool libsystemd_loaded()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libsystemd.so") != std::string::npos)
            return true;
    return false;
}

// A program pays for libsystemd only once it asks who holds the console
// (each test runs in a process of its own).
TEST(console_user_test, loads_libsystemd_only_when_asked)
{
    ASSERT_FALSE(libsystemd_loaded());
    (void)vyro::sysconfig::console_user();
    EXPECT_TRUE(libsystemd_loaded());
    // A second query uses the library already loaded.
    const auto first = vyro::sysconfig::console_user();
    const auto second = vyro::sysconfig::console_user();
    EXPECT_EQ(first.has_value(), second.has_value());
}

}  // namespace
