// The installer run by root for a user whose account cannot be looked up
// (a directory out of reach): the run stops before anything is made,
// naming the lookup and its error, and never works in another folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "delegate_fixture.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::osx::testing {
namespace {

class account_lookup_test : public delegate_fixture {
protected:
    // Every path below the scratch root but the served folder.
    std::set<std::string> machine_entries() const
    {
        std::set<std::string> out;
        for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it) {
            if (it->path() == m_www) {
                it.disable_recursion_pending();
                continue;
            }
            out.insert(it->path().string());
        }
        return out;
    }
};

TEST_F(account_lookup_test, a_failed_lookup_of_the_elevations_user_stops_the_run_with_908_and_makes_nothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root believes an elevation";
    const std::uint32_t user = vyro::testing::other_uid;
    const std::string uid = std::to_string(user);
    struct lookup_case {
        const char* variable;
        int error;
        std::string named;
    };
    const std::vector<lookup_case> cases = {
        {"PKEXEC_UID", EIO, "Input/output error"},
        {"SUDO_UID", ETIMEDOUT, "Connection timed out"},
    };
    // No storage folder yet: the run must not make one anywhere.
    fs::remove_all(m_storage);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        vyro::testing::failing_account_lookup accounts;
        accounts.fail(user, c.error);
        const vyro::testing::replaced_accounts replaced(&accounts);
        vyro::testing::scoped_environment elevation(c.variable, uid);
        const std::set<std::string> before = machine_entries();

        launch({"quarvo_installer", "--silent"});
        ASSERT_TRUE(wait_terminated());
        EXPECT_EQ(static_cast<std::int32_t>(error_storage_unusable), m_delegate->failure_code());
        const auto lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("Installation failed: error 908: no storage folder can be chosen: " + std::string(c.variable) +
                      " names uid " + uid + ", but the account database cannot look up uid " + uid + ": " + c.named,
                  lines.back());
        EXPECT_EQ(before, machine_entries());
    }
}

}  // namespace
}  // namespace vyro::osx::testing
