/*
 * Cuts a URL at its first '?' or '#' and inserts a suffix at the end of the address or of the
 * query. The functions work on the text alone, with no decoding or validation, and all rest on
 * url_address_end(). url_form_addresses() chooses which of the two forms a caller gets.
 */
#include "vyro/kit/url_form.hpp"

#include <algorithm>

namespace vyro::kit {

std::size_t url_address_end(std::string_view url)
{
    // Whichever comes first ends the address, so the '?' in "h/a#b?c" belongs to the fragment and
    // the end is 3.
    const std::size_t end = url.find_first_of("?#");
    return end == std::string_view::npos ? url.size() : end;
}

std::string_view url_without_query(std::string_view url) { return url.substr(0, url_address_end(url)); }

std::string url_with_path_suffix(std::string_view url, std::string_view suffix)
{
    const std::size_t end = url_address_end(url);
    std::string out;
    out.reserve(url.size() + suffix.size());
    out.append(url.substr(0, end));
    out.append(suffix);
    out.append(url.substr(end));
    return out;
}

// The suffix goes in as given, with no separator added: "h/a?x=1#f" with "&y=2" becomes
// "h/a?x=1&y=2#f".
std::string url_with_query_suffix(std::string_view url, std::string_view suffix)
{
    const std::size_t end = url_address_end(url);
    if (end == url.size() || url[end] != '?')
        return url_with_path_suffix(url, suffix);
    // The fragment begins at the first '#' after the query's '?'.
    const std::size_t fragment = std::min(url.find('#', end), url.size());
    std::string out;
    out.reserve(url.size() + suffix.size());
    out.append(url.substr(0, fragment));
    out.append(suffix);
    out.append(url.substr(fragment));
    return out;
}

bool url_path_is_empty(std::string_view url)
{
    const std::string_view address = url.substr(0, url_address_end(url));
    // Without a scheme the address begins with its authority, as libcurl
    // reads "h?f=app".
    std::size_t authority = 0;
    // Only the address is searched, so a "://" inside a query value is not taken for the scheme's.
    const std::size_t separator = address.find("://");
    if (separator != std::string_view::npos)
        authority = separator + 3;
    else if (address.substr(0, 2) == "//")
        authority = 2;
    return address.find('/', authority) == std::string_view::npos;
}

std::vector<std::string> url_form_addresses(std::string_view url, std::string_view suffix)
{
    const std::size_t end = url_address_end(url);
    const bool has_query = end < url.size() && url[end] == '?';
    // An empty suffix would make both forms the same string, so one is returned.
    if (suffix.empty() || !has_query)
        return {url_with_path_suffix(url, suffix)};
    if (url_path_is_empty(url))
        return {url_with_query_suffix(url, suffix)};
    return {url_with_path_suffix(url, suffix), url_with_query_suffix(url, suffix)};
}

}  // namespace vyro::kit
