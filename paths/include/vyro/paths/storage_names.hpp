#pragma once
// The names of what the updater storage folder holds: the pipeline's work
// folders, the saved state and the one-installer lock, and the modes of the
// folders the layout makes. The folder itself is chosen, and its places
// opened, by storage_folders.hpp, which owns these names too: nothing else
// spells them.

#include <string>

namespace vyro::paths {

// Published depots: "depots/<build>/<depot>" (storage_folders.hpp puts the
// path together and reads it back).
inline constexpr const char* depots_folder_name = "depots";
// Transfers, staging trees and replaced depot folders; only the pipeline
// reads it.
inline constexpr const char* download_folder_name = "downloads";
// Verified capsules kept for later builds.
inline constexpr const char* cache_folder_name = "cache";

// The saved state.
inline constexpr const char* channel_file_name = "pipeline.json";
inline constexpr const char* periodic_file_name = "periodic_check.json";
inline constexpr const char* current_file_name = "current.json";
inline constexpr const char* next_file_name = "next.json";
inline constexpr const char* installation_file_name = "installation.json";

// Folders of the layout only their owner reads: a user's own storage
// folder, "downloads", "cache".
inline constexpr unsigned private_folder_mode = 0700;
// Folders every user may read: the shared and root's storage folders, the
// folders made above them, "depots" and each build's and depot's folder
// (a depot's tree is staged with this mode before it is published).
inline constexpr unsigned readable_folder_mode = 0755;

}  // namespace vyro::paths
