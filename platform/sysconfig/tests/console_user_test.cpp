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

}  // namespace
