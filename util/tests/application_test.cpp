/*
 * Checks bundle lookup, tilde expansion, file search and application scanning against a directory
 * tree built below the scratch folder m_root. The fixture creates bundles and plain files there,
 * the library is called with paths such as ~/Applications, and the results found carry the m_root
 * prefix. The scanning tests also count messages in m_log, so they depend on its wording.
 */
#include "vyro/util/application.hpp"

#include <fstream>
#include <pwd.h>

#include "vyro/testing/plist.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace application = vyro::util::application;
namespace fs = boost::filesystem;

class application_test : public vyro::testing::scratch_root_test {
protected:
    // Takes the home folder from the password database, not from the HOME variable. relative_path
    // drops the leading slash, so /home/user becomes m_root/home/user and the join stays below
    // m_root.
    fs::path home() const { return m_root / fs::path(::getpwuid(::getuid())->pw_dir).relative_path(); }
    void make_app(const fs::path& folder, const std::string& identifier)
    {
        ASSERT_TRUE(vyro::testing::write_plist(folder / "Contents/Info.plist",
                                               "{'CFBundleIdentifier': '" + identifier + "'}", false));
    }
    void touch(const fs::path& file)
    {
        // An ofstream does not create folders, so the parents must exist before the file is
        // opened.
        fs::create_directories(file.parent_path());
        std::ofstream(file.string()) << "x";
    }
};

TEST_F(application_test, bundles_are_found_by_identifier_or_by_path)
{
    make_app(m_root / "Applications/Quarvo.app", "com.vyro.quarvo");
    EXPECT_EQ((m_root / "Applications/Quarvo.app").string(), application::search_by_bundle_id("com.vyro.quarvo"));
    EXPECT_EQ("", application::search_by_bundle_id("com.vyro.pellworth"));
    EXPECT_EQ("", application::search_by_bundle_id(""));

    make_app(home() / "Applications/Mine.app", "com.example.mine");
    EXPECT_EQ((home() / "Applications/Mine.app").string(),
              application::search_by_bundle_path("~/Applications/Mine.app"));
    // A path that already starts with m_root comes back as it is; the prefix is not added a second
    // time.
    EXPECT_EQ((m_root / "Applications/Quarvo.app").string(),
              application::search_by_bundle_path((m_root / "Applications/Quarvo.app").string()));
    EXPECT_EQ("", application::search_by_bundle_path("~/Applications/Missing.app"));
    touch(home() / "Applications/File.app");
    EXPECT_EQ("", application::search_by_bundle_path("~/Applications/File.app"));
    EXPECT_EQ("", application::search_by_bundle_path(""));
}

TEST_F(application_test, tilde_expansion_and_folder_test)
{
    EXPECT_EQ(home().string() + "/x", application::expanded_path("~/x"));
    EXPECT_EQ((m_root / "root/x").string(), application::expanded_path("~root/x"));
    // Only a leading tilde is expanded, and a path without one gets no m_root prefix.
    EXPECT_EQ("/plain/~", application::expanded_path("/plain/~"));
    fs::create_directories(m_root / "dir");
    fs::create_directory_symlink(m_root / "dir", m_root / "link");
    touch(m_root / "file");
    EXPECT_TRUE(application::is_existing_directory((m_root / "dir").string()));
    EXPECT_TRUE(application::is_existing_directory((m_root / "link").string()));
    EXPECT_FALSE(application::is_existing_directory((m_root / "file").string()));
    EXPECT_FALSE(application::is_existing_directory((m_root / "missing").string()));
}

TEST_F(application_test, find_file_takes_the_first_entry_of_the_walk)
{
    touch(m_root / "tree/a/target");
    fs::create_directories(m_root / "tree/b/c/target");  // a folder matches like a file
    fs::path result = "unchanged";
    ASSERT_TRUE(application::find_file(m_root / "tree", "target", result));
    // Directory order is not specified, so either match is right although they lie at different
    // depths.
    EXPECT_TRUE(result == m_root / "tree/a/target" || result == m_root / "tree/b/c/target") << result;
    EXPECT_EQ(result.filename(), "target");

    fs::path only;
    ASSERT_TRUE(application::find_file(m_root / "tree/b", "target", only));
    EXPECT_EQ(m_root / "tree/b/c/target", only);

    fs::path kept = "kept";
    // Names are compared with case, and a search without a match leaves the output path untouched.
    EXPECT_FALSE(application::find_file(m_root / "tree", "TARGET", kept));
    EXPECT_EQ("kept", kept);
    EXPECT_THROW(application::find_file(m_root / "missing", "x", kept), fs::filesystem_error);
}

TEST_F(application_test, installed_applications_come_from_every_application_folder)
{
    fs::create_directories(home() / "Applications/User.app");
    fs::create_directories(m_root / "Applications/Beta.app");
    fs::create_directories(m_root / "Applications/Alpha.app");
    fs::create_directories(m_root / "Applications/Utilities/Tool.app");
    // The next three must stay out of the result: the suffix is matched with case, names with a
    // leading dot are skipped, and Folder is not itself a scanned folder.
    fs::create_directories(m_root / "Applications/Upper.APP");
    fs::create_directories(m_root / "Applications/.Hidden.app");
    fs::create_directories(m_root / "Applications/Folder/Nested.app");
    fs::create_directories(m_root / "System/Applications/Calc.app");

    // The entry put in beforehand shows that results are appended to the list.
    std::list<std::string> found{"already there"};
    application::get_installed_applications(found, [] { return false; });
    // Results follow the order of the folders, the user's first, and are sorted within a folder:
    // Alpha precedes Beta although it was created later.
    EXPECT_EQ((std::list<std::string>{"already there", (home() / "Applications/User.app").string(),
                                      (m_root / "Applications/Alpha.app").string(),
                                      (m_root / "Applications/Beta.app").string(),
                                      (m_root / "Applications/Utilities/Tool.app").string(),
                                      (m_root / "System/Applications/Calc.app").string()}),
              found);
    // Six folders are scanned; the missing ones (the user's and the
    // system's Utilities) give one warning each.
    EXPECT_EQ(6u, m_log.count("Scanning folder "));
    EXPECT_EQ(2u, m_log.count(" not found\n"));
    EXPECT_TRUE(m_log.contains("Folder " + (home() / "Applications/Utilities").string() + " not found\n"));
    EXPECT_EQ(5u, m_log.count("-- found application: "));
}

TEST_F(application_test, the_stop_function_is_asked_before_each_folder)
{
    fs::create_directories(home() / "Applications/User.app");
    fs::create_directories(home() / "Applications/Utilities/UserTool.app");
    fs::create_directories(m_root / "Applications/Local.app");

    std::list<std::string> none;
    application::get_installed_applications(none, [] { return true; });
    EXPECT_TRUE(none.empty());
    // The message is written before the stop function is asked, so one folder is announced even
    // though nothing is collected from it.
    EXPECT_EQ(1u, m_log.count("Scanning folder "));

    int calls = 0;
    std::list<std::string> two_folders;
    // The first two calls return false and let the user's two folders through; the third returns
    // true before m_root/Applications is read, so Local.app is missing.
    application::get_installed_applications(two_folders, [&] { return ++calls == 3; });
    EXPECT_EQ((std::list<std::string>{(home() / "Applications/User.app").string(),
                                      (home() / "Applications/Utilities/UserTool.app").string()}),
              two_folders);
    EXPECT_EQ(3, calls);
}

TEST(application_icon_test, icons_are_not_available_here)
{
    EXPECT_EQ("", application::get_icon("/bin/sh"));
    EXPECT_EQ("", application::get_icon(""));
}

}  // namespace
