#include "scrub.hpp"

// libstdc++ 12's <regex> trips a false maybe-uninitialized warning under -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>
#include <regex>

#include <gtest/gtest.h>

#include "city_hash.hpp"

namespace {

namespace scrub = vyro::crash_reporting::scrub;

std::string hash_of(const std::string& path)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llx",
                  static_cast<unsigned long long>(vyro::crash_reporting::city_hash64(path.data(), path.size())));
    return text;
}

std::string token_of(const std::string& path) { return "path#" + hash_of(path); }

// CityHash64 against published values, in each of its length ranges (0 to
// 16 bytes in four branches, 17 to 32, 33 to 64, and longer in 64-byte
// blocks with a tail).
TEST(city_hash, matches_published_values_in_every_length_range)
{
    using vyro::crash_reporting::city_hash64;
    // Texts and values from the tests of the ch_cityhash102 crate (its
    // src/lib.rs), which reproduce ClickHouse's cityHash64, itself CityHash
    // 1.0.2 (ClickHouse issue 8354); "ab" and "hello world" are answers of
    // ClickHouse's cityHash64.
    const struct {
        std::string text;
        std::uint64_t hash;
    } texts[] = {
        {"", 11160318154034397263ull},
        {"1", 11413460447292444913ull},
        {"12", 12074748272894662792ull},
        {"ab", 1725057946192985918ull},
        {"abc", 4220206313085259313ull},
        {"1234", 11914632649014994877ull},
        {"12345678", 7177601938557627951ull},
        {"123456789", 12390271160407166709ull},
        {"hello world", 0xabe4036b6bb6a0a5ull},
        {"1234567890abcdef", 10283158570132023530ull},
        {"4RNfAbDSysH78xK5s", 16686325262955297357ull},
        {"1234567890abcdefghijklmnopqrstuvwxyz", 6062807976406716385ull},
        {"7zxsqkZNsEoNfRz83hct4HH5ytE3SFvx0MX9ACbDDBZhtUcR30pGvmJIPAoXwJCq", 12341453991847893643ull},
        {"DSDXf2J5gvPZWtzo4qdrdbXw6qGKkVuzrV7zEZA3x6xNnGdQdSTr7YocaJWpgDgzq", 12363235829494951337ull},
        {"DMqhuXQxgAmJ9EOkT1n2lpzu7YD6zKc6ESSDWfJfohaQDwu0ba61bfGMiuS5GXpr0bIVcCtLwRtIVGmK", 12512298373611890505ull},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(city_hash64(t.text.data(), t.text.size()), t.hash);
    }

    // The first column of the table in CityHash's own src/city-test.cc
    // (google/cityhash): CityHash64 of the `length` bytes at offset
    // length * length of a 1 MiB pseudo-random buffer made by that file's
    // setup(), and of the whole buffer. CityHash64 is the same there as in
    // version 1.0.2.
    static std::vector<char> data(std::size_t(1) << 20);
    {
        const std::uint64_t k0 = 0xc3a5c85c97cb3127ull;
        std::uint64_t a = 9;
        std::uint64_t b = 777;
        for (std::size_t i = 0; i < data.size(); ++i) {
            a = (a ^ (a >> 41)) * k0 + b;
            b = (b ^ (b >> 41)) * k0 + i;
            data[i] = static_cast<char>(static_cast<std::uint8_t>(b >> 37));
        }
    }
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } rows[] = {
        {0, 0x9ae16a3b2f90404full},   {1, 0x75e9dee28ded761dull},   {3, 0x69cfe9fca1cc683aull},
        {4, 0x675b04c582a34966ull},   {8, 0xf214b86cffeab596ull},   {9, 0xeba670441d1a4f7dull},
        {16, 0x2994f9245194a7e2ull},  {17, 0x32e2ed6fa03e5b22ull},  {32, 0x81247c01ab6a9cc1ull},
        {33, 0xc17f3ebd3257cb8bull},  {64, 0x16468c55a1b3f2b4ull},  {65, 0x8015f298161f861eull},
        {66, 0x71e244d7e2843a41ull},  {100, 0x1e0ee26b7044741bull}, {297, 0x1984adb7bcfec495ull},
        {298, 0x66f613698d2263a7ull},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        EXPECT_EQ(city_hash64(data.data() + r.length * r.length, r.length), r.hash);
    }
    EXPECT_EQ(city_hash64(data.data(), data.size()), 0x50cf2a1c284f5a5aull);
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
        // Searching again from the start, "C:\\" and the new token's "path"
        // form a path of their own; its token goes in front of the rest.
        {"drive in front of a replaced path", "C:\\D:\\foo", token_of("C:\\path") + "#" + hash_of("D:\\foo")},
        {"two drives in front of a replaced path", "B:\\C:\\D:\\foo",
         token_of("B:\\path") + "#" + hash_of("C:\\path") + "#" + hash_of("D:\\foo")},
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
    // Drives in front of a path: each completes a path with the token made
    // after it, so the chain becomes one token of 1000 hashes.
    std::string chain;
    for (int i = 0; i < 1000; ++i)
        chain += "C:\\";
    const std::string tokens = scrub::windows_paths(chain + "xy");
    EXPECT_EQ(tokens.find('\\'), std::string::npos);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), '#'), 1000);
    EXPECT_EQ(tokens.substr(tokens.rfind('#') + 1), hash_of("C:\\xy"));
    EXPECT_EQ(scrub::windows_paths(chain + "x"), chain + "x");
    // The same a megabyte long, in linear time.
    std::string long_chain;
    while (long_chain.size() < n)
        long_chain += "C:\\";
    EXPECT_EQ(scrub::windows_paths(long_chain + "xy").find('\\'), std::string::npos);
}

