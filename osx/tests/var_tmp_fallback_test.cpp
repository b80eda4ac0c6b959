// An account without a usable home on a machine whose "Users/Shared" every
// user may write (mode 0777): the run does not stop there, it installs from
// the account's folder in the machine's sticky "var/tmp", and its last line
// says why, whether the account runs the installer itself or root runs it
// for the account.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "vyro/testing/machine.hpp"

namespace vyro::osx::testing {
namespace {

class var_tmp_fallback : public multi_user {
protected:
    void SetUp() override
    {
        multi_user::SetUp();
        if (IsSkipped())
            return;
        publish_recording_build(7);
    }
};

TEST_F(var_tmp_fallback, an_account_without_a_home_beside_a_users_shared_of_0777_installs_from_var_tmp)
{
    fs::remove_all(root() / "nonexistent");
    vyro::testing::set_owner_and_mode(root() / "Users/Shared", 0, 0, 0777);
    fs::create_directories(root() / "var/tmp");
    vyro::testing::set_owner_and_mode(root() / "var", 0, 0, 0755);
    vyro::testing::set_owner_and_mode(root() / "var/tmp", 0, 0, 01777);
    const std::string uid = std::to_string(user_a);
    const fs::path folder = root() / ("var/tmp/QUARVO-" + uid);
    const std::string why = "uid " + uid + " has no usable home and works in '" + folder.string() + "', since '" +
                            (root() / "Users/Shared").string() +
                            "' is not a trusted folder: a folder owned by uid 0 with mode 0777, writable by every "
                            "user (mode 0777)";
    for (const runner& who : {runner{user_a}, runner{0, user_a}}) {
        SCOPED_TRACE(who.name());
        fs::remove_all(folder);
        for (fs::directory_iterator it(records()), end; it != end; ++it)
            fs::remove(it->path());
        // The folder as the account's first run made it, with the channel.
        fs::create_directories(folder);
        installer_case::channel_in(folder, m_case->service().url());
        vyro::testing::set_owner_and_mode(folder, user_a, group_a, 0700);
        vyro::testing::set_owner_and_mode(folder / "pipeline.json", user_a, group_a, 0644);

        const auto outcome = run_as(who);
        EXPECT_EQ(0, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation completed. (" + why + ")", outcome.last_line) << outcome.error_output;
        EXPECT_EQ(std::vector<std::string>{std::to_string(who.uid) + " 7"}, runs());
        EXPECT_TRUE(fs::exists(folder / "depots/7/app/install"));
        expect_all_owned_by(folder, user_a);
        EXPECT_FALSE(fs::exists(root() / ("Users/Shared/QUARVO-" + uid)));
        EXPECT_FALSE(fs::exists(shared()));
    }
}

}  // namespace
}  // namespace vyro::osx::testing
