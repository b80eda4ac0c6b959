/*
 * These tests check how an application bundle is found from its identifier: where the lookup
 * searches, how deep it goes and which copy wins. Each test lays out bundles under the scratch
 * root with app(), then compares the returned path, where an empty string means nothing was found.
 */
#include "vyro/foundation/workspace.hpp"

#include <pwd.h>
#include <unistd.h>

#include "vyro/testing/plist.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::foundation::absolute_path_for_app_bundle;
using vyro::testing::write_plist;

class workspace_test : public vyro::testing::scratch_root_test {
protected:
    boost::filesystem::path home() const
    {
        return m_root / boost::filesystem::path(::getpwuid(::getuid())->pw_dir).relative_path();
    }
    // Makes the smallest bundle the lookup needs, a folder with only an Info.plist. The identifier
    // is pasted unescaped between single quotes, so it must hold no quote or backslash.
    boost::filesystem::path app(const boost::filesystem::path& folder, const std::string& identifier,
                                bool binary = false)
    {
        // A failed write marks the test as failed but does not end it, so later lookups still run.
        EXPECT_TRUE(
            write_plist(folder / "Contents/Info.plist", "{'CFBundleIdentifier': '" + identifier + "'}", binary));
        return folder;
    }
};

TEST_F(workspace_test, finds_bundles_by_identifier_in_the_application_folders)
{
    auto quarvo = app(m_root / "Applications/Quarvo.app", "com.vyro.quarvo", true);
    // Two plain folders, Games and Tools, lie between Applications and the bundle, which is still
    // within reach.
    auto nested = app(m_root / "Applications/Games/Tools/Nested.app", "com.example.nested");
    auto system = app(m_root / "System/Applications/Calc.app", "com.example.calc");
    EXPECT_EQ(quarvo.string(), absolute_path_for_app_bundle("com.vyro.quarvo"));
    // Identifiers match whatever their letter case.
    EXPECT_EQ(quarvo.string(), absolute_path_for_app_bundle("COM.Vyro.Quarvo"));
    EXPECT_EQ(nested.string(), absolute_path_for_app_bundle("com.example.nested"));
    EXPECT_EQ(system.string(), absolute_path_for_app_bundle("com.example.calc"));
    EXPECT_EQ("", absolute_path_for_app_bundle("com.example.missing"));
    EXPECT_EQ("", absolute_path_for_app_bundle(""));
}

TEST_F(workspace_test, the_users_copy_wins_then_the_machines)
{
    app(m_root / "System/Applications/Same.app", "com.example.same");
    auto local = app(m_root / "Applications/Same.app", "com.example.same");
    EXPECT_EQ(local.string(), absolute_path_for_app_bundle("com.example.same"));
    // The folder name differs from the other copies, so the identifier alone ties them together.
    // The same lookup ran just before, so its earlier answer must not be reused.
    auto user = app(home() / "Applications/Mine.app", "com.example.same");
    EXPECT_EQ(user.string(), absolute_path_for_app_bundle("com.example.same"));
}

TEST_F(workspace_test, hidden_inner_and_too_deep_bundles_are_not_found)
{
    app(m_root / "Applications/.Hidden.app", "com.example.hidden");
    // The search does not descend into a bundle, even one like Outer.app that has no Info.plist of
    // its own.
    app(m_root / "Applications/Outer.app/Contents/Helpers/Inner.app", "com.example.inner");
    // Three folders, a/b/c, are one more than the search goes through.
    app(m_root / "Applications/a/b/c/Deep.app", "com.example.deep");
    // A valid Info.plist is not enough: the folder's name must end in ".app".
    app(m_root / "Applications/NotAnApp", "com.example.plain");
    EXPECT_EQ("", absolute_path_for_app_bundle("com.example.hidden"));
    EXPECT_EQ("", absolute_path_for_app_bundle("com.example.inner"));
    EXPECT_EQ("", absolute_path_for_app_bundle("com.example.deep"));
    EXPECT_EQ("", absolute_path_for_app_bundle("com.example.plain"));
}

}  // namespace
