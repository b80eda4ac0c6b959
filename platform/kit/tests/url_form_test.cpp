// A file's other forms and the name of its transfer, from a URL that may be
// signed: the suffix goes on the path, the query and fragment stay after it
// byte for byte, and an address without either is extended as plain text.
#include "vyro/kit/url_form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyro::kit {
namespace {

struct form_case {
    const char* what;
    std::string url;
    std::string xz_form;  // with ".xz"
    std::string bare;     // without query and fragment
};

TEST(url_form, a_suffix_goes_on_the_path_and_the_signature_stays)
{
    const form_case cases[] = {
        {"no query", "http://127.0.0.1:5/depots/7/app", "http://127.0.0.1:5/depots/7/app.xz",
         "http://127.0.0.1:5/depots/7/app"},
        {"empty", "", ".xz", ""},
        {"signed query", "https://cdn.example/depots/7/app?sig=ab%2F&exp=17",
         "https://cdn.example/depots/7/app.xz?sig=ab%2F&exp=17", "https://cdn.example/depots/7/app"},
        {"fragment", "https://cdn.example/app#token=x", "https://cdn.example/app.xz#token=x",
         "https://cdn.example/app"},
        {"query and fragment", "http://h/app?s=1#f?g", "http://h/app.xz?s=1#f?g", "http://h/app"},
        {"'#' before '?'", "http://h/app#f?s=1", "http://h/app.xz#f?s=1", "http://h/app"},
        {"empty query", "http://h/app?", "http://h/app.xz?", "http://h/app"},
        {"'.xz' in the query already", "http://h/app?name=app.xz", "http://h/app.xz?name=app.xz", "http://h/app"},
        {"percent-escaped '?' is path", "http://h/a%3Fb?s=1", "http://h/a%3Fb.xz?s=1", "http://h/a%3Fb"},
        {"user information kept", "http://u:p@h/app?s=1", "http://u:p@h/app.xz?s=1", "http://u:p@h/app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.url);
        EXPECT_EQ(c.xz_form, url_with_path_suffix(c.url, ".xz"));
        EXPECT_EQ(c.bare, url_without_query(c.url));
        // Every form of one depot is known apart from its signature.
        EXPECT_EQ(url_without_query(url_with_path_suffix(c.url, ".sig")), std::string(c.bare) + ".sig");
    }
}

// A service that names its files in the query refuses the form on the path:
// the suffix at the query's end is the next address to ask, and a URL whose
// path is empty is never given a suffix after its port.
TEST(url_form, a_query_keyed_address_is_asked_with_the_suffix_ending_its_query)
{
    struct addresses_case {
        const char* what;
        std::string url;
        std::vector<std::string> addresses;  // of ".xz", in order
    };
    const addresses_case cases[] = {
        {"no query: the path alone", "http://h/depots/app", {"http://h/depots/app.xz"}},
        {"query: path, then the query's end",
         "http://h/get?b=9&f=x",
         {"http://h/get.xz?b=9&f=x", "http://h/get?b=9&f=x.xz"}},
        {"query and fragment: the suffix before the fragment",
         "http://h/get?f=x#t=1",
         {"http://h/get.xz?f=x#t=1", "http://h/get?f=x.xz#t=1"}},
        {"fragment alone: no query to end", "http://h/app#t?1", {"http://h/app.xz#t?1"}},
        {"empty path with a port", "http://h:8080?b=9&f=x", {"http://h:8080?b=9&f=x.xz"}},
        {"empty path, no scheme", "//h?f=x", {"//h?f=x.xz"}},
        {"root path is a path", "http://h/?f=x", {"http://h/.xz?f=x", "http://h/?f=x.xz"}},
        {"empty query", "http://h/get?", {"http://h/get.xz?", "http://h/get?.xz"}},
        {"'/' inside the query is no path", "http://h?f=a/b", {"http://h?f=a/b.xz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.url);
        EXPECT_EQ(c.addresses, url_form_addresses(c.url, ".xz"));
        // The plain form is the URL itself, wherever its query is.
        EXPECT_EQ(std::vector<std::string>{c.url}, url_form_addresses(c.url, ""));
    }
    EXPECT_TRUE(url_path_is_empty("https://u:p@h:1?x"));
    EXPECT_FALSE(url_path_is_empty("https://h/x?y"));
    EXPECT_TRUE(url_path_is_empty("h:1?x")) << "without a scheme the address begins with its host";
    EXPECT_FALSE(url_path_is_empty("h/x?y"));
}

}  // namespace
}  // namespace vyro::kit
