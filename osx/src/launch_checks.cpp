/*
 * Answers what an installer asks about the machine, such as which brand applies and whether the
 * product or a legacy one is present, and clears old state. The legacy check reads a version from
 * a bundle and lets legacy_version_blocks decide. The cleanup deletes state files, then goes
 * through running processes by name.
 */
#include "vyro/osx/launch_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include <boost/filesystem/operations.hpp>

#include "vyro/configuration/application.hpp"
#include "vyro/configuration/brand_lookup.hpp"
#include "vyro/foundation/bundle.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/osx/window_texts.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/util/platform_osx.hpp"

namespace vyro::osx {

// The installer's default brand and the lookup's are one and the same.
static_assert(std::string_view(default_brand) == vyro::configuration::application::default_brand);

std::string look_up_brand(const std::string& url, long time_limit_ms)
{
    return vyro::configuration::application::fetch_brand(url, time_limit_ms);
}

bool already_installed()
{
    // symlink_status looks at the link itself, so a dangling link at this path still counts as
    // installed. A lookup that fails counts as not installed.
    boost::system::error_code error;
    const auto status = boost::filesystem::symlink_status(vyro::kit::system_path(installed_product_path), error);
    return !error && boost::filesystem::exists(status);
}

// The first path that holds a bundle wins, and the second is then not looked at. A bundle whose
// version is absent or not a string still returns true, with an empty version. On false, *version
// is left untouched.
bool find_legacy_version(std::string* version)
{
    for (const char* path : {legacy_product_first, legacy_product_second}) {
        const auto found = vyro::foundation::bundle::at_path(vyro::kit::system_path(path));
        if (!found)
            continue;
        const auto* value = found->object_for_info_dictionary_key(legacy_version_key);
        const std::string* text = value != nullptr ? value->as_string() : nullptr;
        *version = text != nullptr ? *text : std::string();
        return true;
    }
    return false;
}

bool legacy_software_installed()
{
    std::string version;
    if (!find_legacy_version(&version))
        return false;
    // An empty version is passed on too, so legacy_version_blocks also decides for a bundle with
    // no readable version.
    return legacy_version_blocks(version);
}

std::vector<std::string> state_files_to_delete()
{
    return {vyro::paths::pipeline_installation_file().string(), vyro::paths::pipeline_update_current_file().string(),
            vyro::paths::pipeline_update_next_file().string()};
}

std::vector<std::string> product_process_names()
{
    return {"quarvo", "quarvo_agent", "quarvo_updater", "vyro_analytics_client"};
}

void clean_up_before_install(const std::vector<std::string>& process_names, const std::function<void(int)>& on_killed)
{
    // The storage folder is opened by the trust rule, and the files are
    // removed below it without following links.
    std::error_code ec;
    const auto storage = vyro::paths::open_storage_folder(ec);
    // If the folder cannot be opened, only the deletions are skipped; the processes are still
    // handled.
    if (storage) {
        for (const auto& file : state_files_to_delete())
            storage.remove(boost::filesystem::path(file).filename().string(), ec);
    }
    for (const auto& name : process_names) {
        for (const int pid : vyro::util::platform::get_pid_by_process_name(name)) {
            // on_killed may be empty, so it is tested before the call.
            if (!vyro::util::platform::kill(pid) && on_killed)
                on_killed(pid);
        }
    }
}

}  // namespace vyro::osx
