/*
 * Checks free functions on strings against tables of inputs and expected results: hex encoding and
 * decoding, the order of version numbers, replacing text, joining a route and recognising numbers.
 * The tests share no state and can run in any order. Where a table is looped over, a trace names
 * the row that failed.
 */
#include "vyro/util/string_helper.hpp"

#include <gtest/gtest.h>

namespace sh = vyro::util::string_helper;

namespace {

TEST(string_helper, hex_encoding_gives_two_digits_per_byte_in_either_case)
{
    EXPECT_EQ("0aff", sh::to_hex_string(std::string("\x0a\xff", 2), false));
    EXPECT_EQ("0AFF", sh::to_hex_string(std::string("\x0a\xff", 2), true));
    EXPECT_EQ("", sh::to_hex_string("", false));
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    // The 256 bytes give 512 digits, with byte n at position 2n: position 254 is byte 127, so
    // "7f80" spans the step to values that are negative in a signed char, and 506 is byte 253.
    const std::string hex = sh::to_hex_string(every_byte, false);
    ASSERT_EQ(512u, hex.size());
    EXPECT_EQ("00010203", hex.substr(0, 8));
    EXPECT_EQ("7f80", hex.substr(254, 4));
    EXPECT_EQ("fdfeff", hex.substr(506));
    EXPECT_EQ(every_byte, sh::decode_hex(hex));
    EXPECT_EQ(every_byte, sh::decode_hex(sh::to_hex_string(every_byte, true)));
}

TEST(string_helper, hex_decoding_accepts_mixed_case_and_refuses_bad_text)
{
    EXPECT_EQ(std::string("\x0a\xff", 2), sh::decode_hex("0aFf"));
    EXPECT_EQ(std::string(), sh::decode_hex(""));
    // The length is given because "\0" taken as a C string would be empty.
    EXPECT_EQ(std::string("\0", 1), sh::decode_hex("00"));

    struct row {
        const char* text;
        const char* error;
    };
    const row rows[] = {
        {"0af", "hex_string has an odd number of digits!"},
        {"zz", "not a hexadecimal digit!"},
        // A bad digit after good ones: no partial result, just the error.
        {"0a0g", "not a hexadecimal digit!"},
        {"0 ", "not a hexadecimal digit!"},
        {"0x", "not a hexadecimal digit!"},
        // Odd length is reported before any digit is looked at.
        {"zzz", "hex_string has an odd number of digits!"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        try {
            sh::decode_hex(r.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(r.error, e.what());
        }
    }
    // These characters sit right beside the valid ranges: '/' and ':' around the digits, '@'
    // before 'A', '`' before 'a', and the two letters after 'F' and 'f'.
    for (char c : std::string("gG/:@`")) {
        SCOPED_TRACE(c);
        EXPECT_THROW(sh::decode_hex_nibble(c), std::runtime_error);
    }
    EXPECT_EQ(15, sh::decode_hex_nibble('F'));
    EXPECT_EQ(10, sh::decode_hex_nibble('a'));
    EXPECT_EQ(9, sh::decode_hex_nibble('9'));
}

TEST(string_helper, version_comparison_is_numeric_and_needs_equal_lengths)
{
    struct row {
        const char* lhs;
        const char* rhs;
        bool lower;
    };
    // Parts are compared as numbers, so 1.2 is lower than 1.10 because 2 < 10, although as text
    // "10" sorts before "2". With different numbers of parts the answer is false both ways round,
    // so false does not mean greater or equal. Parts without leading digits tie, as in 1.a and
    // 1.b, while "3beta" counts as 3.
    const row rows[] = {
        {"1.2", "1.10", true},
        {"1.10", "1.2", false},
        {"1.2", "1.2", false},
        {"1.2", "1.2.1", false},
        {"1.2.1", "1.2", false},
        {"1.2", "1.2.0", false},
        {"1..2", "1.3", true},
        {"01.2", "1.3", true},
        {"1.x", "2.y", true},
        {"1.a", "1.b", false},
        {"3beta", "4", true},
        {"-1", "0", true},
        {"", "", false},
        {"1.2.", "1.3.", true},
        {"2.0", "10.0", true},
        {"99999999999", "1", false},
        {"1.99999999999", "2.0", true},
        {"2.99999999999", "2.0", false},
        {" 1.2", "1.3", true},
        {"10.1", "9.9", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.lhs) + " < " + r.rhs);
        EXPECT_EQ(r.lower, sh::compare_version_number(r.lhs, r.rhs));
    }
}

TEST(string_helper, replace_all_never_searches_replaced_text)
{
    struct row {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    };
    // The search goes on behind the inserted text, so "a" to "aa" ends after one replacement.
    // Matches are taken from the left without overlap: "aaa" has one "aa" and keeps its last "a",
    // giving "ba". An empty search text leaves the input as it is.
    const row rows[] = {
        {"com.vyro.agent.plist", ".plist", "", "com.vyro.agent"},
        {"unchanged", "x", "y", "unchanged"},
        {"a", "a", "aa", "aa"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"C:\\\\Games\\\\x", "\\\\", "\\", "C:\\Games\\x"},
        {"", "a", "b", ""},
        {"text", "", "x", "text"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.result, sh::replace_all(r.text, r.from, r.to));
    }
}

TEST(string_helper, remote_route_is_origin_then_path)
{
    // The path is the first argument, although the origin comes first in the result.
    EXPECT_EQ("origin/path", sh::format_remote_route("/path", "origin"));
    EXPECT_EQ("/path", sh::format_remote_route("/path", ""));
    // Percent signs on either side come out unchanged, so neither argument may be used as a format
    // string.
    EXPECT_EQ("50%/%s", sh::format_remote_route("/%s", "50%"));
}

TEST(string_helper, is_numeric_takes_whole_strtod_numbers_only)
{
    struct row {
        // A std::string and not a C string, so that the row with an embedded NUL keeps its three
        // characters.
        std::string text;
        bool numeric;
    };
    // strtod on its own skips leading blanks and accepts "inf" and "nan", which are refused here,
    // while exponents and hexadecimal pass. In "5\0x" it would stop at the NUL after a valid 5,
    // but the text goes on and so is not numeric.
    const row rows[] = {
        {"", false},    {" 5", false},  {"5", true},   {"-5", true},        {"5 ", false},
        {"abc", false}, {"1e5", true},  {".5", true},  {"0x1A", true},      {"12abc", false},
        {"inf", false}, {"nan", false}, {"730", true}, {"\t1", false},      {std::string("5\0x", 3), false},
        {"+", false},   {"-", false},   {".", false},  {"\xc3\xa9", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.numeric, sh::is_numeric(r.text));
    }
}

}  // namespace
