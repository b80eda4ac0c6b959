// Brand lookup over HTTP against a server on 127.0.0.1, and the trimming of
// its answer.

// GCC 12 reports a false "may be used uninitialized" inside <regex> when it
// optimises with the sanitizers on; the pattern is the reference here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "quarvo/application_detail.hpp"
#include "vyro/configuration/application.hpp"
#include "vyro/configuration/brand_lookup.hpp"

#include "local_http_server.hpp"
#include "vyro/testing/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace application = vyro::configuration::application;
namespace detail = vyro::configuration::application::detail;
using vyro::testing::local_http_server;

constexpr long test_limit_ms = 400;

TEST(brand_lookup, answers_give_the_brand_or_the_default)
{
    // `answer` is what fetch_brand gives (the body as it came), `expected`
    // what the lookup makes of it.
    struct answer_case {
        const char* name;
        std::string response;
        std::string expected;
        std::string answer;
    };
    const answer_case cases[] = {
        {"plain body", local_http_server::answer("200 OK", "Tessorin"), "Tessorin", "Tessorin"},
        {"blanks, tabs and a line feed around one line", local_http_server::answer("200 OK", " \tTessorin \n"),
         "Tessorin", " \tTessorin \n"},
        {"text spanning lines comes back unchanged", local_http_server::answer("200 OK", " Tess\norin "),
         " Tess\norin ", " Tess\norin "},
        {"empty body", local_http_server::answer("200 OK", ""), "", ""},
        {"white space only", local_http_server::answer("200 OK", " \r\n"), " \r\n", " \r\n"},
        {"not found", local_http_server::answer("404 Not Found", "Tessorin"), "Dravenco", "Dravenco"},
        {"server error", local_http_server::answer("500 Internal Server Error", "Tessorin"), "Dravenco", "Dravenco"},
        {"other success status", local_http_server::answer("204 No Content", ""), "Dravenco", "Dravenco"},
        {"not UTF-8", local_http_server::answer("200 OK", "Tess\xff"), "Dravenco", "Dravenco"},
        {"too long to be a brand", local_http_server::answer("200 OK", std::string(65 * 1024, 'x')), "Dravenco",
         "Dravenco"},
        {"garbage instead of HTTP", "this is not http\r\n\r\n", "Dravenco", "Dravenco"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen_requests;
        local_http_server server([&](const std::string& head) {
            seen_requests.push_back(head);
            return c.response;
        });
        EXPECT_EQ(detail::lookup_brand(server.url("/brand"), test_limit_ms), c.expected);
        EXPECT_EQ(application::fetch_brand(server.url("/brand"), test_limit_ms), c.answer);
        ASSERT_EQ(seen_requests.size(), 2u);
        for (const auto& seen_request : seen_requests)
            EXPECT_EQ(seen_request.rfind("GET /brand HTTP/1.1\r\n", 0), 0u) << seen_request;
    }
}

TEST(brand_lookup, follows_redirects)
{
    local_http_server target([](const std::string&) { return local_http_server::answer("200 OK", "Tessorin"); });
    local_http_server redirector([&](const std::string&) {
        return local_http_server::answer("302 Found", "", "Location: " + target.url("/brand") + "\r\n");
    });
    EXPECT_EQ(detail::lookup_brand(redirector.url("/brand"), test_limit_ms), "Tessorin");
}

TEST(brand_lookup, sends_the_transfer_librarys_user_agent)
{
    std::string seen_request;
    local_http_server server([&](const std::string& head) {
        seen_request = head;
        return local_http_server::answer("200 OK", "Tessorin");
    });
    detail::lookup_brand(server.url("/brand"), test_limit_ms);
    EXPECT_TRUE(std::regex_search(seen_request, std::regex("\r\nUser-Agent: curl/[0-9.]+\r\n"))) << seen_request;
}

TEST(brand_lookup, a_closed_port_gives_the_default)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(local_http_server::closed_port()) + "/brand";
    EXPECT_EQ(detail::lookup_brand(url, test_limit_ms), application::default_brand);
}

TEST(brand_lookup, a_server_that_never_answers_ends_within_the_limit)
{
    local_http_server server([](const std::string&) { return std::nullopt; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detail::lookup_brand(server.url("/brand"), test_limit_ms), "Dravenco");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The server's thread counts the request once it has read it, which on
    // a loaded machine may come after the lookup has given up.
    EXPECT_TRUE(vyro::testing::eventually([&] { return server.requests() == 1; })) << server.requests();
    // Bounded by the limit; the slack only absorbs a loaded machine.
    EXPECT_LT(elapsed, std::chrono::milliseconds(test_limit_ms * 5));
}

TEST(brand_lookup, the_built_in_endpoint_is_plain_http_on_the_brand_path)
{
    const std::string url = application::url_brand;
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 6), "/brand");
    EXPECT_GT(application::brand_lookup_time_limit_ms, 0);
}

// trim_brand is the rule "replace ^(\s*)(\S.*\S|\S)(\s*)$ by $2" written out;
// std::regex cannot be given unbounded input, so the two are compared here on
// every short text over an alphabet that covers each class the pattern sees.
TEST(trim_brand, agrees_with_the_pattern_on_every_short_text)
{
    const std::regex pattern(R"(^(\s*)(\S.*\S|\S)(\s*)$)");
    const std::string alphabet = std::string(" \t\r\n\va") + '\0' + "\xc3";
    std::vector<std::string> texts{""};
    for (std::size_t length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const auto& text : texts)
            if (text.size() == length - 1)
                for (char c : alphabet)
                    longer.push_back(text + c);
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    std::size_t disagreements = 0;
    for (const auto& text : texts) {
        const std::string expected = std::regex_replace(text, pattern, "$2");
        if (detail::trim_brand(text) != expected && ++disagreements <= 5)
            ADD_FAILURE() << "text of " << text.size() << " bytes: got [" << detail::trim_brand(text) << "] expected ["
                          << expected << "]";
    }
    EXPECT_EQ(disagreements, 0u);
    EXPECT_GT(texts.size(), 30000u);
}

TEST(trim_brand, a_long_body_is_handled_at_once)
{
    const std::string body = "  " + std::string(1 << 20, 'x') + "  ";
    EXPECT_EQ(detail::trim_brand(body).size(), std::size_t(1) << 20);
}

}  // namespace
