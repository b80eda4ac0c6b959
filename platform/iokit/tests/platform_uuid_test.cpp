#include "vyro/iokit/platform_uuid.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>

namespace {

class platform_uuid_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("iokit-uuid-%%%%-%%%%");
        boost::filesystem::create_directories(m_root / "etc");
        ::setenv("VYRO_FS_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("VYRO_FS_ROOT");
        boost::filesystem::remove_all(m_root);
    }
    void write_machine_id(const std::string& text)
    {
        std::ofstream(m_root / "etc" / "machine-id", std::ios::binary) << text;
    }
    boost::filesystem::path m_root;
};

TEST_F(platform_uuid_test, machine_id_becomes_upper_case_dashed_uuid)
{
    write_machine_id("0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ("01234567-89AB-CDEF-0123-456789ABCDEF", vyro::iokit::platform_uuid());
    write_machine_id("fedcba98765432100123456789ABCDEF");
    EXPECT_EQ("FEDCBA98-7654-3210-0123-456789ABCDEF", vyro::iokit::platform_uuid());
}

TEST_F(platform_uuid_test, missing_or_malformed_machine_id_gives_empty_text)
{
    EXPECT_EQ("", vyro::iokit::platform_uuid());
    const char* bad[] = {
        "",
        "uninitialized\n",
        "0123456789abcdef0123456789abcde\n",     // 31 digits
        "0123456789abcdef0123456789abcdef0\n",   // 33 digits
        "0123456789abcdef0123456789abcdeg\n",    // not hexadecimal
        "0123456789abcdef0123456789abcdef\n\n",  // more than one line end
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        write_machine_id(text);
        EXPECT_EQ("", vyro::iokit::platform_uuid());
    }
}

}  // namespace
