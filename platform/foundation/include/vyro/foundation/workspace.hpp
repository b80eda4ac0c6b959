#pragma once
// Applications installed on the machine.

#include <string>

namespace vyro::foundation {

// The path of the application bundle ("*.app") whose "CFBundleIdentifier"
// equals the identifier (ASCII letter case ignored, as bundle identifiers
// are), found in the application folders of the user, local and system
// domains (and their sub-folders up to three levels; bundles are not
// entered). The first match in that order wins, sub-folders and names in
// sorted order. Empty when the identifier is empty or nothing matches.
std::string absolute_path_for_app_bundle(const std::string& identifier);

}  // namespace vyro::foundation
