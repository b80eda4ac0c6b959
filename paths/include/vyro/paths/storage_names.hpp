#pragma once
// The names of what the updater storage folder holds: the pipeline's work
// folders, the saved state and the one-installer lock. The folder itself is
// chosen by storage_folders.hpp, which owns these names too.

#include <string>

namespace vyro::paths {

// Published depots: "depots/<build>/<depot>".
inline const std::string s_foldername_depots = "depots";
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

}  // namespace vyro::paths
