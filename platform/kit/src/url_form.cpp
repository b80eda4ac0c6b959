#include "vyro/kit/url_form.hpp"

namespace vyro::kit {

std::size_t url_address_end(std::string_view url)
{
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

}  // namespace vyro::kit
