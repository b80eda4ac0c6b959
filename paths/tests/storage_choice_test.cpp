// The storage folder's choice when the user's own account cannot be looked
// up (a directory out of reach): no folder is chosen or made, and the
// problem names the lookup and its error; never "no home folder".

#include "vyro/paths/storage_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/testing/accounts.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

// The user's side of the test below: with the lookup of its own account
// failing with VYRO_ERROR, no folder is chosen, for VYRO_PROBLEM.
TEST(storage_choice_other_user, DISABLED_a_failed_lookup_chooses_no_folder)
{
    const int error = std::stoi(vyro::testing::scenario_argument("VYRO_ERROR"));
    vyro::testing::failing_account_lookup accounts;
    accounts.fail(::getuid(), error);
    const vyro::testing::replaced_accounts replaced(&accounts);
    std::error_code ec;
    std::string problem;
    const auto folder = vyro::paths::open_storage_folder(ec, &problem);
    EXPECT_FALSE(folder);
    EXPECT_EQ(error, ec.value());
    EXPECT_EQ(vyro::testing::scenario_argument("VYRO_PROBLEM"), problem);
}

TEST(storage_choice, a_failed_lookup_of_the_users_own_account_chooses_and_makes_no_folder)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const vyro::testing::scoped_environment pkexec("PKEXEC_UID");
    const vyro::testing::scoped_environment sudo("SUDO_UID");
    const vyro::testing::scratch_root root("storage-choice");
    ASSERT_EQ(0, ::chmod(root.root().c_str(), 0755));
    vyro::testing::lay_out_machine(root.root());
    const std::string uid = std::to_string(vyro::testing::other_uid);
    struct lookup_case {
        int error;
        std::string named;
    };
    for (const lookup_case& c :
         {lookup_case{EIO, "Input/output error"}, lookup_case{EAGAIN, "Resource temporarily unavailable"}}) {
        SCOPED_TRACE(c.named);
        // In a process of the user's own: the lookup fails there only.
        EXPECT_TRUE(vyro::testing::run_scenario_as(
            vyro::testing::other_uid, vyro::testing::other_gid,
            "storage_choice_other_user.DISABLED_a_failed_lookup_chooses_no_folder",
            {"VYRO_ERROR=" + std::to_string(c.error),
             "VYRO_PROBLEM=no storage folder can be chosen: the account database cannot look up uid " + uid + ": " +
                 c.named}));
        EXPECT_FALSE(fs::exists(root("/Users/Shared/QUARVO")));
        EXPECT_FALSE(fs::exists(root("/Users/Shared/QUARVO-" + uid)));
        EXPECT_FALSE(fs::exists(root("/nonexistent")));
    }
}

}  // namespace
