/*
 * Checks how a bundle is opened from a folder and how its information dictionary is found and
 * read. Each test builds folders below the scratch root m_root, writes property lists with
 * write_plist and opens them with bundle::at_path. Two outcomes are kept apart throughout: a path
 * that is no folder gives no bundle, while a folder whose dictionary cannot be used gives a bundle
 * with an empty one.
 */
#include "vyro/foundation/bundle.hpp"

#include <fstream>

#include "vyro/testing/plist.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::foundation::bundle;
using vyro::testing::write_plist;

class bundle_test : public vyro::testing::scratch_root_test {};

TEST_F(bundle_test, reads_the_information_dictionary_where_bundles_keep_it)
{
    struct row {
        const char* layout;
        bool binary;
    };
    const row rows[] = {{"Contents/Info.plist", false},
                        {"Contents/Info.plist", true},
                        {"Info.plist", false},
                        {"Resources/Info.plist", true}};
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.layout);
        // Each row gets a folder of its own, B0.kext to B3.kext, so that a file written for an
        // earlier layout cannot satisfy a later one.
        auto folder = m_root / ("B" + std::to_string(n++) + ".kext");
        ASSERT_TRUE(write_plist(folder / r.layout,
                                "{'CFBundleIdentifier': 'com.vyro.driver', 'CFBundleVersion': '4.5.6'}", r.binary));
        auto found = bundle::at_path(folder);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(folder, found->path());
        EXPECT_EQ("com.vyro.driver", found->identifier());
        ASSERT_NE(nullptr, found->object_for_info_dictionary_key("CFBundleVersion"));
        EXPECT_EQ("4.5.6", *found->object_for_info_dictionary_key("CFBundleVersion")->as_string());
        // A key that is absent gives null, not an empty value.
        EXPECT_EQ(nullptr, found->object_for_info_dictionary_key("IOKitPersonalities"));
    }
}

TEST_F(bundle_test, contents_wins_over_a_flat_information_file)
{
    auto folder = m_root / "App.app";
    // Both files are valid and differ only in the identifier, so the result shows which one was
    // read.
    ASSERT_TRUE(write_plist(folder / "Contents/Info.plist", "{'CFBundleIdentifier': 'inner'}", false));
    ASSERT_TRUE(write_plist(folder / "Info.plist", "{'CFBundleIdentifier': 'flat'}", false));
    EXPECT_EQ("inner", bundle::at_path(folder)->identifier());
}

TEST_F(bundle_test, folders_without_a_usable_dictionary_are_empty_bundles)
{
    boost::filesystem::create_directories(m_root / "Empty.app");
    auto empty = bundle::at_path(m_root / "Empty.app");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->info_dictionary().keys().empty());
    EXPECT_EQ("", empty->identifier());

    // A well-formed list whose top value is an array counts as no dictionary.
    ASSERT_TRUE(write_plist(m_root / "List.app/Contents/Info.plist", "['not', 'a', 'dictionary']", true));
    EXPECT_TRUE(bundle::at_path(m_root / "List.app")->info_dictionary().keys().empty());

    boost::filesystem::create_directories(m_root / "Bad.app/Contents");
    // The stream is a temporary and closes at the end of this statement, so the cut-off text is on
    // disk before at_path reads it.
    std::ofstream((m_root / "Bad.app/Contents/Info.plist").string()) << "<plist><dict><key>x";
    EXPECT_TRUE(bundle::at_path(m_root / "Bad.app")->info_dictionary().keys().empty());

    // An identifier that is an integer reads as "", not as "12": the value is not converted to
    // text.
    ASSERT_TRUE(write_plist(m_root / "Num.app/Contents/Info.plist", "{'CFBundleIdentifier': 12}", false));
    EXPECT_EQ("", bundle::at_path(m_root / "Num.app")->identifier());
}

TEST_F(bundle_test, paths_that_are_not_folders_hold_no_bundle)
{
    // The name ends like a bundle's, but this is a regular file, so the suffix alone must not be
    // enough.
    std::ofstream((m_root / "file.app").string()) << "x";
    EXPECT_FALSE(bundle::at_path(m_root / "file.app").has_value());
    EXPECT_FALSE(bundle::at_path(m_root / "missing.app").has_value());
    EXPECT_FALSE(bundle::at_path("").has_value());
}

}  // namespace
