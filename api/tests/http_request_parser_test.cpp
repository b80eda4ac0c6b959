// Request heads byte by byte: a table of good and bad heads, each fed whole
// and split at every byte boundary, and the records they fill.

#include "vyro/api/http_request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyro::api {
namespace {

using result = http_request_parser::result_type;

// Feeds request heads to the parser and compares the outcome, the bytes taken and the filled
// request with expected values. parse_whole and parse_split both return this record, so the table
// test can hold one read and two reads to the same answers. The other tests drive the parser one
// byte per call, push bytes past a finished head, reset it for another head, and check its
// character classes. The parser carries its state between calls, so the pieces of one head must go
// through the same parser and the same request.
struct parsed {
    result outcome = http_request_parser::incomplete;
    std::size_t consumed = 0;  // bytes up to and including the deciding one
    http_request request;
};

parsed parse_whole(const std::string& head)
{
    parsed out;
    http_request_parser parser;
    const char* begin = head.data();
    const auto [outcome, end] = parser.parse(out.request, begin, begin + head.size());
    out.outcome = outcome;
    // The returned pointer is one past the last byte taken, so a head decided at index 36 gives
    // 37, and an incomplete head gives its full size.
    out.consumed = static_cast<std::size_t>(end - begin);
    return out;
}

// The same head fed as two reads split at `split`.
parsed parse_split(const std::string& head, std::size_t split)
{
    parsed out;
    http_request_parser parser;
    const char* begin = head.data();
    auto [first, first_end] = parser.parse(out.request, begin, begin + split);
    // A head decided in the first piece must not be fed further, because a decided parser takes no
    // more of the head and the count has to come from first_end. For a head refused at index 5,
    // every split from 6 upwards returns here.
    if (first != http_request_parser::incomplete) {
        out.outcome = first;
        out.consumed = static_cast<std::size_t>(first_end - begin);
        return out;
    }
    const auto [second, second_end] = parser.parse(out.request, begin + split, begin + head.size());
    out.outcome = second;
    // Measured from the start of the head and not from the split, so the count is comparable with
    // the one from parse_whole.
    out.consumed = static_cast<std::size_t>(second_end - begin);
    return out;
}

// One row of the table. For a refused head, the method, uri and headers are what had been stored
// before the deciding byte, so a row also pins down the partly filled request.
struct head_case {
    const char* what;
    std::string head;
    result outcome;
    // Zero-based, and not read for incomplete rows, where the whole head is expected to be
    // consumed.
    std::size_t decided_at;  // index of the byte that completes or refuses
    std::string method;
    std::string uri;
    int major;
    int minor;
    // Kept in order of arrival with duplicates. A header appears as soon as its name has begun: a
    // name refused after its first letter X leaves {"X", ""}.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Takes ints because values such as 0xC3 do not fit a signed char in a braced list without a
// narrowing error; the cast turns 0xC3 into -61 where char is signed.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int c : list)
        out.push_back(static_cast<char>(c));
    return out;
}

const std::string hi = bytes({0xC3, 0xA9});  // a UTF-8 letter: two bytes above 0x7F

std::vector<head_case> head_cases()
{
    const auto C = http_request_parser::complete;
    const auto M = http_request_parser::malformed;
    const auto I = http_request_parser::incomplete;
    // Indexes count from the first byte of the head. In "GET  / HTTP/1.0" the second space, at 4,
    // ends an empty target, so the slash at 5 is refused where the protocol name should begin. In
    // the oversized major version the digits start at 11; nine of them make 999999999, and the
    // tenth, at 20, would pass the largest 32-bit int, so it is refused and the nine-digit value
    // stays. A changed head needs its index counted again.
    std::vector<head_case> cases = {
        {"simple GET with one header",
         "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n",
         C,
         36,
         "GET",
         "/index.html",
         1,
         1,
         {{"Host", "a"}}},
        {"lower-case method is a token", "get / HTTP/1.0\r\n\r\n", C, 17, "get", "/", 1, 0, {}},
        {"lower-case protocol name", "GET / http/1.0\r\n\r\n", M, 6, "GET", "/", 0, 0, {}},
        {"request line without version", "GET /\r\n\r\n", M, 5, "GET", "/", 0, 0, {}},
        {"version without minor digit", "GET / HTTP/1.\r\n\r\n", M, 13, "GET", "/", 1, 0, {}},
        {"request line ending in LF alone", "GET / HTTP/1.0\n\r\n", M, 14, "GET", "/", 1, 0, {}},
        {"two spaces then a target", "GET  / HTTP/1.0\r\n\r\n", M, 5, "GET", "", 0, 0, {}},
        {"two spaces then the version: empty target", "GET  HTTP/1.0\r\n\r\n", C, 16, "GET", "", 1, 0, {}},
        {"query and escapes kept as sent",
         "GET /a%20b?v=2&x=%2F HTTP/1.0\r\n\r\n",
         C,
         32,
         "GET",
         "/a%20b?v=2&x=%2F",
         1,
         0,
         {}},
        {"high bytes in target and value",
         "GET /" + hi + " HTTP/1.0\r\nX: " + hi + "\r\n\r\n",
         C,
         26,
         "GET",
         "/" + hi,
         1,
         0,
         {{"X", hi}}},
        {"high byte in method", "G" + hi + " / HTTP/1.0\r\n\r\n", M, 1, "G", "", 0, 0, {}},
        {"high byte in header name", "GET / HTTP/1.0\r\nX" + hi + ": a\r\n\r\n", M, 17, "GET", "/", 1, 0, {{"X", ""}}},
        {"no space after colon", "GET / HTTP/1.0\r\nA:b\r\n\r\n", M, 18, "GET", "/", 1, 0, {{"A", ""}}},
        {"two spaces after colon keep one", "GET / HTTP/1.0\r\nA:  b\r\n\r\n", C, 24, "GET", "/", 1, 0, {{"A", " b"}}},
        {"empty value", "GET / HTTP/1.0\r\nA: \r\n\r\n", C, 22, "GET", "/", 1, 0, {{"A", ""}}},
        {"tab inside a value", "GET / HTTP/1.0\r\nA: b\tc\r\n\r\n", M, 20, "GET", "/", 1, 0, {{"A", "b"}}},
        {"continuation before any header", "GET / HTTP/1.0\r\n a\r\n\r\n", M, 16, "GET", "/", 1, 0, {}},
        {"continuation joins without separator",
         "GET / HTTP/1.0\r\nA: b\r\n  c\r\n\r\n",
         C,
         28,
         "GET",
         "/",
         1,
         0,
         {{"A", "bc"}}},
        {"multi-digit version", "GET / HTTP/10.25\r\n\r\n", C, 19, "GET", "/", 10, 25, {}},
        {"duplicate headers kept in order",
         "GET / HTTP/1.0\r\nA: 1\r\nA: 2\r\n\r\n",
         C,
         29,
         "GET",
         "/",
         1,
         0,
         {{"A", "1"}, {"A", "2"}}},
        {"control byte in target", "GET /a" + bytes({1}) + " HTTP/1.0\r\n\r\n", M, 6, "GET", "/a", 0, 0, {}},
        {"tspecial in method", "GE(T / HTTP/1.0\r\n\r\n", M, 2, "GE", "", 0, 0, {}},
        {"empty line first", "\r\n", M, 0, "", "", 0, 0, {}},
        {"CR without LF at the end", "GET / HTTP/1.0\r\n\rX", M, 17, "GET", "/", 1, 0, {}},
        {"version too large for an int", "GET / HTTP/99999999999.0\r\n\r\n", M, 20, "GET", "/", 999999999, 0, {}},
        {"minor too large for an int", "GET / HTTP/1.99999999999\r\n\r\n", M, 22, "GET", "/", 1, 999999999, {}},
        {"head not finished", "GET / HTTP/1.0\r\nHost: a\r\n", I, 25, "GET", "/", 1, 0, {{"Host", "a"}}},
    };
    return cases;
}

TEST(http_request_parser, parses_or_refuses_each_head_at_every_split)
{
    for (const auto& c : head_cases()) {
        SCOPED_TRACE(c.what);
        // An undecided head is read to its end, while a decided one stops just after the deciding
        // byte, hence the added one.
        const std::size_t expected_consumed =
            c.outcome == http_request_parser::incomplete ? c.head.size() : c.decided_at + 1;
        // Split 0 makes the first read empty, which must leave the parser incomplete. A split
        // equal to the size would leave nothing for the second read, so that round uses the single
        // read instead.
        for (std::size_t split = 0; split <= c.head.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            const parsed p = split == c.head.size() ? parse_whole(c.head) : parse_split(c.head, split);
            ASSERT_EQ(c.outcome, p.outcome);
            ASSERT_EQ(expected_consumed, p.consumed);
            EXPECT_EQ(c.method, p.request.method);
            EXPECT_EQ(c.uri, p.request.uri);
            // Rows refused before a major version digit carry 0 as a filler, and the version is
            // not compared for them. Refused rows with a nonzero major are compared, which covers
            // "HTTP/1." with its minor still 0.
            if (c.outcome != http_request_parser::malformed || c.major != 0) {
                EXPECT_EQ(c.major, p.request.version_major);
                EXPECT_EQ(c.minor, p.request.version_minor);
            }
            // Must stop the test on a mismatch, since the loop below indexes both lists by the
            // expected size.
            ASSERT_EQ(c.headers.size(), p.request.headers.size());
            for (std::size_t i = 0; i < c.headers.size(); ++i) {
                EXPECT_EQ(c.headers[i].first, p.request.headers[i].name);
                EXPECT_EQ(c.headers[i].second, p.request.headers[i].value);
            }
        }
    }
}

TEST(http_request_parser, one_byte_per_call_is_incomplete_until_the_last)
{
    const std::string head = "POST /x HTTP/1.0\r\nA: b\r\n\r\n";
    http_request request;
    http_request_parser parser;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const auto outcome = parser.consume(request, head[i]);
        // The head is 26 bytes long, so indexes 0 to 24 must be incomplete and only the final LF
        // at 25 completes it.
        ASSERT_EQ(i + 1 == head.size() ? http_request_parser::complete : http_request_parser::incomplete, outcome)
            << "byte " << i;
    }
}

