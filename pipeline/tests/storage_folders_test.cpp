#include "vyro/pipeline/storage_folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace testing_kit = vyro::testing;

TEST(storage_folders, a_name_from_the_service_is_one_folder_or_nothing)
{
    struct name_case {
        const char* name;
        bool single;
    };
    const name_case cases[] = {
        {"12345", true}, {"core", true}, {".hidden", true}, {"", false},   {".", false},
        {"..", false},   {"a/b", false}, {"/abs", false},   {"a/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.single, vyro::pipeline::is_single_component(c.name));
    }
    EXPECT_FALSE(vyro::pipeline::is_single_component(std::string("a\0b", 3)));
}

class storage_folders_test : public testing_kit::scratch_root_test {};

TEST_F(storage_folders_test, depot_folders_are_found_only_through_trusted_folders)
{
    if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const auto shared = at("/Users/Shared");
    boost::filesystem::create_directories(shared);
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));

    // Another user made the storage folder first: root never uses it.
    const auto storage = at("/Users/Shared/QUARVO");
    ASSERT_TRUE(testing_kit::run_as_other_user([&] {
        return ::mkdir(storage.c_str(), 0777) == 0 && ::chmod(storage.c_str(), 0777) == 0 &&
               ::mkdir((storage / "depots").c_str(), 0755) == 0;
    }));
    std::error_code ec;
    const auto folder = vyro::pipeline::open_storage_folder(ec);
    ASSERT_TRUE(folder) << ec.message();
    struct stat st;
    ASSERT_EQ(0, ::fstat(folder.native_handle(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_FALSE(vyro::pipeline::find_depot_folder(folder, "1", "core", ec));
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);

    // A depot folder root made is found; one below another user's build
    // folder is not, and that folder goes aside.
    boost::filesystem::create_directories(storage / "depots/1/core");
    EXPECT_TRUE(vyro::pipeline::find_depot_folder(folder, "1", "core", ec)) << ec.message();
    boost::filesystem::create_directories(storage / "depots/2");
    ASSERT_EQ(0, ::chown((storage / "depots/2").c_str(), testing_kit::other_uid, testing_kit::other_gid));
    boost::filesystem::create_directories(storage / "depots/2/core");
    EXPECT_FALSE(vyro::pipeline::find_depot_folder(folder, "2", "core", ec));
    EXPECT_EQ(std::errc::no_such_file_or_directory, ec);
    EXPECT_FALSE(boost::filesystem::exists(storage / "depots/2"));

    EXPECT_FALSE(vyro::pipeline::find_depot_folder(folder, "..", "core", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
    EXPECT_FALSE(vyro::pipeline::find_depot_folder(folder, "1", "core/../../x", ec));
    EXPECT_EQ(std::errc::invalid_argument, ec);
}

}  // namespace
