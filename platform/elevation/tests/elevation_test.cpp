#include "vyro/elevation/elevation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::elevation {
namespace {

namespace fs = boost::filesystem;

class elevation_test : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(0, ::chdir("/")); }

    // A program that writes each of its arguments on a line of `record`.
    fs::path recorder(const fs::path& where, const fs::path& record)
    {
        fs::create_directories(where.parent_path());
        std::ofstream out(where.string());
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\nexit 0\n";
        out.close();
        ::chmod(where.c_str(), 0755);
        return where;
    }

    static std::string read(const fs::path& path) { return vyro::testing::read_file(path); }

    const vyro::testing::scratch_root m_scratch_root{"elevation"};
    const fs::path m_root = m_scratch_root.root();
};

TEST_F(elevation_test, command_vector_goes_through_pkexec_unless_root)
{
    const std::vector<std::string> arguments = {"--a", "", "b c"};
    EXPECT_EQ((std::vector<std::string>{"/opt/x", "--a", "b c"}), command_vector("/opt/x", arguments, true));
    EXPECT_EQ((std::vector<std::string>{(m_root / "usr/bin/pkexec").string(), "/opt/x", "--a", "b c"}),
              command_vector("/opt/x", arguments, false));
}

TEST_F(elevation_test, hostile_path_and_arguments_run_exactly_one_program)
{
    const fs::path folder = m_root / "it's \"x\"; touch pwned $(touch pwned2)";
    const fs::path program = recorder(folder / "set up; touch pwned3 `touch pwned4`", m_root / "record");
    const std::vector<std::string> arguments = {"'; touch pwned5; '", "\"$(touch pwned6)\"", "a b"};
    ASSERT_EQ(0, ::chdir(m_root.c_str()));
    const auto outcome = run_as_administrator(program.string(), arguments);
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(0, outcome.exit_code);
    EXPECT_TRUE(outcome.succeeded());
    if (::geteuid() == 0) {
        EXPECT_EQ("'; touch pwned5; '\n\"$(touch pwned6)\"\na b\n", read(m_root / "record"));
    }
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        EXPECT_NE(0u, entry.path().filename().string().find("pwned")) << entry.path();
}

TEST_F(elevation_test, outcomes_of_failures)
{
    const auto relative = run_as_administrator("bin/tool", {});
    EXPECT_FALSE(relative.started);
    EXPECT_NE(std::string::npos, relative.error.find("bin/tool"));

    const auto missing = run_as_administrator((m_root / "missing").string(), {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());

    const fs::path failing = m_root / "fail";
    {
        std::ofstream out(failing.string());
        out << "#!/bin/sh\nexit 3\n";
    }
    ::chmod(failing.c_str(), 0755);
    const auto failed = run_as_administrator(failing.string(), {});
    if (::geteuid() == 0) {
        EXPECT_TRUE(failed.started);
        EXPECT_EQ(3, failed.exit_code);
        EXPECT_FALSE(failed.succeeded());
    }
}

}  // namespace
}  // namespace vyro::elevation