// --- against the patterns themselves, on texts up to 1 KB --------------------

// The rules as their patterns state them, through std::regex: ECMAScript
// grammar, one left-to-right pass per rule, the Windows rule repeated from the
// start of the text until nothing matches.
struct reference_rules {
    const std::regex credentials{"((?:password)|(?:token)|(?:username)).*", std::regex::icase};
    const std::regex machine{R"((\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+))"};
    const std::regex markup{"<[^>]*>"};
    const std::regex windows{R"([a-zA-Z]:\\+[\\\w .()-]+[\w])"};
    const std::regex users{R"(\/Users\/[^\/]+\/?)"};
    const std::regex homes{R"(\/home\/[^\/]+\/?)"};
    const std::regex emails{R"(\b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b)"};

    std::string windows_paths(std::string text) const
    {
        std::smatch match;
        while (std::regex_search(text, match, windows))
            text = match.prefix().str() + token_of(match.str()) + match.suffix().str();
        return text;
    }
    std::string all(const std::string& text) const
    {
        std::string t = std::regex_replace(text, credentials, "[line clipped after '$1']");
        t = std::regex_replace(t, machine, "$1[machine-name]");
        t = std::regex_replace(t, markup, "<html_tag_removed>");
        t = windows_paths(t);
        t = std::regex_replace(t, users, "/Users/<name>/");
        t = std::regex_replace(t, homes, "/home/<name>/");
        return std::regex_replace(t, emails, scrub::email_placeholder);
    }
};

// Runs `body` on a thread with a stack of 512 MiB: libstdc++'s std::regex
// recurses once per character, and a sanitizer's frames are large. The test
// code alone uses std::regex, and only on texts of at most 1 KB.
void on_a_large_stack(const std::function<void()>& body)
{
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, std::size_t(512) << 20), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
}

// Texts of 0 to 1024 bytes: any byte value, mixed with pieces of every shape
// the rules look for, so that matches, near misses and their chains and
// overlaps are common.
std::string random_text(std::mt19937& engine)
{
    static const std::vector<std::string> pieces = {
        "password", "PassWord", "token", "TOKEN", "username", "user",        "Users/",     "/Users/",
        "/home/",   "/",        "<",     ">",     "<b>",      "@",           ".",          ".com",
        "a@b.cd",   "x.y",      "C:\\",  "c:",    "Z:\\",     ":\\",         "\\",         "\\\\",
        " ",        "  ",       "\n",    "\r",    "\t",       "(",           ")",          "-",
        "_",        "%",        "+",     "^",     "[",        "`",           "path",       "#",
        "Mon ",     "Jan ",     "2 ",    "15 ",   "4 ",       "05:06:07.89", " 1.5 2.25 ", "w w w 1 2 3:4:5.6 7.8 9.0 ",
        "abc",      "e",        "f",     "9",     "0a",       "\xc3\xa9",    "\xff",       std::string(1, '\0'),
    };
    std::uniform_int_distribution<std::size_t> length(0, 1024);
    std::uniform_int_distribution<int> coin(0, 2);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    const std::size_t target = length(engine);
    std::string text;
    while (text.size() < target)
        text += coin(engine) == 0 ? std::string(1, static_cast<char>(byte(engine))) : pieces[piece(engine)];
    text.resize(target);
    return text;
}

TEST(scrub, texts_up_to_one_kilobyte_give_what_the_patterns_give)
{
    on_a_large_stack([] {
        const reference_rules reference;
        // Fixed seeds, so that a failure can be run again.
        for (const unsigned seed : {20201111u, 7u, 365u}) {
            SCOPED_TRACE(seed);
            std::mt19937 engine(seed);
            for (int i = 0; i < 2000; ++i) {
                const std::string text = random_text(engine);
                // The Windows rule on its own first: its chains are the
                // subtle part.
                ASSERT_EQ(scrub::windows_paths(text), reference.windows_paths(text)) << "input: " << text;
                ASSERT_EQ(scrub::all(text), reference.all(text)) << "input: " << text;
            }
        }
    });
}

}  // namespace