TEST(http_request_parser, stops_after_the_head_and_stays_decided)
{
    const std::string head = "GET /a HTTP/1.0\r\n\r\n";
    // The tail holds a second valid head, so a parser that ran on would replace "/a" with "/b".
    const std::string data = head + "body bytes GET /b HTTP/1.0\r\n\r\n";
    http_request request;
    http_request_parser parser;
    const auto [outcome, end] = parser.parse(request, data.data(), data.data() + data.size());
    EXPECT_EQ(http_request_parser::complete, outcome);
    // The caller finds the start of the body through this pointer: here 19 bytes belong to the
    // head and the rest is left unread.
    EXPECT_EQ(head.size(), static_cast<std::size_t>(end - data.data()));
    EXPECT_EQ("/a", request.uri);
    // The parser stays complete until reset; a reset parses a new head.
    EXPECT_EQ(http_request_parser::complete, parser.consume(request, '\n'));
    EXPECT_EQ(http_request_parser::complete, parser.consume(request, 'b'));
    EXPECT_EQ(http_request_parser::complete, parser.consume(request, '\r'));
    EXPECT_EQ("/a", request.uri) << "bytes after the head leave the request alone";
    parser.reset();
    // reset() is called without a request, so the second head gets a record of its own and nothing
    // of the first can mix with it.
    http_request second;
    const std::string next = "GET /b HTTP/1.0\r\n\r\n";
    EXPECT_EQ(http_request_parser::complete, std::get<0>(parser.parse(second, next.data(), next.data() + next.size())));
    EXPECT_EQ("/b", second.uri);
}

