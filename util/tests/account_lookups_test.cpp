// The user ids the product asks for by name come from the account
// database, and a lookup that fails is named, never taken for "no such
// account": userid answers -1 with the lookup's error, and logs it.

#include "vyro/util/platform_osx.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "vyro/kit/account_database.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/log_capture.hpp"

namespace {

using vyro::kit::account_record;

// A directory that lists one account, or fails every lookup with `error`.
class one_account_directory : public vyro::kit::account_database {
public:
    explicit one_account_directory(int error) : m_error(error) {}

    int find_group(std::uint32_t, std::optional<vyro::kit::group_record>& found) const override
    {
        found.reset();
        return m_error;
    }
    int find_account(std::uint32_t uid, std::optional<account_record>& found) const override
    {
        found.reset();
        if (m_error == 0 && uid == 4321)
            found = account();
        return m_error;
    }
    int each_account(const std::function<bool(const account_record&)>& each) const override
    {
        if (m_error == 0)
            each(account());
        return m_error;
    }

private:
    static account_record account()
    {
        account_record out;
        out.uid = 4321;
        out.gid = 4321;
        out.name = "listed";
        out.home = "/home/listed";
        return out;
    }
    int m_error;
};

TEST(account_lookups, userid_names_a_failed_lookup_and_tells_it_from_no_account)
{
    struct lookup_case {
        std::string name;
        int error;
        std::string user;
        int uid;
        std::string problem;
    };
    const std::vector<lookup_case> cases = {
        {"listed", 0, "listed", 4321, ""},
        {"not listed", 0, "ghost", -1, ""},
        {"directory out of reach", EIO, "listed", -1,
         "the account database cannot look up user 'listed': Input/output error"},
        {"directory timed out", ETIMEDOUT, "ghost", -1,
         "the account database cannot look up user 'ghost': Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        one_account_directory directory(c.error);
        const vyro::testing::replaced_accounts replaced(&directory);
        const vyro::testing::log_capture log;
        std::string problem = "stale";
        EXPECT_EQ(c.uid, vyro::util::platform::userid(c.user, &problem));
        EXPECT_EQ(c.problem, problem);
        EXPECT_EQ(c.uid, vyro::util::platform::userid(c.user));
        if (c.problem.empty())
            EXPECT_EQ(0u, log.count("userid query"));
        else
            EXPECT_EQ(2u, log.count("userid query, " + c.problem));
    }
}

}  // namespace
