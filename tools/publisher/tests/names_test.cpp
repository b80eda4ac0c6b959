/*
 * Pins the rules for text that goes into paths and URLs. Depot names may be any valid UTF-8 that
 * forms one path component, within a size limit and without control characters, and so need
 * url_escape before they go into a URL. URL segments are held to a much narrower set because they
 * are used unescaped.
 */
#include "vyro/tools/publisher/names.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyro::tools::publisher;

TEST(depot_names, accepts_plain_and_utf8_names_and_refuses_the_rest)
{
    struct row {
        std::string name;
        bool accepted;
        const char* reason;  // part of the message when refused
    };
    // The size limit is inclusive: a name of exactly max_depot_name_size bytes passes and one byte
    // more fails. The last row gives its length, 5, because a plain literal would end at the NUL
    // and the byte would never be tested.
    const row rows[] = {
        {"core", true, ""},
        {"app-1.2_x", true, ""},
        {"d\xc3\xa9p\xc3\xb4t", true, ""},   // dépôt
        {"\xf0\x9f\x93\xa6 box", true, ""},  // emoji and a space
        {std::string(max_depot_name_size, 'a'), true, ""},
        {"", false, "empty"},
        {".", false, "not a name"},
        {"..", false, "not a name"},
        {"a/b", false, "more than one path component"},
        {"../etc", false, "more than one path component"},
        {"/abs", false, "more than one path component"},
        {std::string(max_depot_name_size + 1, 'a'), false, "bytes long"},
        {"bad\xff", false, "not valid UTF-8"},
        {"\xc0\xaf", false, "not valid UTF-8"},          // overlong "/"
        {"\xed\xa0\x80", false, "not valid UTF-8"},      // surrogate
        {"\xf4\x90\x80\x80", false, "not valid UTF-8"},  // above U+10FFFF
        {"\xe2\x82", false, "not valid UTF-8"},          // truncated
        {"new\nline", false, "control character"},
        {std::string("nul\0x", 5), false, "control character"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.accepted) {
            EXPECT_NO_THROW(check_depot_name(r.name));
        } else {
            // EXPECT_THROW would not show the message, and the message proves that the name was
            // refused for the expected reason.
            try {
                check_depot_name(r.name);
                ADD_FAILURE() << "accepted";
            } catch (const publish_error& e) {
                EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
            }
        }
    }
}

TEST(url_segments, allow_only_what_clients_put_into_urls_unescaped)
{
    for (const std::string good : {"public", "beta-2", "quarvo6", "osx", "a.b_c"})
        EXPECT_NO_THROW(check_url_segment("Channel", good)) << good;
    // The percent sign is refused too, so text that is already escaped, such as "a%20", does not
    // pass.
    for (const std::string bad : {"", ".", "..", "a/b", "a b", "caf\xc3\xa9", "a?b", "a%20"})
        EXPECT_THROW(check_url_segment("Channel", bad), publish_error) << bad;
}

TEST(url_escape, keeps_unreserved_bytes_and_escapes_every_other)
{
    // Escaping works byte by byte with upper-case digits: the two UTF-8 bytes of é become %C3%A9.
    // A percent sign is escaped as well, so decoding gives back the exact input.
    const std::pair<std::string, std::string> rows[] = {
        {"core", "core"},   {"A-z.0_9~", "A-z.0_9~"}, {"a b", "a%20b"}, {"d\xc3\xa9", "d%C3%A9"},
        {"100%", "100%25"}, {"a?b#c", "a%3Fb%23c"},   {"x+y", "x%2By"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(out, url_escape(in)) << in;
}

}  // namespace
