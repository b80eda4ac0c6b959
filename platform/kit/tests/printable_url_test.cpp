// URLs as lines show them: what may be a secret (user information, a signed
// address's query values, a fragment) is masked; the scheme, host, port and
// path stay, so that a failure still says where the bytes came from. The
// odd forms are the ones outside input brings: no scheme, '@' past the
// authority, '#' before '?', percent-escapes, IPv6 hosts, empty values,
// parameters without '='.
#include "vyro/kit/printable_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyro::kit {
namespace {

struct url_case {
    const char* what;
    std::string url;
    std::string shown;
};

TEST(printable_url, keeps_where_a_url_points_and_masks_what_may_be_a_secret)
{
    const url_case cases[] = {
        // Nothing to mask.
        {"plain", "http://127.0.0.1:8080/depots/5/app", "http://127.0.0.1:8080/depots/5/app"},
        {"empty", "", ""},
        {"scheme only", "https://", "https://"},
        {"host only", "https://cdn.example", "https://cdn.example"},
        {"empty port", "http://host:/a", "http://host:/a"},
        {"upper-case scheme", "HTTPS://cdn.example/a", "HTTPS://cdn.example/a"},
        {"percent-escapes in the path stay escaped", "http://h/a%20b/%3Fq%23f%40x", "http://h/a%20b/%3Fq%23f%40x"},

        // User information, whole.
        {"user and password", "http://user:password@127.0.0.1:5/d", "http://***@127.0.0.1:5/d"},
        {"user alone", "https://user@cdn.example/app", "https://***@cdn.example/app"},
        {"empty password", "http://user:@h/a", "http://***@h/a"},
        {"empty user information", "http://@h/a", "http://@h/a"},
        {"colons in the password", "https://user:se:cr:et@host:8080/a", "https://***@host:8080/a"},
        {"'@' in the password: the last one ends it", "http://u:p@ss@h/a", "http://***@h/a"},
        {"percent-escaped '@' and ':'", "http://us%40er:p%3Ass@h/a", "http://***@h/a"},
        {"no scheme", "user:secret@host/a", "***@host/a"},
        {"no scheme, no path", "user:secret@host", "***@host"},
        {"scheme-relative", "//user:secret@host/a", "//***@host/a"},
        {"user information and no path", "http://u:p@h", "http://***@h"},

        // '@' past the authority is no user information.
        {"'@' in the path", "http://host/a@b:c", "http://host/a@b:c"},
        {"'@' in the query", "https://cdn.example/app?mail=a@b", "https://cdn.example/app?mail=***"},
        {"'@' in the fragment", "http://h/a#u:p@x", "http://h/a#***"},
        {"'://' in the path of an address without scheme", "host/x://y@z", "host/x://y@z"},

        // IPv6 hosts.
        {"IPv6", "http://[::1]:8080/a", "http://[::1]:8080/a"},
        {"IPv6 without port", "http://[fe80::1%25eth0]/a", "http://[fe80::1%25eth0]/a"},
        {"IPv6 with user information", "http://u:p@[::1]:8080/a?k=v", "http://***@[::1]:8080/a?k=***"},

        // Query values.
        {"signed address", "https://cdn.example/app?Expires=1700000000&Signature=abc%2Fdef&Key-Pair-Id=K1",
         "https://cdn.example/app?Expires=***&Signature=***&Key-Pair-Id=***"},
        {"';' separates too", "https://cdn.example/app?token=abc;v=2", "https://cdn.example/app?token=***;v=***"},
        {"a key without '=' may be a token", "https://cdn.example/app?sessiontoken", "https://cdn.example/app?***"},
        {"empty values stay empty", "https://cdn.example/app?a=&b=1", "https://cdn.example/app?a=&b=***"},
        {"empty parameters stay empty", "http://h/a?&&x=1&", "http://h/a?&&x=***&"},
        {"'=' in a value", "http://h/a?x=a=b", "http://h/a?x=***"},
        {"empty name", "http://h/a?=secret", "http://h/a?=***"},
        {"empty query", "https://cdn.example/app?", "https://cdn.example/app?"},
        {"'?' in a value", "http://h/a?x=1?y=2", "http://h/a?x=***"},
        {"query without path", "http://h?x=1", "http://h?x=***"},
        {"query of an address without scheme", "h/a?sig=1", "h/a?sig=***"},

        // Path parameters, a servlet's session among them.
        {"session in the path", "http://h/depots/x;jsessionid=SECRET.xz?sig=1",
         "http://h/depots/x;jsessionid=***?sig=***"},
        {"a parameter in each segment", "http://h/a;v=1/b;k;w=2/c", "http://h/a;v=***/b;***;w=***/c"},
        {"empty parameters stay empty", "http://h/a;/b;x=", "http://h/a;/b;x="},
        {"a parameter in the last segment, no query", "https://cdn.example/app;token", "https://cdn.example/app;***"},
        {"';' in a query is the query's", "http://h/a?x=1;y=2", "http://h/a?x=***;y=***"},
        {"'=' in a path without ';' stays", "http://h/a=b/c", "http://h/a=b/c"},

        // Fragments.
        {"fragment", "https://cdn.example/app#access_token=abc", "https://cdn.example/app#***"},
        {"empty fragment", "http://h/a#", "http://h/a#"},
        {"'#' before '?': the rest is fragment", "http://h/a#f?x=1", "http://h/a#***"},
        {"everything at once", "http://user:password@127.0.0.1:5/depots/7/app?sig=S&exp=E#F",
         "http://***@127.0.0.1:5/depots/7/app?sig=***&exp=***#***"},

        // A host part no client reads as one: a password cut short by an
        // unescaped '/', '?' or '#'.
        {"'/' in the password", "http://user:pa/ss@host/a", "http://***"},
        {"'?' in the password", "http://user:pa?ss@host/a", "http://***"},
        {"'#' in the password", "http://user:pa#ss@host/a", "http://***"},
        {"no scheme, '/' in the password", "user:pa/ss@host", "***"},
        {"unclosed IPv6", "http://[::1/a?x=1", "http://***"},
        {"text after the IPv6 brackets", "http://[::1]x/a", "http://***"},
        {"port with letters", "http://u:p@h:8o/a", "http://***"},
        // An all-digit (or empty) password cut short reads as a port: the
        // '@' after it gives it away.
        {"all-digit password, '/' in it", "http://u:1234/w@h/x", "http://***"},
        {"all-digit password, '?' in it", "http://u:1234?w@h/x", "http://***"},
        {"all-digit password, '#' in it", "http://u:1234#w@h/x", "http://***"},
        {"empty password, then '/'", "http://u:/w@h/x", "http://***"},
        {"no scheme, all-digit password, '/' in it", "u:1234/w@h", "***"},
        {"a port and an '@' in the path", "http://host:8080/a@b", "http://***"},
        {"a port and an '@' in a query value", "http://host:8080/a?m=a@b", "http://***"},

        // What is unsafe on a terminal is escaped where it is kept.
        {"line break in the path", "http://h/a\nforged line", "http://h/a\\nforged line"},
        {"escape sequence in the host", "http://h\x1b[2J/a", "http://h\\x1b[2J/a"},
        {"foreign byte in a name", "http://h/a?n\xff=v", "http://h/a?n\\xff=***"},
        {"line break in a masked value", "http://h/a?x=1\n2", "http://h/a?x=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + ::testing::PrintToString(c.url));
        EXPECT_EQ(c.shown, printable_url(c.url));
    }
}

// Each secret of a long signed address is gone, however many parameters and
// however long the values: the rule is a scan, not a matcher that recurses.
TEST(printable_url, a_long_signed_address_keeps_no_secret)
{
    std::string url = "https://user:password@cdn.example/depots/9/app?";
    std::string shown = "https://***@cdn.example/depots/9/app?";
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "k" + std::to_string(i);
        url += (i ? "&" : "") + name + "=secret" + std::string(10, 'v');
        shown += (i ? "&" : "") + name + "=***";
    }
    url += "#" + std::string(100000, 'f');
    shown += "#***";
    const std::string result = printable_url(url);
    EXPECT_EQ(shown, result);
    EXPECT_EQ(std::string::npos, result.find("secret"));
}

// What libcurl says about an address shows none of the pieces it can name
// that the address's printable form hides (a password cut short leaves the
// user name where the host goes), and leaves its own words whole: it never
// names the query, the fragment, the path or user information it read as
// such, so their pieces are not looked for in its sentences.
TEST(printable_url, libcurls_text_about_an_address_keeps_its_words_and_none_of_the_secrets_it_can_name)
{
    struct text_case {
        const char* what;
        std::string url;
        std::string text;
        std::string shown;
    };
    const std::string refused = "Failed to connect to 127.0.0.1 port 9 after 1 ms: Couldn't connect to server "
                                "(Connection refused)";
    const text_case cases[] = {
        {"cut-short password: the user name read as the host", "http://alice:pa/ss@cdn.example/app",
         "Could not resolve host: alice", "Could not resolve host: ***"},
        {"cut-short all-digit password: user name and password as host and port", "http://alice:1234/w@h/app",
         "Failed to connect to alice port 1234 after 3 ms: Connection refused",
         "Failed to connect to *** port *** after 3 ms: Connection refused"},
        {"cut short by '?'", "http://alice:1234?w@h/app", "Failed to connect to alice port 1234 after 3 ms",
         "Failed to connect to *** port *** after 3 ms"},
        {"no scheme, cut short", "alice.example:77/w@h", "Failed to connect to alice.example port 77 after 5 ms",
         "Failed to connect to *** port *** after 5 ms"},
        {"a port before an '@' in the path costs the sight of the address", "http://cdn.example:8080/a@b",
         "Could not resolve host: cdn.example", "Could not resolve host: ***"},
        {"'@' in the password: a host read from its first '@' on", "http://u:p@ss@h/a", "Could not resolve host: ss@h",
         "Could not resolve host: ***@h"},
        {"a shown host stays", "http://u:p@cdn.example/app?sig=S1", "Could not resolve host: cdn.example",
         "Could not resolve host: cdn.example"},
        {"query values that are curl's digits", "http://127.0.0.1:9/app?v=0&t=1", refused, refused},
        {"a query value that is curl's word", "http://127.0.0.1:9/app?x=Connection&y=refused", refused, refused},
        {"a key without '=' and a fragment", "http://127.0.0.1:9/app?127#after", refused, refused},
        {"a path parameter", "http://127.0.0.1:9/x;v=0;port/app", refused, refused},
        {"user information read as such", "http://Connection:refused@127.0.0.1:9/app", refused, refused},
        {"a longer piece first: its part is not masked inside it", "http://10.2:2/w@h",
         "Failed to connect to 10.2 port 2", "Failed to connect to *** port ***"},
        {"a piece inside a word or number stays", "http://ice:1/w@h", "Could not resolve host: ice (notice 10)",
         "Could not resolve host: *** (notice 10)"},
        {"no secret", "http://h/app", "Could not resolve host: h", "Could not resolve host: h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.url);
        EXPECT_EQ(c.shown, mask_url_parts(c.text, c.url));
    }
}

}  // namespace
}  // namespace vyro::kit
