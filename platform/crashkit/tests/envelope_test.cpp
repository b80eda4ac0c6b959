#include "vyro/crashkit/envelope.hpp"

#include <gtest/gtest.h>

#include "vyro/crashkit/testing/envelope_reader.hpp"

namespace {

using namespace vyro::crashkit;

TEST(envelope, independent_reader_sees_event_and_attachments_byte_for_byte)
{
    value event = value::new_message_event(2, "logger", "line one\nline two");
    const std::string binary("a\nb\r\n\0c\xff", 9);
    const std::string id = event.json()["event_id"];
    const std::string text = make_envelope(event, {{"app.log", "first\nsecond\n"}, {"blob.bin", binary}, {"empty", ""}},
                                           "http://key@127.0.0.1:1/42");
    EXPECT_EQ(envelope_event_id(text), id);

    const auto read = vyro::crashkit::testing::read_envelope(text);
    EXPECT_EQ(read["headers"]["event_id"], id);
    EXPECT_EQ(read["headers"]["dsn"], "http://key@127.0.0.1:1/42");
    ASSERT_EQ(read["items"].size(), 4u);
    EXPECT_EQ(read["items"][0]["headers"]["type"], "event");
    EXPECT_EQ(read["items"][0]["event"]["message"]["formatted"], "line one\nline two");
    EXPECT_EQ(read["items"][0]["event"]["level"], "error");
    struct expected {
        const char* name;
        std::string bytes;
    };
    const expected attachments[] = {{"app.log", "first\nsecond\n"}, {"blob.bin", binary}, {"empty", ""}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(attachments[i].name);
        const auto& item = read["items"][i + 1];
        EXPECT_EQ(item["headers"]["type"], "attachment");
        EXPECT_EQ(item["headers"]["filename"], attachments[i].name);
        // The reader decodes bytes as Latin-1; compare code point by code point.
        std::string latin1 = item["text"];
        std::string decoded;
        for (std::size_t at = 0; at < latin1.size(); ++at) {
            const auto c = static_cast<unsigned char>(latin1[at]);
            if (c < 0x80)
                decoded += static_cast<char>(c);
            else
                decoded += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(latin1[++at]) & 0x3F));
        }
        EXPECT_EQ(decoded, attachments[i].bytes);
    }
}

TEST(envelope, texts_that_are_not_utf8_still_give_a_readable_envelope)
{
    value event = value::new_message_event(3, "logger", std::string("bad \xc3\x28 text"));
    const auto read = vyro::crashkit::testing::read_envelope(make_envelope(event, {{"n\xff.log", "x"}}, ""));
    ASSERT_EQ(read["items"].size(), 2u);
    EXPECT_FALSE(read["headers"].contains("dsn"));
    EXPECT_EQ(read["items"][0]["event"]["level"], "fatal");
    EXPECT_EQ(read["items"][1]["headers"]["type"], "attachment");
}

TEST(envelope, header_line_that_is_not_json_has_no_event_id)
{
    EXPECT_EQ(envelope_event_id(""), "");
    EXPECT_EQ(envelope_event_id("not json\n{}"), "");
    EXPECT_EQ(envelope_event_id("{\"event_id\":7}\n"), "");
}

}  // namespace
