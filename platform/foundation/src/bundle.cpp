/*
 * Opens a folder as a bundle by reading its information dictionary once, up front; the lookups
 * then search that stored copy, so later edits on disk are not seen.
 */
#include "vyro/foundation/bundle.hpp"

#include <boost/filesystem/operations.hpp>

namespace vyro::foundation {

std::optional<bundle> bundle::at_path(const boost::filesystem::path& folder)
{
    boost::system::error_code ec;
    if (folder.empty() || !boost::filesystem::is_directory(folder, ec))
        return std::nullopt;
    bundle result;
    result.m_path = folder;
    result.m_info = plist_value::make_dictionary({});
    for (const char* candidate : {"Contents/Info.plist", "Info.plist", "Resources/Info.plist"}) {
        boost::filesystem::path file = folder / candidate;
        if (!boost::filesystem::exists(file, ec))
            continue;
        auto info = read_property_list(file);
        if (info && info->is_dictionary())
            result.m_info = std::move(*info);
        // The first candidate that exists ends the search even when it does not parse: a malformed
        // "Contents/Info.plist" gives an empty dictionary, and a good "Info.plist" beside it is
        // not tried.
        break;
    }
    return result;
}

const plist_value* bundle::object_for_info_dictionary_key(const std::string& key) const { return m_info.find(key); }

std::string bundle::identifier() const
{
    const plist_value* value = m_info.find("CFBundleIdentifier");
    if (value == nullptr || !value->is_string())
        return {};
    return *value->as_string();
}

}  // namespace vyro::foundation
