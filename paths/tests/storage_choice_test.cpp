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
        EXPECT_TRUE(vyro::testing::run_as_other_user([&] {
            vyro::testing::failing_account_lookup accounts;
            accounts.fail(vyro::testing::other_uid, c.error);
            const vyro::testing::replaced_accounts replaced(&accounts);
            std::error_code ec;
            std::string problem;
            const auto folder = vyro::paths::open_storage_folder(ec, &problem);
            return !folder && ec.value() == c.error &&
                   problem == "no storage folder can be chosen: the account database cannot look up uid " + uid + ": " +
                                  c.named;
        }));
        EXPECT_FALSE(fs::exists(root("/Users/Shared/QUARVO")));
        EXPECT_FALSE(fs::exists(root("/Users/Shared/QUARVO-" + uid)));
        EXPECT_FALSE(fs::exists(root("/nonexistent")));
    }
}

}  // namespace
