#include "vyro/iokit/platform_uuid.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

class platform_uuid_test : public vyro::testing::scratch_root_test {
protected:
    void write_machine_id(const std::string& text) { vyro::testing::write_file(m_root / "etc" / "machine-id", text); }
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
