/*
 * Checks that a delta between two capsules is refused with publish_error, and that no delta file
 * stays behind, when an input is not a plain capsule or when xdelta3 is missing or fails. The
 * first test pairs a working xdelta3 with bad inputs, the second pairs good capsules with bad
 * programs, so each failure has one cause.
 */
#include "vyro/tools/publisher/delta_encoder.hpp"

#include <gtest/gtest.h>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/publisher/names.hpp"
#include "vyro/tools/publisher/xz_compressor.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using namespace vyro::tools::publisher;

// A minimal capsule with one file.
std::string capsule_with(const std::string& content)
{
    // JSON has no octal numbers, so the mode is written in decimal: 420 is 0644.
    const std::string header = R"({"files":[{"mode":420,"name":"f"}]})";
    std::string out("\x10\x01\x17\x20", 4);
    // The header length is stored as four little-endian bytes. Writing only the low byte works
    // while the header is shorter than 256 bytes; this one has 35.
    out += std::string(1, static_cast<char>(header.size())) + std::string(3, '\0') + header;
    const auto size = static_cast<std::uint32_t>(content.size());
    // The content length follows in the same byte order: the 7 bytes of "payload" give 07 00 00
    // 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(size >> (8 * i)));
    return out + content;
}

TEST(delta_encoder, refuses_anything_but_plain_capsules_before_running_xdelta3)
{
    scratch_folder dir;
    write_file(dir / "capsule", capsule_with("payload"));
    compress_xz(dir / "capsule", dir / "capsule.xz");
    write_file(dir / "plain.txt", "payload");
    // The -k option keeps plain.txt, which is a case of its own below.
    ASSERT_EQ(0, run_program({"gzip", "-k", (dir / "plain.txt").string()}));
    write_file(dir / "empty", "");

    const fs::path xdelta3 = find_xdelta3();
    // Without a real xdelta3 the calls below would throw for that reason, and the test would pass
    // without having checked the inputs.
    ASSERT_FALSE(xdelta3.empty()) << "xdelta3 is not installed";
    for (const char* bad : {"capsule.xz", "plain.txt.gz", "plain.txt", "empty", "missing"}) {
        SCOPED_TRACE(bad);
        // Each bad file is tried as the old and as the new side, since checking one side would not
        // cover the other.
        EXPECT_THROW(encode_capsule_delta(xdelta3, dir / bad, dir / "capsule", dir / "delta"), publish_error);
        EXPECT_THROW(encode_capsule_delta(xdelta3, dir / "capsule", dir / bad, dir / "delta"), publish_error);
        EXPECT_FALSE(fs::exists(dir / "delta"));
    }
}

TEST(delta_encoder, reports_a_failing_or_missing_xdelta3)
{
    scratch_folder dir;
    write_file(dir / "old", capsule_with("old"));
    write_file(dir / "new", capsule_with("new"));
    EXPECT_THROW(encode_capsule_delta("", dir / "old", dir / "new", dir / "delta"), publish_error);
    EXPECT_THROW(encode_capsule_delta(dir / "no-xdelta3", dir / "old", dir / "new", dir / "delta"), publish_error);
    // A program that fails leaves no delta behind.
    EXPECT_THROW(encode_capsule_delta("/bin/false", dir / "old", dir / "new", dir / "delta"), publish_error);
    EXPECT_FALSE(fs::exists(dir / "delta"));
}

}  // namespace
