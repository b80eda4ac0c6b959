#pragma once
// Bundles: a folder with an information dictionary ("Info.plist").

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vyro/foundation/property_list.hpp"

namespace vyro::foundation {

class bundle {
public:
    // The bundle at a folder (links followed); empty when the path is not a
    // folder. The information dictionary is read at once from
    // "Contents/Info.plist", else "Info.plist", else "Resources/Info.plist";
    // a folder without one, or whose file is not a dictionary, is a bundle
    // with an empty dictionary.
    static std::optional<bundle> at_path(const boost::filesystem::path& folder);

    const boost::filesystem::path& path() const { return m_path; }
    const plist_value& info_dictionary() const { return m_info; }
    // Null when the dictionary has no such key.
    const plist_value* object_for_info_dictionary_key(const std::string& key) const;
    // "CFBundleIdentifier" when it is a string; empty otherwise.
    std::string identifier() const;

private:
    bundle() = default;
    boost::filesystem::path m_path;
    plist_value m_info;
};

}  // namespace vyro::foundation
