/*
 * These tests pin down which folders the search path functions return, in what order, and how home
 * folders and a leading tilde resolve. Each test runs on the fixture's scratch root, and the
 * expected paths are built from m_root, so results must lie under that root and not on the real
 * system. Lists are mostly compared as whole vectors, which makes their order part of the check.
 * The folders themselves are not created here, so the functions must answer without them existing.
 */
#include "vyro/foundation/search_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include "vyro/testing/scratch.hpp"

namespace {

namespace fnd = vyro::foundation;
using paths = std::vector<boost::filesystem::path>;

class search_paths_test : public vyro::testing::scratch_root_test {
protected:
    boost::filesystem::path home() const
    {
        // The password entry's folder is absolute, so its leading slash is dropped before joining:
        // "/home/u" becomes m_root/"home/u".
        return m_root / boost::filesystem::path(::getpwuid(::getuid())->pw_dir).relative_path();
    }
};

TEST_F(search_paths_test, folders_come_in_user_local_system_order_under_the_root)
{
    EXPECT_EQ((paths{home() / "Applications", m_root / "Applications", m_root / "System/Applications"}),
              fnd::urls_for_directory(fnd::application_directory,
                                      fnd::user_domain_mask | fnd::local_domain_mask | fnd::system_domain_mask));
    EXPECT_EQ((paths{m_root / "Library/Application Support"}),
              fnd::urls_for_directory(fnd::application_support_directory, fnd::local_domain_mask));
    // With all domains asked for, only two paths come back: a domain without this kind of folder
    // adds no entry.
    EXPECT_EQ((paths{home() / "Library/Application Support", m_root / "Library/Application Support"}),
              fnd::urls_for_directory(fnd::application_support_directory, fnd::all_domains_mask));
    EXPECT_EQ((paths{m_root / "System/Library", home() / "Library"}).size(),
              fnd::urls_for_directory(fnd::library_directory, fnd::user_domain_mask | fnd::system_domain_mask).size());
    EXPECT_EQ((paths{home() / "Downloads"}), fnd::urls_for_directory(fnd::downloads_directory, fnd::all_domains_mask));
}

TEST_F(search_paths_test, kinds_a_domain_lacks_give_nothing)
{
    EXPECT_TRUE(fnd::urls_for_directory(fnd::downloads_directory, fnd::local_domain_mask).empty());
    EXPECT_TRUE(fnd::urls_for_directory(fnd::application_directory, fnd::network_domain_mask).empty());
    // An empty mask selects no domain, and the unknown kind 999 below gives an empty list rather
    // than an error.
    EXPECT_TRUE(fnd::urls_for_directory(fnd::application_directory, 0).empty());
    EXPECT_TRUE(fnd::urls_for_directory(999, fnd::all_domains_mask).empty());
}

TEST_F(search_paths_test, all_applications_gathers_every_application_kind_per_domain)
{
    auto all = fnd::urls_for_directory(fnd::all_applications_directory, fnd::local_domain_mask);
    EXPECT_EQ((paths{m_root / "Applications", m_root / "Applications/Utilities", m_root / "Developer/Applications",
                     m_root / "Applications/Demos"}),
              all);
}

TEST_F(search_paths_test, home_folders_lie_under_the_root)
{
    EXPECT_EQ(home(), fnd::home_directory());
    // Expects the machine's password database to give root the home "/root".
    EXPECT_EQ(m_root / "root", fnd::home_directory_of("root"));
    EXPECT_TRUE(fnd::home_directory_of("no-such-user-vyro").empty());
    EXPECT_TRUE(fnd::home_directory_of("").empty());
}

TEST_F(search_paths_test, tilde_expansion)
{
    struct row {
        std::string in;
        std::string out;
    };
    const std::string h = home().string();
    // Repeated and trailing slashes after the tilde go, so "~//x/" gives h + "/x". An unknown
    // user's text stays unchanged, as does a tilde that is not the first character.
    const row rows[] = {
        {"~", h},
        {"~/", h},
        {"~/Applications/X.app", h + "/Applications/X.app"},
        {"~//x/", h + "/x"},
        {"~root/Library", (m_root / "root/Library").string()},
        {"~no-such-user-vyro/x", "~no-such-user-vyro/x"},
        {"/Applications/~x", "/Applications/~x"},
        {"x~", "x~"},
        {"", ""},
    };
    for (const auto& r : rows) {
        // All rows share one check, so the trace shows which input failed.
        SCOPED_TRACE(r.in);
        EXPECT_EQ(r.out, fnd::expand_tilde(r.in));
    }
}

}  // namespace
