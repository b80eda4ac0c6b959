#include "quarvo/application_detail.hpp"
#include "vyro/configuration/application.hpp"
#include "vyro/configuration/brand_lookup.hpp"
#include "vyro/kit/names.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vyro::configuration::application {

namespace {

// A brand is a word; anything this long is not an answer of the brand service.
constexpr std::size_t max_body_size = 64 * 1024;

struct body_sink {
    std::string body;
    bool too_long = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<body_sink*>(user);
    const size_t length = size * count;
    if (sink->body.size() + length > max_body_size) {
        sink->too_long = true;
        return 0;  // makes libcurl end the transfer with an error
    }
    sink->body.append(data, length);
    return length;
}

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

namespace detail {

std::string trim_brand(const std::string& body)
{
    // The brand service's answer is trimmed as by replacing the ECMAScript
    // pattern "^(\s*)(\S.*\S|\S)(\s*)$" with "$2". std::regex recurses per
    // character, so this is the same rule written out: '.' does not cross a
    // carriage return or line feed, so only a one-line text is trimmed.
    std::string::size_type first = 0;
    while (first < body.size() && is_space(static_cast<unsigned char>(body[first])))
        ++first;
    if (first == body.size())
        return body;
    std::string::size_type last = body.size();
    while (is_space(static_cast<unsigned char>(body[last - 1])))
        --last;
    std::string text = body.substr(first, last - first);
    if (text.find_first_of("\r\n") != std::string::npos)
        return body;
    return text;
}

std::string lookup_brand(const std::string& url, long time_limit_ms)
{
    return trim_brand(fetch_brand(url, time_limit_ms));
}

}  // namespace detail

std::string fetch_brand(const std::string& url, long time_limit_ms)
{
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return default_brand;

    body_sink sink;
    const std::string user_agent = std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, time_limit_ms);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, time_limit_ms);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);

    if (curl_easy_perform(curl.get()) != CURLE_OK || sink.too_long)
        return default_brand;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return default_brand;
    // The brand is stored in the settings file, which must stay valid UTF-8.
    if (!vyro::kit::is_valid_utf8(sink.body))
        return default_brand;
    return sink.body;
}

std::string current_brand() { return detail::lookup_brand(url_brand, brand_lookup_time_limit_ms); }

}  // namespace vyro::configuration::application
