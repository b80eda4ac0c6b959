// What a refused answer is said to be, told from its first bytes: the
// answers met where a depot form or a signature document was asked for
// (the plain capsule from a service that reads no query, an error page, a
// storage bucket's XML error, a document of another kind) each named by its
// kind, nothing of them quoted.

#include "answer_start.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyro::pipeline {
namespace {

TEST(answer_start, names_the_kind_of_what_came_and_quotes_nothing)
{
    struct start_case {
        const char* name;
        std::string bytes;
        std::string said;
    };
    const std::string capsule_magic = {'\x10', '\x01', '\x17', '\x20'};
    const std::vector<start_case> cases = {
        {"nothing", "", "no content"},
        {"a capsule", capsule_magic + std::string("\x20\x00\x00\x00{\"files\":[]}", 16), "the full form's capsule"},
        {"an HTML page", "<!DOCTYPE html>\n<html><head><title>404 Not Found</title>", "an HTML page"},
        {"an HTML page without a doctype, after a byte-order mark and white space",
         "\xEF\xBB\xBF\r\n  <HTML lang=\"en\"><body>?sig=secret</body>", "an HTML page"},
        {"a bucket's XML error", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>",
         "an XML document"},
        {"JSON", "  [1, 2, 3]", "JSON text"},
        {"text", "Not Found: /get?sig=secret", "text"},
        {"the first byte of a page alone", "<", "text"},
        {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03secret", 16),
         "bytes beginning 1f 8b 08 00 00 00 00 00"},
        {"one odd byte", std::string(1, '\0'), "bytes beginning 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = describe_answer_start(c.bytes);
        EXPECT_EQ(c.said, said);
        EXPECT_EQ(std::string::npos, said.find("secret"));
    }
    EXPECT_TRUE(begins_as_capsule(capsule_magic));
    EXPECT_FALSE(begins_as_capsule(capsule_magic.substr(0, 3)));
}

}  // namespace
}  // namespace vyro::pipeline
