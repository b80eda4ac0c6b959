/*
 * Tests three string functions: two cut a path into parts and refuse one that could leave its
 * folder, and one picks a tag out of a text. No case touches the disk.
 */
#include "path_rules.hpp"

#include <gtest/gtest.h>

namespace vyro::installer::detail {
namespace {

TEST(path_rules, relative_names_stay_inside_their_folder)
{
    // Empty and "." parts are dropped, so "./a//b/." gives a and b. Only a whole part ".." is
    // refused; "..b" is an ordinary name.
    const std::vector<std::pair<std::string, std::vector<std::string>>> accepted = {
        {"a", {"a"}}, {"a/b", {"a", "b"}}, {"./a//b/.", {"a", "b"}}, {"a/..b", {"a", "..b"}}};
    for (const auto& [name, parts] : accepted) {
        SCOPED_TRACE(name);
        std::vector<std::string> got;
        EXPECT_TRUE(split_relative(name, got));
        EXPECT_EQ(got, parts);
    }
    // A name that leaves no part, such as ".", is refused too. The length 3 keeps the NUL byte in
    // the string, and the byte \xff never occurs in UTF-8.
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
    // The root is matched by whole parts, so "/rx/a" is not inside "/r". The root itself is inside
    // with no parts, and a relative root is refused.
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
    // The results fit taking the last "}" and then the nearest "{" before it: "{a}/{b/x" gives
    // "{a}", and "x}{" gives nothing.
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
