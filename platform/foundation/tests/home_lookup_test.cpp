// The home folder comes from the run's one account answer: a lookup that
// failed gives no home and names why, never $HOME, and the user domain then
// has no folders.

#include "vyro/foundation/search_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "vyro/testing/accounts.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fnd = vyro::foundation;

class home_lookup : public vyro::testing::scratch_root_test {
protected:
    vyro::testing::scoped_environment m_home{"HOME"};
    vyro::testing::scoped_environment m_pkexec{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo{"SUDO_UID"};
};

TEST_F(home_lookup, a_failed_lookup_gives_no_home_and_names_why_never_the_home_variable)
{
    m_pkexec.unset();
    m_sudo.unset();
    m_home.set("/planted/by/the/caller");
    const auto self = static_cast<std::uint32_t>(::geteuid());
    vyro::testing::failing_account_lookup accounts;
    accounts.fail(self, EIO);
    const vyro::testing::replaced_accounts replaced(&accounts);

    std::string problem;
    EXPECT_EQ(boost::filesystem::path(), fnd::home_directory(&problem));
    EXPECT_EQ("the account database cannot look up uid " + std::to_string(self) + ": Input/output error", problem);
    EXPECT_EQ(std::vector<boost::filesystem::path>{m_root / "Library/Application Support"},
              fnd::urls_for_directory(fnd::application_support_directory, fnd::all_domains_mask));
}

// The account database with the run's own account and one named account
// failing to be looked up.
class failing_lookups : public vyro::testing::failing_account_lookup {
public:
    int find_account_named(const std::string& name, std::optional<vyro::kit::account_record>& found) const override
    {
        found.reset();
        return name == "root" ? ETIMEDOUT : vyro::testing::failing_account_lookup::find_account_named(name, found);
    }
};

// A tilde whose home cannot be told never comes back as it was: "~/x" is a
// relative path that a caller would look for in its working folder.
TEST_F(home_lookup, a_tilde_whose_lookup_failed_expands_to_nothing_and_names_why)
{
    m_pkexec.unset();
    m_sudo.unset();
    m_home.set("/planted/by/the/caller");
    const auto self = static_cast<std::uint32_t>(::geteuid());
    failing_lookups accounts;
    accounts.fail(self, EIO);
    const vyro::testing::replaced_accounts replaced(&accounts);
    const std::string own = "the account database cannot look up uid " + std::to_string(self) + ": Input/output error";
    struct row {
        std::string in;
        std::string out;
        std::string problem;
    };
    const row rows[] = {
        {"~/x", "", "cannot expand '~/x': " + own},
        {"~", "", "cannot expand '~': " + own},
        {"~root/Library", "",
         "cannot expand '~root/Library': the account database cannot look up user 'root': "
         "Connection timed out"},
        // Asked and answered "no such account": as a shell leaves it.
        {"~no-such-user-vyro/x", "~no-such-user-vyro/x", ""},
        {"/plain/~", "/plain/~", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        std::string problem = "stale";
        EXPECT_EQ(r.out, fnd::expand_tilde(r.in, &problem));
        EXPECT_EQ(r.problem, problem);
    }
}

}  // namespace
