// A file's other forms and the name of its transfer, from a URL that may be
// signed: the suffix goes on the path, the query and fragment stay after it
// byte for byte, and an address without either is extended as plain text.
#include "vyro/kit/url_form.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vyro::kit
