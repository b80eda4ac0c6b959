/*
 * Checks that random UUIDs have the right form and that UUIDs survive conversion to text and back.
 * Generated text is examined character by character, and a generated value through Boost's own
 * version and variant queries. The two conversion functions are then tested against each other,
 * and against a fixed literal. Text that cannot be read is expected to yield the nil UUID, not an
 * exception.
 */
#include "vyro/util/uuid.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

namespace {

namespace uu = vyro::util::uuid;

TEST(uuid, random_text_form_is_a_lower_case_version_4_uuid)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string text = uu::generate_random_uuid_string();
        ASSERT_EQ(text.size(), 36u) << text;
        for (std::size_t p = 0; p < text.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23)
                EXPECT_EQ(text[p], '-') << text;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[p])) && !std::isupper(text[p])) << text;
        }
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, and its
        // top two bits must be binary 10, which leaves only 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "RFC 4122 variant: " << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);

    boost::uuids::uuid id = uu::generate_random_uuid();
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);
}

TEST(uuid, text_forms_read_back)
{
    const boost::uuids::uuid id = uu::generate_random_uuid();
    const std::string text = uu::uuid_to_string(id);
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string bare = text;
    // std::remove only moves the kept characters forward; erase then cuts the tail, taking 36
    // characters down to 32.
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    for (const std::string& form : {text, upper, bare, "{" + text + "}"}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(uu::string_to_uuid(form), id);
    }
    // A fixed literal catches what a round trip cannot: the same byte-order mistake made in both
    // directions would cancel out.
    EXPECT_EQ(uu::uuid_to_string(uu::string_to_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E")),
              "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(uuid, unreadable_text_gives_the_nil_uuid)
{
    const char* const cases[] = {
        "",
        "0f8fad5bd9cb469fa16570867728950",        // 31 digits
        "0f8fad5b-d9cb469f-a165-70867728950e",    // second hyphen missing
        "{0f8fad5b-d9cb-469f-a165-70867728950e",  // brace not closed
        "0f8fad5b-d9cb-469f-a165-7086772895",     // ends early
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(uu::string_to_uuid(text).is_nil());
    }
}

}  // namespace
