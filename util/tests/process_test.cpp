#include "vyro/util/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

namespace process = vyro::util::process;

// Restores the arguments that the test program was started with.
class process_test : public ::testing::Test {
protected:
    void SetUp() override { m_saved = process::arguments(); }
    void TearDown() override
    {
        std::vector<const char*> argv;
        for (const auto& a : m_saved)
            argv.push_back(a.c_str());
        process::set_arguments(static_cast<int>(argv.size()), argv.data());
    }
    void set(std::vector<const char*> argv) { process::set_arguments(static_cast<int>(argv.size()), argv.data()); }
    std::vector<std::string> m_saved;
};

TEST_F(process_test, without_a_setter_the_kernels_record_is_used)
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(m_saved.empty());
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), m_saved[0]);
}

TEST_F(process_test, folder_and_name_come_from_argument_zero_as_typed)
{
    struct row { const char* zero; const char* folder; const char* name; };
    const row rows[] = {
        {"/usr/local/bin/quarvo_installer", "/usr/local/bin", "quarvo_installer"},
        {"tool", "", "tool"},
        {"./tool", ".", "tool"},
        {"tool.old.bin", "", "tool.old"},
        {"/Applications/App.app/Contents/MacOS/tool", "/Applications/App.app/Contents/MacOS", "tool"},
        {"../link/to/prog", "../link/to", "prog"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.zero);
        set({r.zero, "--silent"});
        EXPECT_EQ(boost::filesystem::path(r.folder), process::executable_directory());
        EXPECT_EQ(r.name, process::process_name());
    }
}

TEST_F(process_test, no_arguments_give_empty_answers)
{
    process::set_arguments(0, nullptr);
    EXPECT_TRUE(process::arguments().empty());
    EXPECT_TRUE(process::executable_directory().empty());
    EXPECT_EQ("", process::process_name());
    set({});
    EXPECT_EQ("", process::process_name());
}

TEST_F(process_test, arguments_are_copied)
{
    std::string zero = "/opt/first";
    std::vector<const char*> argv{zero.c_str(), "a", ""};
    process::set_arguments(3, argv.data());
    zero.assign("/opt/other");
    EXPECT_EQ((std::vector<std::string>{"/opt/first", "a", ""}), process::arguments());
}

}  // namespace
