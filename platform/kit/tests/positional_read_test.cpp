#include "vyro/kit/positional_read.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::kit {
namespace {

// Reads by position from one descriptor: what was asked up to the end of
// the file, the descriptor's own offset never moved, and a read failure
// reported rather than taken for the end.
TEST(positional_read, reads_up_to_the_end_and_reports_failures)
{
    const vyro::testing::scratch_folder scratch("positional-read");
    const std::string text = "0123456789";
    vyro::testing::write_file(scratch / "file", text);
    const int fd = ::open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        std::size_t size;
        std::uint64_t offset;
        std::string expected;
    } cases[] = {
        {10, 0, "0123456789"}, {4, 3, "3456"}, {8, 6, "6789"}, {3, 10, ""}, {3, 1u << 20, ""}, {0, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.offset));
        std::string out(c.size, '\0');
        std::error_code ec = std::make_error_code(std::errc::io_error);
        const std::size_t got = read_at(fd, out.data(), c.size, c.offset, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(c.expected, out.substr(0, got));
        EXPECT_EQ(0, ::lseek(fd, 0, SEEK_CUR));
    }
    ::close(fd);

    // A folder cannot be read: the failure is the error, not an end.
    const int folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    char byte = 0;
    std::error_code ec;
    EXPECT_EQ(0u, read_at(folder, &byte, 1, 0, ec));
    EXPECT_EQ(EISDIR, ec.value());
    ::close(folder);
}

}  // namespace
}  // namespace vyro::kit
