/*
 * Checks two scanners that walk JSON text and give the offset of the first opening bracket past a
 * bound, or npos when the bounds hold. Each test feeds literal or generated texts to a scanner and
 * compares offsets, which are zero-based. The first scanner bounds depth alone; the second also
 * bounds how many objects and arrays the text opens in total. Many rows are not well-formed JSON,
 * so the expected offsets rest on brackets, quotes and backslashes rather than on a full parse.
 */
#include "vyro/util/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vyro::util::json_limits::nesting_overflow;
using vyro::util::json_limits::shape_overflow;
constexpr auto none = std::string::npos;

std::string repeat(const std::string& part, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += part;
    return text;
}

// Opener number n sits at offset n - 1, so the first one past a limit L is at offset L: nested(65)
// with limit 64 gives 64.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(json_nesting_overflow, finds_the_first_opener_past_the_limit)
{
    struct row {
        const char* name;
        std::string text;
        std::size_t limit;
        std::size_t offset;
    };
    // In the row with objects and arrays, the openers are at 0, 5, 6 and 11; the fourth exceeds
    // limit 3, hence 11.
    const row rows[] = {
        {"empty", "", 0, none},
        {"scalar at limit 0", "42", 0, none},
        {"one level at limit 0", "[]", 0, 0},
        {"flat object", R"({"a":1,"b":"x","c":null})", 1, none},
        {"flat array of many members", "[" + repeat("1,", 500) + "1]", 1, none},
        {"siblings do not add up", "[[],{},[],{}]", 2, none},
        {"at the limit", nested(64), 64, none},
        {"one past the limit", nested(65), 64, 64},
        {"objects and arrays count alike", R"({"a":[{"b":[1]}]})", 3, 11},
        {"depth falls back after a close", "[[[]]][[[]]]", 3, none},
        {"the offset is the opener's", "  [ [ [", 2, 6},
        {"brackets inside a string", R"(["[[[[{{{{"])", 1, none},
        {"closers inside a string do not lower the depth", R"([["]]]]"[)", 2, 8},
        {"escaped quote keeps the string open", R"(["\"[[[["])", 1, none},
        {"escaped backslash closes the string", R"(["\\"[)", 1, 5},
        {"backslash outside a string is not an escape", R"([\"[[")", 1, none},
        {"unterminated string hides the rest", R"(["[[[[)", 1, none},
        {"stray closers buy no depth", "]]]]" + std::string(3, '['), 2, 6},
        {"closer at depth zero then nesting", "}[[", 1, 2},
        {"mismatched closers still close", "[}[}[}", 1, none},
        {"unclosed openers", "[[[", 3, none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nesting_overflow(r.text, r.limit), r.offset);
    }
}

TEST(json_nesting_overflow, a_huge_deep_text_stops_at_the_limit)
{
    const std::string text = nested(1000000);
    EXPECT_EQ(nesting_overflow(text, 64), 64u);
}

TEST(json_nesting_overflow, bytes_after_a_nul_are_scanned)
{
    // The explicit length keeps the bytes after the NUL, which the constructor without a length
    // would drop. The third opener is then at offset 3.
    const std::string text("[\0[[", 4);
    EXPECT_EQ(nesting_overflow(text, 2), 3u);
}

// Depth and count bound a text together: a flat text of many small arrays
// passes the depth and meets the count, strings and stray closers buy
// nothing, and a text within both is let through whole.
TEST(json_shape_overflow, finds_the_first_opener_past_either_bound)
{
    struct row {
        const char* name;
        std::string text;
        std::size_t deepest;
        std::size_t containers;
        std::size_t offset;
    };
    // Closing a container lowers the depth but not the count: in "[[],[],[]]" the depth never
    // passes 2, yet the opener at 7 is the fourth container against a bound of 3.
    const row rows[] = {
        {"within both", "{\"a\":[1,[2]],\"b\":{}}", 3, 4, none},
        {"one container too many", "[[],[],[]]", 2, 3, 7},
        {"flat arrays past the count", repeat("[]", 65), 6, 64, 128},
        {"too deep before the count", nested(8), 6, 64, 6},
        {"brackets in strings are not counted", "[\"[[[[\",\"{{{{\"]", 1, 1, none},
        {"an escaped quote keeps the string open", "[\"\\\"[[\"]", 1, 1, none},
        {"stray closers buy no depth", "]]]]" + nested(3), 2, 64, 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(shape_overflow(r.text, r.deepest, r.containers), r.offset);
    }
}

}  // namespace
