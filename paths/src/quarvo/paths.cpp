/*
 * Builds the product's names and paths by joining fixed components onto a few base folders. The
 * bases come from query(), folder functions extend them, and the file functions append a name to a
 * folder function's result, so changing one folder moves everything built on it. The same folders
 * supply the values for the path templates, where tags in a text are replaced one after another.
 * dump_all reports whether three of these places exist.
 */
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_names.hpp"

#include "quarvo/system_folders.hpp"
#include "vyro/util/configuration_services.hpp"
#include "vyro/util/process.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

#include <boost/filesystem/operations.hpp>

namespace vyro::paths {

namespace fs = boost::filesystem;
using detail::query;
using detail::system_folder;

std::string backend_process_name_base() { return "quarvo_agent"; }
std::string backend_process_name() { return "quarvo_agent"; }
std::string backend_instance_lock_name() { return "quarvo_agent_instance_lock"; }
std::string frontend_process_name_base() { return "quarvo"; }
// This is the bundle's name; the program inside it is plain "quarvo". The path functions below
// spell the bundle name themselves, so a rename has to be made there as well.
std::string frontend_executable_name() { return "quarvo.app"; }
std::string updater_process_name() { return "quarvo_updater"; }
// Also the file name that analytics_client_path looks for, so changing it changes which executable
// is found; crashpad_handler_process_name is used the same way.
std::string analytics_client_process_name() { return "vyro_analytics_client"; }
std::string crashpad_handler_process_name() { return "vyro_crashpad_handler"; }
std::string logging_product() { return "quarvo"; }
// The same text the core utilities put in front of notification names.
std::string product_bundle_prefix() { return util::configuration_services::product_bundle_prefix_text; }
std::string secure_storage_service() { return "QUARVO Software"; }
std::string secure_storage_label() { return "com.vyro.quarvo.agent"; }
std::string secure_storage_access_group() { return "T4KXR8WZ2N.com.vyro.quarvo.shared_items"; }

fs::path local_storage_directory() { return query(system_folder::user_application_support); }
// The settings file, icon cache, integrations and scripts all hang on this folder.
// frontend_cache_directory builds the same path separately, so the two have to be changed together
// to stay one folder.
fs::path current_user_storage_directory() { return local_storage_directory() / "QUARVO"; }
fs::path frontend_cache_directory() { return local_storage_directory() / "QUARVO"; }
fs::path PWS_user_directory() { return local_storage_directory() / "Dravenco" / "Gaming"; }
fs::path frontend_directory() { return query(system_folder::local_applications); }
fs::path application_folder() { return query(system_folder::local_applications); }
fs::path frontend_application_path() { return frontend_directory() / "quarvo.app"; }

fs::path frontend_executable_path() { return frontend_application_path() / "Contents" / "MacOS" / "quarvo"; }

// The agent is a bundle nested in the front end's Frameworks folder, so it moves with
// frontend_directory. This is the folder that holds the executable, not the bundle, and it is what
// "{backend_root}" expands to.
fs::path backend_directory()
{
    return frontend_directory() / "quarvo.app" / "Contents" / "Frameworks" / "quarvo_agent.app" / "Contents" / "MacOS";
}

fs::path updater_directory()
{
    return frontend_directory() / "quarvo.app" / "Contents" / "Frameworks" / "quarvo_updater.app" / "Contents" /
           "MacOS";
}

// Shares the agent bundle's Contents folder with backend_directory but takes the Resources branch;
// the shipped data files below are all found through it.
fs::path application_data_folder()
{
    return frontend_directory() / "quarvo.app" / "Contents" / "Frameworks" / "quarvo_agent.app" / "Contents" /
           "Resources" / "data";
}

fs::path updater_storage_directory() { return query(system_folder::local_users) / "Shared" / "QUARVO"; }

// The home comes from the caller instead of from HOME, so system_path has to put it under the
// file-system root here; query() does that for the other bases. Pass the home without that root.
fs::path user_updater_storage_directory(const std::string& home)
{
    return vyro::kit::system_path(home) / "Library" / "Application Support" / "QUARVO" / "Updates";
}

fs::path root_updater_storage_directory()
{
    return query(system_folder::local_library) / "Application Support" / "QUARVO";
}

fs::path analytics_register_path()
{
    return query(system_folder::local_users) / "Shared" / ".vyroshrd" / analytics_register();
}

// Lies in the same dot folder as the analytics register, so both have to follow if that folder is
// renamed.
fs::path tolvane_storage_directory()
{
    return query(system_folder::local_users) / "Shared" / ".vyroshrd" / "QUARVO" / "analytics";
}

fs::path kernel_extensions_folder() { return query(system_folder::local_library) / "Extensions"; }

// The result follows the way the program was started: run as "bin/agent" it is
// "bin/vyro_analytics_client", a relative path that depends on the current folder.
fs::path analytics_client_path() { return util::process::executable_directory() / analytics_client_process_name(); }

fs::path crashpad_handler_path() { return util::process::executable_directory() / crashpad_handler_process_name(); }

std::string analytics_register() { return "registry.json"; }

// The file names come from storage_names.hpp, so these paths and the files in a chosen storage
// folder keep the same names; only the folder is fixed here.
fs::path pipeline_update_current_file() { return updater_storage_directory() / current_file_name; }
fs::path pipeline_update_next_file() { return updater_storage_directory() / next_file_name; }
fs::path pipeline_configuration_file() { return updater_storage_directory() / channel_file_name; }
fs::path pipeline_installation_file() { return updater_storage_directory() / installation_file_name; }
fs::path pipeline_periodic_file() { return updater_storage_directory() / periodic_file_name; }

fs::path settings_file() { return current_user_storage_directory() / "settings.json"; }
fs::path icon_cache_folder() { return current_user_storage_directory() / "icon_cache"; }
fs::path integrations_folder() { return current_user_storage_directory() / "integrations"; }
fs::path integrations_config_folder() { return current_user_storage_directory() / "integrations_config"; }
fs::path scripts_folder() { return current_user_storage_directory() / "scripts"; }

fs::path application_database_file() { return application_data_folder() / "applications.json"; }
fs::path supported_devices_file() { return application_data_folder() / "devices.json"; }
fs::path equalizer_presets_file() { return application_data_folder() / "eq_presets.json"; }
fs::path pro_equalizer_presets_file() { return application_data_folder() / "pro_eq_presets.json"; }
fs::path camera_presets_file() { return application_data_folder() / "camera_presets.json"; }
fs::path video_filters_file() { return application_data_folder() / "video_filters.json"; }
fs::path vesk_voice_presets_file() { return application_data_folder() / "vesk_voice_presets.json"; }
fs::path card_presets_file() { return application_data_folder() / "card_presets.json"; }
fs::path backend_strings_folder() { return application_data_folder() / "strings"; }
fs::path velk_control_folder() { return application_data_folder() / "velk_control"; }
fs::path lighting_effect_folder() { return application_data_folder() / "lighting" / "effects"; }
fs::path lighting_effect_prefabs_file() { return application_data_folder() / "lighting" / "effect_prefabs.json"; }
fs::path lighting_effect_presets_file() { return application_data_folder() / "lighting" / "effect_presets.json"; }
fs::path lighting_screen_regions_file() { return application_data_folder() / "lighting" / "screen_regions.json"; }

// A caller has to test for an empty path before using it: joining a name onto it would give a
// relative path in the current folder.
fs::path cardtypes_for_slot_database_file() { return {}; }
fs::path adapter_card_presets_file() { return {}; }
fs::path dynamic_card_templates() { return {}; }
fs::path defaults_database_file() { return {}; }
fs::path recommendations_database_file() { return {}; }

// The extern declarations in the header give these constants external linkage; without them, const
// would keep each one local to this file. They are set up during static initialisation, so another
// file's static initialiser cannot count on them, nor on configuration_dictionary, being ready.
const std::string frontend_tag = "{frontend_root}";
const std::string backend_tag = "{backend_root}";
const std::string updater_tag = "{updater_root}";

std::map<std::string, std::string> configuration_dictionary()
{
    return {
        {frontend_tag, frontend_directory().string()},
        {backend_tag, backend_directory().string()},
        {updater_tag, updater_directory().string()},
    };
}

std::string format_template(const std::string& text, const std::string& tag, const std::string& value)
{
    std::string result = text;
    // An empty tag is found at every position, so the loop below would insert the value, step past
    // it and match again without end.
    if (tag.empty())
        return result;
    // Resuming after the inserted value (rather than at the start) is what
    // makes this end for values that contain the tag or rebuild it.
    std::string::size_type position = result.find(tag);
    while (position != std::string::npos) {
        // The text changes length here, so the next search starts from the value's end, not the
        // tag's. With "aab", tag "ab" and value "b", the match at 1 gives "ab"; the search resumes
        // at 2, the end, and the newly formed "ab" stays.
        result.replace(position, tag.size(), value);
        position = result.find(tag, position + value.size());
    }
    return result;
}

std::string format_template(const std::string& text, const std::map<std::string, std::string>& dictionary)
{
    std::string result = text;
    // The map's order decides the outcome when values hold tags: the backend tag is applied first,
    // then the frontend's, then the updater's. A backend value containing "{frontend_root}" would
    // be expanded, but a frontend value containing "{backend_root}" would not.
    for (const auto& [tag, value] : dictionary)
        result = format_template(result, tag, value);
    return result;
}

std::string format_config_template(const std::string& text)
{
    return format_template(text, configuration_dictionary());
}

namespace {

void dump_helper(const std::string& name, const fs::path& path)
{
    // The test runs before the log call and whatever the log level, so its exception can reach the
    // caller of dump_all even when nothing would be logged.
    const char* status = fs::exists(path) ? "(exists)" : "(NOT FOUND)";
    VYRO_LOG_INFO("vyro_configuration_quarvo", "%s: %s %s\n", name.c_str(), path.string().c_str(), status);
}

}  // namespace

// The entries are checked in turn, so an exception from one leaves out those after it.
void dump_all()
{
    dump_helper("updater_storage_directory", updater_storage_directory());
    dump_helper("application_database_file", application_database_file());
    // The spaces pad the name to 25 characters, the length of the other two, so the paths line up
    // in the log.
    dump_helper("supported_devices_file   ", supported_devices_file());
}

}  // namespace vyro::paths
