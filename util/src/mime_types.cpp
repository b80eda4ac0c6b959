/*
 * Maps a path's extension to a content type through a fixed table, with application/octet-stream
 * for the rest.
 */
#include "vyro/util/mime_types.hpp"

#include <map>

namespace vyro::util {

std::string guess_mime_type(const boost::filesystem::path& path)
{
    // The served content's clients expect exactly these values.
    static const std::map<std::string, std::string> s_extension_2_type = {
        {".png", "image/png"}, {".html", "text/html"}, {".gif", "image/gif"},
        {".jpg", "image/jpg"}, {".json", "text/json"},
    };
    // The lookup is case-sensitive: "a.png" gives image/png, "a.PNG" the fallback.
    const auto found = s_extension_2_type.find(path.extension().string());
    return found == s_extension_2_type.end() ? std::string("application/octet-stream") : found->second;
}

}  // namespace vyro::util
