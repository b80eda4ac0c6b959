/*
 * Registers a pipeline's files with the server, after checking that the key's name and the file's
 * path agree and that the file can be opened.
 */
#include "vyro/api/http_pipeline_content.hpp"

#include <stdexcept>

#include "vyro/api/http_server.hpp"
#include "vyro/kit/directory.hpp"

namespace vyro::api {

std::string pipeline_content::add_local_content(const std::string& key, const std::string& path)
{
    // The key "m1/cam/a.jpg" with the path "/data/cam/a.jpg" gives the name "cam/a.jpg" and the
    // folder "/data". A path no longer than the tail is refused, so the folder is never empty.
    const auto slash = key.find('/');
    const std::string name = slash == std::string::npos ? std::string() : key.substr(slash + 1);
    const std::string tail = "/" + name;
    if (name.empty() || path.size() <= tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        throw std::invalid_argument("mounted name of '" + key + "' does not match its path '" + path + "'");
    const std::string folder = path.substr(0, path.size() - tail.size());
    // The kit refuses "..", absolute names and links on the way; the
    // registry refuses the remaining odd forms ("." and empty components).
    std::error_code ec;
    // A trial open, whose descriptor is dropped: the file must exist already, and the request
    // handler opens it anew when asked.
    const auto depot = vyro::kit::directory::open(folder, ec);
    if (!ec)
        depot.open_for_read(name, ec);
    if (ec)
        throw std::invalid_argument("mounted file '" + name + "' cannot be reached in '" + folder +
                                    "' without a link: " + ec.message());
    return m_server.add_local_content_below(key, folder, name);
}

std::string pipeline_content::get_proper_url(const std::string& content_path)
{
    return m_server.get_proper_url(content_path);
}

}  // namespace vyro::api
