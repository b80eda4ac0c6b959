#include "scrub.hpp"

// libstdc++ 12's <regex> trips a false maybe-uninitialized warning under -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "city_hash.hpp"

namespace {

namespace scrub = vyro::crash_reporting::scrub;

std::string token_of(const std::string& path)
{
    char text[32];
    std::snprintf(text, sizeof text, "path#%llx",
                  static_cast<unsigned long long>(vyro::crash_reporting::city_hash64(path.data(), path.size())));
    return text;
}

TEST(city_hash, matches_published_values_of_the_version_1_0_form)
{
    // ClickHouse, which vendors CityHash 1.0.2, answers these for cityHash64.
    EXPECT_EQ(vyro::crash_reporting::city_hash64("ab", 2), 1725057946192985918ull);
    EXPECT_EQ(vyro::crash_reporting::city_hash64("hello world", 11), 0xabe4036b6bb6a0a5ull);
    EXPECT_EQ(vyro::crash_reporting::city_hash64("", 0), 0x9ae16a3b2f90404full);
}

TEST(scrub, table_of_texts)
{
    const std::string mail = scrub::email_placeholder;
    struct row {
        const char* name;
        std::string in;
        std::string out;
    };
    const row rows[] = {
        {"empty", "", ""},
        {"nothing to remove", "plain text, 42 items.\n", "plain text, 42 items.\n"},
        {"password then next line", "Password: hunter2\nsecond line", "[line clipped after 'Password']\nsecond line"},
        {"first word of a line wins", "username=bob token=abc\nTOKEN x",
         "[line clipped after 'username']\n[line clipped after 'TOKEN']"},
        {"inside a longer word", "mytokens are here", "my[line clipped after 'token']"},
        {"carriage return ends the line", "token 1\r\nok", "[line clipped after 'token']\r\nok"},
        {"machine name", "Mon Jan 2 15 4 05:06:07.123 1.5 2.25 host.local rest",
         "Mon Jan 2 15 4 05:06:07.123 1.5 2.25 [machine-name] rest"},
        {"machine prefix needs single spaces", "Mon Jan 2  15 4 05:06:07.123 1.5 2.25 host",
         "Mon Jan 2  15 4 05:06:07.123 1.5 2.25 host"},
        {"bold tags", "<b>word</b>", "<html_tag_removed>word<html_tag_removed>"},
        {"lone angle bracket", "a < b", "a < b"},
        {"tag over lines", "x<a\nb>y", "x<html_tag_removed>y"},
        {"mail in brackets goes with the tag", "to <bob@example.com>", "to <html_tag_removed>"},
        {"windows path then colon", "C:\\Users\\bob\\file.txt: not found",
         token_of("C:\\Users\\bob\\file.txt") + ": not found"},
        {"windows path takes following words", "open D:\\Games\\My Game (x86)\\run.exe failed, code",
         "open " + token_of("D:\\Games\\My Game (x86)\\run.exe failed") + ", code"},
        {"same path twice", "C:\\a\\b, C:\\a\\b", token_of("C:\\a\\b") + ", " + token_of("C:\\a\\b")},
        {"two paths", "C:\\a\\b:D:\\c\\d", token_of("C:\\a\\b") + ":" + token_of("D:\\c\\d")},
        {"path needs a word character after the backslashes", "C:\\\\ .", "C:\\\\ ."},
        {"drive in front of a replaced path", "C:\\D:\\foo", token_of("C:\\" + std::string("path"))},
        {"mac user folder", "/Users/bob/Library/Logs", "/Users/<name>/Library/Logs"},
        {"mac user folder at the end", "see /Users/bob", "see /Users/<name>/"},
        {"mac user name with words", "/Users/bob smith and more", "/Users/<name>/"},
        {"no name", "/Users//x", "/Users//x"},
        {"linux home", "/home/alice/.config/x", "/home/<name>/.config/x"},
        {"user folder made after markup keeps its name tag", "/Users/<b>/x", "/Users/<name>/x"},
        {"mail", "write to bob.smith+x@mail.example.com now", "write to " + mail + " now"},
        {"mail with A-z range character", "a^b@host.org", mail},
        {"mail needs a dot and two letters", "bob@localhost bob@x.c", "bob@localhost bob@x.c"},
        {"mail takes the longest domain", "x@a.b.cd.ef!", mail + "!"},
        {"clipped line keeps the word", "token@example.com", "[line clipped after 'token']"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(scrub::all(r.in), r.out);
    }
}

// The regular expressions themselves, for short texts where std::regex is safe.
std::string by_regex(const std::regex& pattern, const std::string& text, const std::string& replacement)
{
    return std::regex_replace(text, pattern, replacement);
}

std::string paths_by_regex(std::string text)
{
    static const std::regex pattern(R"([a-zA-Z]:\\+[\\\w .()-]+[\w])");
    std::smatch match;
    while (std::regex_search(text, match, pattern))
        text = match.prefix().str() + token_of(match.str()) + match.suffix().str();
    return text;
}

TEST(scrub, each_rule_finds_what_its_pattern_finds)
{
    struct rule {
        const char* name;
        const char* alphabet;
        std::function<std::string(const std::string&)> ours;
        std::function<std::string(const std::string&)> reference;
    };
    const std::regex credentials("((?:password)|(?:token)|(?:username)).*", std::regex::icase);
    const std::regex machine(R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))");
    const std::regex markup("<[^>]*>");
    const std::regex users(R"(\/Users\/[^\/]+\/?)");
    const std::regex emails(R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)");
    const rule rules[] = {
        {"credentials", "pasword tokenuPAST\n\r x", scrub::credentials,
         [&](const std::string& t) { return by_regex(credentials, t, "[line clipped after '$1']"); }},
        {"machine name", "a1 :.\n9_", scrub::machine_name,
         [&](const std::string& t) { return by_regex(machine, t, "$1[machine-name]"); }},
        {"markup", "<>a\n", scrub::markup,
         [&](const std::string& t) { return by_regex(markup, t, "<html_tag_removed>"); }},
        {"windows paths", "Cc:\\ .()-_#p/", scrub::windows_paths, paths_by_regex},
        {"user folders", "/Users x\n", [](const std::string& t) { return scrub::user_folders(t, "/Users/"); },
         [&](const std::string& t) { return by_regex(users, t, "/Users/<name>/"); }},
        {"emails", "ab@.-_^[%+ 1Z", scrub::emails,
         [&](const std::string& t) { return by_regex(emails, t, scrub::email_placeholder); }},
    };
    std::mt19937 engine(20201111);
    for (const auto& r : rules) {
        SCOPED_TRACE(r.name);
        const std::string alphabet = r.alphabet;
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<std::size_t> length(0, 24);
        for (int i = 0; i < 4000; ++i) {
            std::string text(length(engine), ' ');
            for (auto& c : text)
                c = alphabet[pick(engine)];
            // Seed some inputs with the shapes the rule looks for.
            if (i % 3 == 0 && std::string(r.name) == "machine name")
                text = "a b c 1 2 3:4:5.6 7.8 9.0 " + text;
            if (i % 3 == 0 && std::string(r.name) == "user folders")
                text = "/Users/" + text;
            ASSERT_EQ(r.ours(text), r.reference(text)) << "input: " << text;
        }
    }
}

TEST(scrub, long_texts_take_linear_time_and_do_not_crash)
{
    // Texts that make a backtracking matcher recurse or retry at every position.
    const std::size_t n = 1u << 20;
    const std::string texts[] = {
        std::string(n, 'a'),
        std::string(n, '<'),
        "a" + std::string(n, '@') + ".com",
        [&] {
            std::string t;
            while (t.size() < n)
                t += "a.a";
            return t + "@" + std::string(n / 4, 'b') + ".";
        }(),
        "C:\\" + std::string(n, ' '),
        [&] {
            std::string t;
            while (t.size() < n)
                t += "C:\\";
            return t + "x";
        }(),
        [&] {
            std::string t;
            while (t.size() < n)
                t += "C:\\a ";
            return t;
        }(),
        "/Users/" + std::string(n, 'x'),
        [&] {
            std::string t;
            while (t.size() < n)
                t += "w w w 1 2 ";
            return t;
        }(),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 16));
        const std::string out = scrub::all(text);
        EXPECT_FALSE(out.empty());
    }
    // The chained drive case collapses into one token.
    std::string chain;
    for (int i = 0; i < 1000; ++i)
        chain += "C:\\";
    EXPECT_EQ(scrub::windows_paths(chain + "xy").find('\\'), std::string::npos);
    EXPECT_EQ(scrub::windows_paths(chain + "x"), chain + "x");
}

}  // namespace
