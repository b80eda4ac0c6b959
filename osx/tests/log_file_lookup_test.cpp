// The window's log file lies in the home of the account the run works for,
// as the run's one account lookup gave it, never below $HOME; when that
// lookup failed there is no log file, and the first line on standard error
// says why.

#include "vyro/osx/installer_log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/testing/accounts.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

class log_file_lookup : public vyro::testing::scratch_root_test {
protected:
    void SetUp() override
    {
        m_pkexec.unset();
        m_sudo.unset();
        m_home.set("/planted/by/the/caller");
    }

    vyro::testing::scoped_environment m_home{"HOME"};
    vyro::testing::scoped_environment m_pkexec{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo{"SUDO_UID"};
};

TEST_F(log_file_lookup, the_log_file_lies_in_the_accounts_home_never_below_the_home_variable)
{
    const fs::path home = ::getpwuid(::geteuid())->pw_dir;
    EXPECT_EQ(m_root / home.relative_path() / "Library/Logs/QUARVO/quarvo_installer.log",
              vyro::osx::installer_log::user_log_file());
}

TEST_F(log_file_lookup, a_failed_lookup_gives_no_log_file_and_says_why_on_standard_error)
{
    const auto self = static_cast<std::uint32_t>(::geteuid());
    vyro::testing::failing_account_lookup accounts;
    accounts.fail(self, EIO);
    const vyro::testing::replaced_accounts replaced(&accounts);
    EXPECT_EQ(fs::path(), vyro::osx::installer_log::user_log_file());

    // Standard error into a file while the log opens.
    const fs::path captured = m_root / "stderr";
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::fflush(stderr);
    ASSERT_EQ(STDERR_FILENO, ::dup2(file, STDERR_FILENO));
    std::string shown_file;
    {
        vyro::osx::installer_log log(vyro::osx::installer_log::user_log_file());
        shown_file = log.file();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_EQ("", shown_file);
    const std::string text = vyro::testing::read_file(captured);
    EXPECT_NE(std::string::npos,
              text.find("quarvo_installer: no log file in the user's home folder (the account database cannot look "
                        "up uid " +
                        std::to_string(self) + ": Input/output error); logging to standard error\n"))
        << text;
    EXPECT_FALSE(fs::exists(m_root / "planted"));
}

}  // namespace
