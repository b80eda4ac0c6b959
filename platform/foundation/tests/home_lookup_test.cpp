// The home folder comes from the run's one account answer: a lookup that
// failed gives no home and names why, never $HOME, and the user domain then
// has no folders.

#include "vyro/foundation/search_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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
    EXPECT_EQ("~/x", fnd::expand_tilde("~/x"));
}

}  // namespace
