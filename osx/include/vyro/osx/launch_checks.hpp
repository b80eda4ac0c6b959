#pragma once
// What the installer looks at before it shows its first screen: the brand,
// an installed product, an installed legacy product, and the clean-up before
// a fresh installation. Fixed paths resolve under the file-system root
// (vyro::kit::system_path). Each runs on the caller's thread.

#include <functional>
#include <string>
#include <vector>

namespace vyro::osx {

inline constexpr char installed_product_path[] = "/Applications/quarvo.app";
inline constexpr char legacy_product_first[] = "/Applications/Dravenco/Dravenco Pellworth.app";
inline constexpr char legacy_product_second[] = "/Applications/Tessorin/Tessorin Pellworth.app";
inline constexpr char legacy_version_key[] = "CFBundleShortVersionString";
inline constexpr char brand_lookup_path[] = "/brand";

// One GET of `url`, at most `time_limit_ms` in all: a 200 answer gives its
// body unchanged; anything else (no answer, another status, a body that is
// not UTF-8 or is larger than 64 KiB) gives "Dravenco". The request is the
// configuration's brand lookup (vyro::configuration::application::fetch_brand),
// without its trimming.
std::string look_up_brand(const std::string& url, long time_limit_ms);

// Whether "/Applications/quarvo.app" exists.
bool already_installed();

// The version text of the first legacy bundle found (the first path, else
// the second); nothing when neither is a bundle. A bundle without the
// version key gives the empty text.
bool find_legacy_version(std::string* version);
// Whether a legacy product older than 8.98 is installed.
bool legacy_software_installed();

// The state files deleted before a fresh installation, in order, as the
// shared folder's fixed paths name them (paths.hpp); the deletion takes
// their names in the storage folder this run uses.
std::vector<std::string> state_files_to_delete();
// The executable names of the product's programs ended before a fresh
// installation.
std::vector<std::string> product_process_names();

// Deletes the state files in the storage folder this run uses (opened by
// the trust rule, vyro::paths::open_storage_folder, which chooses it for
// the running user; results ignored; a link is
// removed, never followed) and sends SIGKILL to each process whose
// executable file name is one of `process_names` (the product's in the
// application; names of their own in tests): as root every user's, since
// the product runs in the user's session, otherwise only the running
// user's; never this process. `on_killed` (when set) hears each process id
// signalled.
void clean_up_before_install(const std::vector<std::string>& process_names,
                             const std::function<void(int)>& on_killed = {});

}  // namespace vyro::osx