// The classes take an int holding a signed byte, so bytes above 0x7F arrive as negative numbers.
// Those are neither characters nor controls, which agrees with the table: a high byte is refused
// in a method or header name but kept in a target or value. Classes may overlap, as tab is both a
// control and a tspecial, while space is a tspecial only.
TEST(http_request_parser, character_classes_follow_signed_bytes)
{
    struct {
        int c;
        bool is_char, is_control, is_tspecial, is_digit;
    } cases[] = {
        {0, true, true, false, false},    {31, true, true, false, false},     {'\t', true, true, true, false},
        {' ', true, false, true, false},  {'a', true, false, false, false},   {'7', true, false, false, true},
        {'/', true, false, true, false},  {'}', true, false, true, false},    {127, true, true, false, false},
        {-1, false, false, false, false}, {-128, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(c.is_char, http_request_parser::is_char(c.c));
        EXPECT_EQ(c.is_control, http_request_parser::is_control(c.c));
        EXPECT_EQ(c.is_tspecial, http_request_parser::is_tspecial(c.c));
        EXPECT_EQ(c.is_digit, http_request_parser::is_digit(c.c));
    }
    int tspecials = 0;
    // Walks all 256 signed byte values, so a tspecial added or lost outside the sampled rows
    // changes the total. The 19 are the HTTP separators, with space and tab among them.
    for (int c = -128; c < 128; ++c)
        tspecials += http_request_parser::is_tspecial(c) ? 1 : 0;
    EXPECT_EQ(19, tspecials);
}

}  // namespace
}  // namespace vyro::api
