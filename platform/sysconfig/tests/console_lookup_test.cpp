// The console's user as the account database tells it: a known account
// by name, no account as "nobody known", and a lookup that fails as a
// named error, never as "nobody".

#include "vyro/sysconfig/console_user.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cerrno>

#include "vyro/testing/accounts.hpp"
#include "vyro/testing/machine.hpp"

namespace {

TEST(console_lookup, the_sessions_user_is_named_by_the_account_database)
{
    vyro::testing::failing_account_lookup accounts;
    accounts.fail(vyro::testing::www_uid, EIO);
    const vyro::testing::replaced_accounts replaced(&accounts);
    const std::uint32_t unknown = vyro::testing::unused_id(60000);

    const auto root = vyro::sysconfig::console_user_of(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(::getpwuid(0)->pw_name, root->name);
    EXPECT_EQ(0u, root->uid);
    EXPECT_EQ("", root->lookup_error);

    EXPECT_FALSE(vyro::sysconfig::console_user_of(unknown).has_value());

    const auto failed = vyro::sysconfig::console_user_of(vyro::testing::www_uid);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ("", failed->name);
    EXPECT_EQ(vyro::testing::www_uid, failed->uid);
    EXPECT_EQ("the account database cannot look up uid 33: Input/output error", failed->lookup_error);
}

}  // namespace
