// GCC 12 warns inside libstdc++'s regex compiler at -O2 (a known false
// positive, reported at the standard headers, so before any include); the
// pattern is compiled here only as the reference.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "vyro/util/pipeline_uri.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

using vyro::util::pipeline_uri;
using vyro::util::pipeline_uri_scanner;

namespace {

// Being valid needs a full match, two non-empty parts and no ".." part in the file path. The parts
// can be filled in even when the text is not valid.
TEST(pipeline_uri, parses_whole_texts_only)
{
    struct row {
        std::string text;
        bool valid;
        std::string depot;
        std::string filepath;
    };
    const row rows[] = {
        {"pipeline://core/bin/app.txt", true, "core", "bin/app.txt"},
        {"pipeline://Core_2/a/b/c.d.e", true, "Core_2", "a/b/c.d.e"},
        {"pipeline://core//", true, "core", "/"},
        {"pipeline://core/", false, "core", ""},
        {"pipeline:///file", false, "", "file"},
        {"pipeline:///", false, "", ""},
        {"pipeline://core/bin/app-1.txt", false, "", ""},
        {"pipeline://core/bin/app 1.txt", false, "", ""},
        {"pipeline://core/a%20b", false, "", ""},
        {"pipeline://core/a?x=1", false, "", ""},
        {"PIPELINE://core/a", false, "", ""},
        {" pipeline://core/a", false, "", ""},
        {"xpipeline://core/a", false, "", ""},
        {"pipeline://core.v2/a", false, "", ""},
        {"pipeline://core", false, "", ""},
        {"pipeline://core/a\n", false, "", ""},
        {"pipeline://core/\xc3\xa9", false, "", ""},
        {"", false, "", ""},
        // A ".." part would leave the depot's folder once joined to it.
        {"pipeline://core/..", false, "", ""},
        {"pipeline://core/../etc/passwd", false, "", ""},
        {"pipeline://core/a/../../b", false, "", ""},
        {"pipeline://core/a/..", false, "", ""},
        {"pipeline://core//..//x", false, "", ""},
        {"pipeline://core/a..b/..c/d../...", true, "core", "a..b/..c/d../..."},
        {"pipeline://core/./a/.", true, "core", "./a/."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const pipeline_uri uri(r.text);
        EXPECT_EQ(r.valid, uri.is_valid());
        EXPECT_EQ(r.depot, uri.depot());
        EXPECT_EQ(r.filepath, uri.filepath());
        EXPECT_EQ("pipeline://" + r.depot + "/" + r.filepath, uri.uri());
    }
}

TEST(pipeline_uri, built_from_parts_prints_them_and_is_never_valid)
{
    const pipeline_uri uri("core", "bin/app.txt");
    // Validity comes from parsing alone. Even parts that would parse well leave the object invalid
    // until its printed text is parsed again.
    EXPECT_FALSE(uri.is_valid());
    EXPECT_EQ("pipeline://core/bin/app.txt", uri.uri());
    EXPECT_EQ("core", uri.depot());
    EXPECT_EQ("bin/app.txt", uri.filepath());
    EXPECT_TRUE(pipeline_uri(uri.uri()).is_valid());
    // Parts outside the pattern print a text that does not parse back.
    EXPECT_EQ("pipeline://my depot/a-b", pipeline_uri("my depot", "a-b").uri());
    EXPECT_FALSE(pipeline_uri(pipeline_uri("my depot", "a-b").uri()).is_valid());
}

TEST(pipeline_uri_scanner, finds_the_first_uri_greedily)
{
    pipeline_uri_scanner scanner;
    const std::string sentence = "The file is at pipeline://core/a.txt. Then pipeline://other/b.txt";
    ASSERT_TRUE(scanner.scan(sentence));
    const auto match = scanner.match();
    ASSERT_EQ(3u, match.size());
    // A dot is allowed in a file path, so the full stop that ends the sentence becomes part of the
    // match; the space after it ends the match. The match starts at 15, the length of "The file is
    // at ".
    EXPECT_EQ("pipeline://core/a.txt.", match.str(0));
    EXPECT_EQ("core", match.str(1));
    EXPECT_EQ("a.txt.", match.str(2));
    EXPECT_EQ(15, match.position(0));
    const pipeline_uri found = scanner.uri();
    EXPECT_TRUE(found.is_valid());
    EXPECT_EQ("a.txt.", found.filepath());

    // A false start before the real one.
    const std::string false_start = "pipeline://bad-depot/x pipeline://good/y";
    // The hyphen cannot be part of a depot, so the first candidate never reaches its slash and the
    // search has to move on to the second.
    ASSERT_TRUE(scanner.scan(false_start));
    EXPECT_EQ("pipeline://good/y", scanner.match().str(0));

    const std::string empty_parts = "see pipeline:///";
    // Scanning and validity differ: both parts may be empty in a match, so the scan succeeds, but
    // the URI it gives is invalid.
    ASSERT_TRUE(scanner.scan(empty_parts));
    EXPECT_FALSE(scanner.uri().is_valid());

    const std::string none = "no uri here, not even pipeline:/x";
    // A failed scan must also clear the result of the earlier successful one, or match() and uri()
    // would still return old parts.
    EXPECT_FALSE(scanner.scan(none));
    EXPECT_TRUE(scanner.match().empty());
    EXPECT_FALSE(scanner.uri().is_valid());
    EXPECT_EQ("", scanner.uri().depot());
    EXPECT_EQ("", scanner.uri().filepath());
}

TEST(pipeline_uri, long_texts_are_handled_at_once)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string path(100000, 'a');
    const pipeline_uri uri("pipeline://depot/" + path);
    EXPECT_TRUE(uri.is_valid());
    EXPECT_EQ(path, uri.filepath());
    // The bad character is the very last one, so the whole long path is read before the text can
    // be refused.
    EXPECT_FALSE(pipeline_uri("pipeline://depot/" + path + "-").is_valid());

    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "pipeline://x";
    pipeline_uri_scanner scanner;
    EXPECT_FALSE(scanner.scan(many));
    const std::string found_at_end = many + "/end";
    EXPECT_TRUE(scanner.scan(found_at_end));
    EXPECT_EQ("pipeline://x/end", scanner.match().str(0));
    // The generous limit covers all the parses and scans above; it is there to catch work that
    // grows out of proportion to the text length, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Compares whole parts between slashes, so "a/../b" is caught and "a..b" is not. The pattern
// itself allows dots freely, which is why the reference needs this extra test.
bool has_parent_part(const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "..")
            return true;
    return false;
}

// Every string over a small alphabet (whole tokens included) gives the same
// answer as the standard library running the pattern itself.
TEST(pipeline_uri, agrees_with_the_pattern_on_every_short_text)
{
    const std::regex pattern(vyro::util::s_pipeline_regex);
    // "pipeline:/" followed by "/" builds the scheme from pieces, while "-", " " and the lone byte
    // 0xC3 supply characters outside the pattern.
    const std::vector<std::string> tokens = {"pipeline://", "pipeline:/", "a", "Z", "7",   "_",
                                             "/",           ".",          "-", " ", "\xc3"};
    std::vector<std::string> texts = {""};
    std::vector<std::string> frontier = {""};
    // Each round appends every token to every text of the previous length. With 11 tokens this
    // gives 1 + 11 + 121 + 1331 + 14641 = 16105 texts, and the frontier ends up holding the 14641
    // longest.
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const auto& prefix : frontier) {
            for (const auto& token : tokens)
                next.push_back(prefix + token);
        }
        texts.insert(texts.end(), next.begin(), next.end());
        frontier.swap(next);
    }
    // Texts that start with the scheme, swept one step deeper.
    for (const auto& rest : std::vector<std::string>(frontier))
        texts.push_back("pipeline://" + rest);

    pipeline_uri_scanner scanner;
    std::size_t valid = 0;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::smatch expected;
        const bool whole = std::regex_match(text, expected, pattern);
        const pipeline_uri uri(text);
        // A text that does not match, or whose file path climbs with "..",
        // leaves both parts empty.
        const bool kept = whole && !has_parent_part(expected.str(2));
        ASSERT_EQ(kept ? expected.str(1) : "", uri.depot());
        ASSERT_EQ(kept ? expected.str(2) : "", uri.filepath());
        ASSERT_EQ(kept && !expected.str(1).empty() && !expected.str(2).empty(), uri.is_valid());
        valid += uri.is_valid();

        std::smatch searched;
        // The search result is compared without the ".." rule: the scanner has to report what the
        // pattern finds, even where the parsed URI would be refused.
        const bool found = std::regex_search(text, searched, pattern);
        ASSERT_EQ(found, scanner.scan(text));
        if (found) {
            const auto ours = scanner.match();
            // Index 0 is the whole match, 1 the depot and 2 the file path. Positions are compared
            // too, since equal text could come from a different place.
            for (std::size_t n = 0; n < 3; ++n) {
                ASSERT_EQ(searched.position(n), ours.position(n)) << n;
                ASSERT_EQ(searched.str(n), ours.str(n)) << n;
            }
        }
    }
    // Guards against an empty success: if nearly every text were invalid, agreement would say
    // little about accepted ones.
    EXPECT_GT(valid, 100u);
}

}  // namespace
