/*
 * Exercises the path helpers on strings and on real files inside a scratch folder. The text
 * helpers are compared by value, while directory creation is judged by its return value, the disk
 * and the captured log. The copy tests build a source, set permissions explicitly, copy, and then
 * read back contents, modes and links. Failures come back through an error code, which the tests
 * check along with what was left on disk.
 */
#include "vyro/util/path_utils.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pu = vyro::util::path_utils;
namespace fs = boost::filesystem;
using vyro::testing::scratch_folder;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The failure
// value 0xffff has bits outside the 07777 mask, so it can't equal a real mode.
unsigned mode_of(const fs::path& p)
{
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0)
        return 0xffff;
    return st.st_mode & 07777;
}

TEST(path_utils, text_forms_lower_ascii_letters_only)
{
    struct row {
        std::string input;
        std::string lowered;
    };
    const row rows[] = {
        {"", ""},
        {"/Tmp/Some.TXT", "/tmp/some.txt"},
        {"/tmp/../A", "/tmp/../a"},
        {"a/B//c/", "a/b//c/"},
        {"relative/Ä/\xc3\x89t\xc3\xa9", "relative/Ä/\xc3\x89t\xc3\xa9"},
        {"MiXeD_09-@[`{", "mixed_09-@[`{"},
    };
    // Each input goes through both the string and the path overloads. Lowering changes only A to
    // Z: doubled slashes, ".." parts and UTF-8 bytes stay as they are, and to_preferred_path
    // returns its input unchanged.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        EXPECT_EQ(r.lowered, pu::to_lower_path(r.input));
        EXPECT_EQ(r.lowered, pu::to_lower_path(fs::path(r.input)));
        EXPECT_EQ(r.lowered, pu::standardize_path(r.input));
        EXPECT_EQ(r.lowered, pu::standardize_path(fs::path(r.input)));
        EXPECT_EQ(r.input, pu::to_preferred_path(r.input));
    }
}

TEST(path_utils, create_directories_reports_creation_only)
{
    scratch_folder dir;
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    // False means that nothing was created, which is not always a failure: an empty path and an
    // existing folder both give false without a log entry.
    EXPECT_FALSE(pu::create_directories(fs::path()));
    EXPECT_FALSE(pu::create_directories(dir.path()));
    EXPECT_EQ(0u, log.size());

    EXPECT_TRUE(pu::create_directories(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(pu::create_directories(dir / "a/b/c"));
    EXPECT_EQ(0u, log.size());

    vyro::testing::write_file(dir / "file", "x");
    // A regular file stands where a parent folder is needed, so creation must fail. This false
    // comes with exactly one log entry.
    EXPECT_FALSE(pu::create_directories(dir / "file/below"));
    const auto entries = log.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(1, entries[0].level);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The system's error text after the prefix is left open.
    EXPECT_EQ(0u, entries[0].message.rfind(
                      "Failed to create directories with path: " + (dir / "file/below").string() + ". Error: ", 0));
    EXPECT_NE('\n', entries[0].message.back());
}

TEST(path_utils, recursive_copy_of_a_file_keeps_its_permissions)
{
    scratch_folder dir;
    vyro::testing::write_file(dir / "src.bin", "payload");
    ::chmod((dir / "src.bin").c_str(), 0751);
    boost::system::error_code error;
    pu::recursive_copy(dir / "src.bin", dir / "copy.bin", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ("payload", vyro::testing::read_file(dir / "copy.bin"));
    EXPECT_EQ(0751u, mode_of(dir / "copy.bin"));

    // An existing destination is not overwritten, and that is reported.
    vyro::testing::write_file(dir / "other", "other");
    pu::recursive_copy(dir / "src.bin", dir / "other", error);
    EXPECT_TRUE(error);
    EXPECT_EQ("other", vyro::testing::read_file(dir / "other"));
}

TEST(path_utils, recursive_copy_recreates_a_tree_with_folder_permissions)
{
    scratch_folder dir;
    const fs::path src = dir / "Driver.pkg";
    vyro::testing::write_file(src / "Contents/Info.plist", "plist");
    vyro::testing::write_file(src / "Contents/MacOS/driver", "binary");
    vyro::testing::write_file(src / "Contents/Resources/en.lproj/strings", "strings");
    ::chmod((src / "Contents/MacOS/driver").c_str(), 0755);
    ::chmod((src / "Contents/Resources").c_str(), 0700);
    ::chmod((src / "Contents/MacOS").c_str(), 0750);
    // A link to a folder above must not make the copy go round in circles.
    fs::create_directory_symlink("../..", src / "Contents/Resources/loop");

    boost::system::error_code error;
    // The parent "out" does not exist yet, so the copy has to create it as well as the tree.
    pu::recursive_copy(src, dir / "out/Driver.pkg", error);
    EXPECT_FALSE(error) << error.message();
    const fs::path out = dir / "out/Driver.pkg";
    EXPECT_EQ("plist", vyro::testing::read_file(out / "Contents/Info.plist"));
    EXPECT_EQ("binary", vyro::testing::read_file(out / "Contents/MacOS/driver"));
    EXPECT_EQ("strings", vyro::testing::read_file(out / "Contents/Resources/en.lproj/strings"));
    EXPECT_EQ(0755u, mode_of(out / "Contents/MacOS/driver"));
    EXPECT_EQ(0700u, mode_of(out / "Contents/Resources"));
    EXPECT_EQ(0750u, mode_of(out / "Contents/MacOS"));
    // The top folder's mode was never set here and depends on the environment, so it is compared
    // with the source instead of a fixed number.
    EXPECT_EQ(mode_of(src), mode_of(out));
    ASSERT_TRUE(fs::is_symlink(out / "Contents/Resources/loop"));
    // The link must be copied as a link with its relative target text intact, not resolved to the
    // folder it points to.
    EXPECT_EQ(fs::path("../.."), fs::read_symlink(out / "Contents/Resources/loop"));
}

TEST(path_utils, recursive_copy_goes_on_after_a_failed_step)
{
    scratch_folder dir;
    vyro::testing::write_file(dir / "src/a", "a");
    vyro::testing::write_file(dir / "src/b", "b");
    vyro::testing::write_file(dir / "dst/a", "kept");
    boost::system::error_code error;
    // Copying "a" fails because the destination exists, while "b" can still be copied. Folder
    // order is not fixed, so the error from "a" has to survive a later success with "b".
    pu::recursive_copy(dir / "src", dir / "dst", error);
    EXPECT_TRUE(error);
    EXPECT_EQ("kept", vyro::testing::read_file(dir / "dst/a"));
    EXPECT_EQ("b", vyro::testing::read_file(dir / "dst/b"));
}

}  // namespace
