#pragma once
// The two configuration operations that the core utilities need, supplied
// here because the configuration component is built on util and util must
// not link it.
//
// - The low-disk-space warning: one process-wide flag. vyro::util::file::write
//   raises it (true) after a failed write into a folder with less than
//   1,048,576 bytes available; the settings store reads it and resets it
//   (false) when it clears its warning. The configuration's
//   `vyro::configuration::application::low_disk_space_warning` forwards here.
// - The product's bundle prefix, "com.vyro.quarvo." with its trailing dot:
//   the single-instance process control puts it in front of a controller's
//   name to form its notification names. The configuration's
//   `vyro::paths::product_bundle_prefix` returns the same text.
//
// Every operation may be called from any thread and cannot fail.

#include <atomic>
#include <string>

namespace vyro::util::configuration_services {

inline constexpr const char product_bundle_prefix_text[] = "com.vyro.quarvo.";

// A new string holding "com.vyro.quarvo.".
std::string product_bundle_prefix();

// The process's low-disk-space warning itself, false at start.
std::atomic<bool>& low_disk_space_flag();

// Raises (true) or resets (false) the warning: low_disk_space_flag().store.
void low_disk_space_warning(bool raised);

// Whether the warning is raised: low_disk_space_flag().load.
bool low_disk_space_warning_raised();

}  // namespace vyro::util::configuration_services
