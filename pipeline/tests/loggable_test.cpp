// URLs as error lines show them: what may be a secret (a password, a signed
// URL's token or signature) is masked, everything that says where the bytes
// came from stays.
#include "loggable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyro::pipeline {
namespace {

TEST(loggable, a_url_keeps_where_it_points_and_masks_what_may_be_a_secret)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://127.0.0.1:8080/depots/5/app", "http://127.0.0.1:8080/depots/5/app"},
        {"https://user:pw@cdn.example/depots/5/app", "https://user:***@cdn.example/depots/5/app"},
        {"https://user@cdn.example/app", "https://user@cdn.example/app"},
        // A signed CDN address: the names of the parameters stay.
        {"https://cdn.example/app?Expires=1700000000&Signature=abc%2Fdef&Key-Pair-Id=K1",
         "https://cdn.example/app?Expires=***&Signature=***&Key-Pair-Id=***"},
        {"https://cdn.example/app?token=abc;v=2", "https://cdn.example/app?token=***;v=***"},
        {"https://cdn.example/app?sessiontoken", "https://cdn.example/app?***"},
        {"https://cdn.example/app?a=&b=1", "https://cdn.example/app?a=&b=***"},
        {"https://cdn.example/app?", "https://cdn.example/app?"},
        {"https://cdn.example/app#access_token=abc", "https://cdn.example/app#***"},
        {"https://u:pw@cdn.example/app?token=abc#frag", "https://u:***@cdn.example/app?token=***#***"},
        // An "@" or "=" in the query is no user information.
        {"https://cdn.example/app?mail=a@b", "https://cdn.example/app?mail=***"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.shown, loggable::url(c.url));
    }
}

}  // namespace
}  // namespace vyro::pipeline
