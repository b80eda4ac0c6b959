/*
 * Checks the derived identifier against two other implementations, a short Python script and
 * libsystemd, so that a swapped key and message or wrong version bits show up as a mismatch. The
 * fixture writes a machine id below the scratch root, platform_uuid() reads it from there, and the
 * results are compared as text. The libsystemd comparison is skipped on a machine where it cannot
 * run.
 */
#include "vyro/iokit/platform_uuid.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-id128.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>
#include "vyro/kit/child_process.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

class platform_uuid_test : public vyro::testing::scratch_root_test {
protected:
    void write_machine_id(const std::string& text) { vyro::testing::write_file(m_root / "etc" / "machine-id", text); }

    // The identifier as an independent implementation derives it (Python's
    // hmac module, the steps of sd_id128_get_machine_app_specific(3)).
    std::string python_reference(const std::string& machine_id)
    {
        const auto out = m_root / "reference.txt";
        vyro::kit::child_process python("/usr/bin/python3");
        python.add_argument("-c");
        python.add_argument("import hmac, hashlib, sys, uuid\n"
                            "d = bytearray(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]),"
                            " hashlib.sha256).digest()[:16])\n"
                            "d[6] = (d[6] & 0x0F) | 0x40\n"
                            "d[8] = (d[8] & 0x3F) | 0x80\n"
                            "open(sys.argv[3], 'w').write(str(uuid.UUID(bytes=bytes(d))).upper())\n");
        // After -c and the script, these become sys.argv[1] to sys.argv[3]: key, message and
        // output file, so their order must match the script.
        python.add_argument(machine_id);
        python.add_argument(vyro::iokit::product_application_id);
        python.add_argument(out.string());
        // The script must have ended before its file is read. A run that leaves no file gives an
        // empty string, so a comparison with a real identifier fails too.
        EXPECT_EQ(vyro::kit::child_process::wait_for_exit(python.spawn()), 0);
        std::ifstream in(out.string());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(platform_uuid_test, identifier_is_the_application_specific_form_never_the_machine_id)
{
    for (const char* id :
         {"0123456789abcdef0123456789abcdef", "fedcba98765432100123456789abcdef", "00000000000000000000000000000001"}) {
        SCOPED_TRACE(id);
        write_machine_id(std::string(id) + "\n");
        const std::string uuid = vyro::iokit::platform_uuid();
        EXPECT_EQ(uuid, python_reference(id));
        ASSERT_EQ(uuid.size(), 36u);
        // Index 14 opens the third group, after 8 digits, a hyphen, 4 digits and a hyphen.
        EXPECT_EQ(uuid[14], '4');  // version 4
        std::string digits;
        for (char c : uuid)
            if (c != '-')
                digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Hyphens and upper case are taken off first; otherwise the texts would differ even if the
        // raw id came back.
        EXPECT_NE(digits, id);
    }
    // Upper-case digits in the file name the same machine.
    write_machine_id("FEDCBA98765432100123456789ABCDEF");
    const std::string upper = vyro::iokit::platform_uuid();
    write_machine_id("fedcba98765432100123456789abcdef\n");
    EXPECT_EQ(upper, vyro::iokit::platform_uuid());
}

TEST_F(platform_uuid_test, matches_libsystemd_on_this_machine)
{
    // Reads the real file, not the scratch one, because libsystemd takes the machine id from the
    // system; the same id is written below the scratch root further down.
    std::ifstream real("/etc/machine-id");
    std::string id;
    if (!std::getline(real, id) || id.size() != 32)
        GTEST_SKIP() << "this machine has no /etc/machine-id to compare with";
    sd_id128_t app{};
    ASSERT_EQ(sd_id128_from_string(vyro::iokit::product_application_id, &app), 0);
    sd_id128_t expected{};
    const int result = sd_id128_get_machine_app_specific(app, &expected);
    if (result < 0)
        GTEST_SKIP() << "libsystemd cannot read the machine id here: " << result;
    char text[SD_ID128_UUID_STRING_MAX];
    std::string reference = sd_id128_to_uuid_string(expected, text);
    // libsystemd prints lower-case digits, while platform_uuid() prints upper-case ones.
    for (auto& c : reference)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_machine_id(id + "\n");
    EXPECT_EQ(vyro::iokit::platform_uuid(), reference);
}

TEST_F(platform_uuid_test, missing_or_malformed_machine_id_gives_empty_text)
{
    // Nothing has been written yet, so this is the missing file; it has to come before the loop.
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
