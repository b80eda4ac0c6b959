#pragma once
// The product's fixed names, folders, files and path templates.
//
// Every accessor is a free function that computes a new value on each call
// and keeps no cache; all may be called from any thread, also before any
// singleton exists.
//
// Folders are the product's macOS locations resolved under the file-system
// root (vyro::kit::system_path, VYRO_FS_ROOT): "/Applications", "/Users",
// "/Library" and the home folder's "Library/Application Support", where the
// home folder is the absolute path in the environment variable HOME. When
// HOME is unset or not absolute the per-user base is empty and the per-user
// accessors return their fixed components alone, as a relative path.
// HOME is whatever started the process chose: a root program sets it from
// the account database before anything here is asked (quarvo_installer
// does), and the storage folder and the log never take a home from it.

#include <boost/filesystem/path.hpp>
#include <map>
#include <string>

namespace vyro::paths {

// ---- names -----------------------------------------------------------------

std::string backend_process_name_base();      // "quarvo_agent"
std::string backend_process_name();           // "quarvo_agent"
std::string backend_instance_lock_name();     // "quarvo_agent_instance_lock"
std::string frontend_process_name_base();     // "quarvo"
std::string frontend_executable_name();       // "quarvo.app"
std::string updater_process_name();           // "quarvo_updater"
std::string analytics_client_process_name();  // "vyro_analytics_client"
std::string crashpad_handler_process_name();  // "vyro_crashpad_handler"
std::string logging_product();                // "quarvo"
// "com.vyro.quarvo.": ends with a full stop, so that the prefix followed by a
// process name is a complete identifier.
std::string product_bundle_prefix();
std::string secure_storage_service();       // "QUARVO Software"
std::string secure_storage_label();         // "com.vyro.quarvo.agent"
std::string secure_storage_access_group();  // "T4KXR8WZ2N.com.vyro.quarvo.shared_items"

// ---- folders ---------------------------------------------------------------

boost::filesystem::path local_storage_directory();         // ~/Library/Application Support
boost::filesystem::path current_user_storage_directory();  // .../Application Support/QUARVO
boost::filesystem::path frontend_cache_directory();        // the same folder
boost::filesystem::path PWS_user_directory();              // .../Application Support/Dravenco/Gaming
boost::filesystem::path frontend_directory();              // /Applications
boost::filesystem::path application_folder();              // /Applications
boost::filesystem::path frontend_application_path();       // /Applications/quarvo.app
boost::filesystem::path frontend_executable_path();        // .../quarvo.app/Contents/MacOS/quarvo
boost::filesystem::path backend_directory();               // .../Frameworks/quarvo_agent.app/Contents/MacOS
boost::filesystem::path updater_directory();               // .../Frameworks/quarvo_updater.app/Contents/MacOS
boost::filesystem::path application_data_folder();         // .../quarvo_agent.app/Contents/Resources/data
boost::filesystem::path updater_storage_directory();       // /Users/Shared/QUARVO
// The updater storage folder of a user who cannot use the shared one (it is
// root's or another user's): "Library/Application Support/QUARVO/Updates"
// below `home`, the user's home folder as the password database names it,
// resolved under the file-system root like every fixed path.
boost::filesystem::path user_updater_storage_directory(const std::string& home);
// Root's own updater storage folder when the shared one belongs to a user:
// /Library/Application Support/QUARVO.
boost::filesystem::path root_updater_storage_directory();
boost::filesystem::path analytics_register_path();    // /Users/Shared/.vyroshrd/registry.json
boost::filesystem::path tolvane_storage_directory();  // /Users/Shared/.vyroshrd/QUARVO/analytics
boost::filesystem::path kernel_extensions_folder();   // /Library/Extensions
// The companion executables beside the running program: the folder part of
// the program's first argument as given, joined with the executable's name.
// Without a folder part (or without arguments) the name alone.
boost::filesystem::path analytics_client_path();
boost::filesystem::path crashpad_handler_path();

std::string analytics_register();  // "registry.json"

// ---- files in the shared updater storage folder ------------------------------
// The shared folder's fixed names only. A run works in the storage folder
// storage_folders.hpp chooses for it (the shared one, or a user's or
// root's own) and names its files there (storage_file); no product code
// reads or writes these paths.

boost::filesystem::path pipeline_update_current_file();  // current.json
boost::filesystem::path pipeline_update_next_file();     // next.json
boost::filesystem::path pipeline_configuration_file();   // pipeline.json
boost::filesystem::path pipeline_installation_file();    // installation.json
boost::filesystem::path pipeline_periodic_file();        // periodic_check.json

// ---- files and folders in the user's storage folder -------------------------

boost::filesystem::path settings_file();               // settings.json
boost::filesystem::path icon_cache_folder();           // icon_cache
boost::filesystem::path integrations_folder();         // integrations
boost::filesystem::path integrations_config_folder();  // integrations_config
boost::filesystem::path scripts_folder();              // scripts

// ---- data files that the agent ships ----------------------------------------

boost::filesystem::path application_database_file();     // applications.json
boost::filesystem::path supported_devices_file();        // devices.json
boost::filesystem::path equalizer_presets_file();        // eq_presets.json
boost::filesystem::path pro_equalizer_presets_file();    // pro_eq_presets.json
boost::filesystem::path camera_presets_file();           // camera_presets.json
boost::filesystem::path video_filters_file();            // video_filters.json
boost::filesystem::path vesk_voice_presets_file();       // vesk_voice_presets.json
boost::filesystem::path card_presets_file();             // card_presets.json
boost::filesystem::path backend_strings_folder();        // strings
boost::filesystem::path velk_control_folder();           // velk_control
boost::filesystem::path lighting_effect_folder();        // lighting/effects
boost::filesystem::path lighting_effect_prefabs_file();  // lighting/effect_prefabs.json
boost::filesystem::path lighting_effect_presets_file();  // lighting/effect_presets.json
boost::filesystem::path lighting_screen_regions_file();  // lighting/screen_regions.json

// Files the product has on other platforms only: always an empty path.
boost::filesystem::path cardtypes_for_slot_database_file();
boost::filesystem::path adapter_card_presets_file();
boost::filesystem::path dynamic_card_templates();
boost::filesystem::path defaults_database_file();
boost::filesystem::path recommendations_database_file();

// ---- path templates ---------------------------------------------------------

extern const std::string frontend_tag;  // "{frontend_root}"
extern const std::string backend_tag;   // "{backend_root}"
extern const std::string updater_tag;   // "{updater_root}"

// "{frontend_root}" -> frontend_directory (the applications folder itself, not
// the bundle), "{backend_root}" -> backend_directory, "{updater_root}" ->
// updater_directory; values in their native text form.
std::map<std::string, std::string> configuration_dictionary();

// `text` with every occurrence of `tag` replaced by `value`. The search runs
// from the start and, after each replacement, resumes right after the
// inserted value, so a value is never searched again: a value that contains
// the tag keeps it, and a tag that a replacement forms together with the text
// before it stays as it is. An empty tag changes nothing. Always ends, for
// any input.
std::string format_template(const std::string& text, const std::string& tag, const std::string& value);

// One single-tag replacement per entry, in the map's ascending key order,
// each on the result of the previous one: a value that holds a tag applied
// later in key order is expanded by that later entry; one applied earlier
// stays.
std::string format_template(const std::string& text, const std::map<std::string, std::string>& dictionary);

// format_template(text, configuration_dictionary()).
std::string format_config_template(const std::string& text);

// ---- diagnostics ------------------------------------------------------------

// Logs (info level, subsystem "vyro_configuration_quarvo") the shared updater
// storage folder, the application database and the supported-devices file,
// each with "(exists)" or "(NOT FOUND)". Logs nothing below the info level.
// The existence test throws boost::filesystem::filesystem_error when
// existence cannot be determined (a folder on the way that may not be
// searched); that error is not caught.
void dump_all();

}  // namespace vyro::paths
