#include "path_rules.hpp"

#include <gtest/gtest.h>

namespace vyro::installer::detail {
namespace {

TEST(path_rules, utf8_check_refuses_every_ill_formed_class)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain/ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},       // U+20AC
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xff", false},              // never a lead byte
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\xc3\x28", false},          // bad continuation
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text), valid);
    }
}

TEST(path_rules, relative_names_stay_inside_their_folder)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> accepted = {
        {"a", {"a"}}, {"a/b", {"a", "b"}}, {"./a//b/.", {"a", "b"}}, {"a/..b", {"a", "..b"}}};
    for (const auto& [name, parts] : accepted) {
        SCOPED_TRACE(name);
        std::vector<std::string> got;
        EXPECT_TRUE(split_relative(name, got));
        EXPECT_EQ(got, parts);
    }
    for (const std::string& name : std::vector<std::string>{"", "/abs", "..", "a/../b", "a/..", ".",
                                                            std::string("a\0b", 3), std::string("\xff")}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        std::vector<std::string> got;
        EXPECT_FALSE(split_relative(name, got));
    }
}

TEST(path_rules, destinations_must_lie_below_the_root)
{
    struct below_case {
        std::string path;
        std::string root;
        bool inside;
        std::vector<std::string> parts;
    };
    const std::vector<below_case> cases = {
        {"/r/Applications/a", "/r", true, {"Applications", "a"}},
        {"/r/Applications/a", "/r/", true, {"Applications", "a"}},
        {"/Applications", "/", true, {"Applications"}},
        {"/r", "/r", true, {}},
        {"/rx/a", "/r", false, {}},
        {"/other/a", "/r", false, {}},
        {"/r/../etc", "/r", false, {}},
        {"r/a", "r", false, {}},
        {"/r/\xff", "/r", false, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path + " in " + test.root);
        std::vector<std::string> got;
        EXPECT_EQ(split_below_root(test.path, test.root, got), test.inside);
        if (test.inside) {
            EXPECT_EQ(got, test.parts);
        }
    }
}

TEST(path_rules, the_tested_tag_is_the_last_brace_group)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{plugin_path}/x", "{plugin_path}"},
        {"{a}/{b}/x", "{b}"},
        {"{a}/{b/x", "{a}"},
        {"{a/}b}", "{a/}b}"},
        {"x}{", ""},
        {"no braces", ""},
        {"{}", "{}"},
    };
    for (const auto& [text, tag] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(last_brace_group(text), tag);
    }
}

}  // namespace
}  // namespace vyro::installer::detail
