/*
 * Checks that random identifiers print in one fixed form and do not repeat, within a thread or
 * across a fork, and that the text gives the bytes in order.
 */
#include "vyro/kit/guid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

bool is_lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(guid, random_identifiers_are_32_lower_case_hex_digits_and_distinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const std::string text = vyro::kit::guid::from_random().to_string();
        ASSERT_EQ(32u, text.size());
        ASSERT_TRUE(is_lower_hex(text)) << text;
        // Two digits print each byte, so index 12 is the high digit of byte 6.
        ASSERT_EQ('4', text[12]) << text;  // version nibble
        ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(guid, text_follows_the_bytes)
{
    vyro::kit::guid::bytes_t bytes{};
    // Times 17 doubles a hex digit: byte 10 becomes 170, 0xaa, and byte 15 becomes 255, the most a
    // byte holds.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ("00112233445566778899aabbccddeeff", vyro::kit::guid(bytes).to_string());
    EXPECT_EQ(std::string(32, '0'), vyro::kit::guid().to_string());
}

// The per-thread random buffer is copied by fork(); the child must not hand
// out the identifiers the parent will.
TEST(guid, a_forked_child_does_not_repeat_the_parents_identifiers)
{
    vyro::kit::guid::from_random();  // fill the buffer
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string text = vyro::kit::guid::from_random().to_string();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    const std::string mine = vyro::kit::guid::from_random().to_string();
    char buffer[64] = {};
    // The parent has closed its own write end, so a child that dies without writing makes this
    // read return 0 instead of blocking for good.
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(32, got);
    EXPECT_NE(mine, std::string(buffer, 32));
}

}  // namespace
