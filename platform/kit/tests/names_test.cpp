#include "vyro/kit/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shown_text_cases.hpp"

namespace vyro::kit {
namespace {

// Build ids, depot names and capsule entry parts name folders: only one
// plain component may reach the disk.
TEST(names, one_path_component_or_nothing)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"12345", true},
        {"core", true},
        {".hidden", true},
        {"..b", true},
        {"a b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/abs", false},
        {"a/", false},
        {"/", false},
        {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},
    };
    for (const auto& [name, single] : cases) {
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_EQ(is_one_path_component(name), single);
    }
}

// Every class of ill-formed UTF-8 (Unicode 15, table 3-7), and the edges
// of the well-formed ranges.
TEST(names, utf8_check_refuses_every_ill_formed_class)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain/ascii", true},
        {"caf\xc3\xa9", true},
        {"Dr\xc3\xa4venco", true},
        {"\xc2\x80", true},          // U+0080, the first two-byte form
        {"\xe2\x82\xac", true},      // U+20AC
        {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},      // U+E000, above them
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last code point
        {std::string("a\0b", 3), true},
        {"\xff", false},              // never a lead byte
        {"\x80", false},              // a continuation byte alone
        {"\xc3", false},              // cut short at the end
        {"\xe2\x82", false},          // cut short
        {"\xc3\x28", false},          // bad continuation
        {"\xc0\xaf", false},          // overlong "/"
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xf0\x80\x80\xaf", false},  // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xed\xbf\xbf", false},      // surrogate U+DFFF
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},  // lead byte past U+10FFFF
        {"ok\xe2\x82\xac\xff", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text), valid);
        // Made printable, every class is well-formed, and well-formed text
        // without control characters (here NUL and U+0080) passes unchanged.
        const std::string printable = printable_text(text);
        EXPECT_TRUE(is_valid_utf8(printable)) << printable;
        if (valid && text.find('\0') == std::string::npos && text.find("\xc2\x80") == std::string::npos) {
            EXPECT_EQ(printable, text);
        }
    }
}

TEST(names, printable_text_shows_controls_hidden_characters_and_foreign_bytes_as_escapes)
{
    for (const auto& c : testing::shown_text_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.shown, printable_text(c.text));
    }
    // Line breaks and tabs too: what is printed stays one line.
    EXPECT_EQ("line\\nfeed\\ttab", printable_text("line\nfeed\ttab"));
    // Each input is looked at once: an escape is plain text when shown again.
    const std::string shown = printable_text("\x1b\xc2\x9b\xe2\x80\xae\xff");
    EXPECT_EQ(shown, printable_text(shown));
}

// A link's target is judged on its text: leading ".." may climb the link's
// own folders and no further; ".." after a name could climb out through a
// link of that name, so it is refused.
TEST(names, a_link_stays_inside_its_tree)
{
    const struct {
        const char* entry;
        std::string target;
        bool inside;
    } cases[] = {
        {"l", "file", true},
        {"l", "./a/./b", true},
        {"l", "a//b/", true},
        {"a/l", "../file", true},
        {"a/b/l", "../../file", true},
        {"a/b/l", "../x/y", true},
        {"a/./b//l", "../../file", true},
        {"a//l", "../../file", false},
        {"../l", "file", false},
        {"l", "", false},
        {"l", "/etc/passwd", false},
        {"l", "..", false},
        {"l", "../file", false},
        {"a/l", "../../file", false},
        {"a/l", "x/../../file", false},
        {"a/l", "x/../y", false},
        {"l", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " -> " + ::testing::PrintToString(c.target));
        EXPECT_EQ(link_stays_inside(c.entry, c.target), c.inside);
    }
}

}  // namespace
}  // namespace vyro::kit
