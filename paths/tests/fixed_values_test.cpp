// Every fixed name, port range, folder and file of the product.

#include "vyro/paths/paths.hpp"
#include "vyro/paths/ports.hpp"
#include "vyro/util/process.hpp"

#include "vyro/testing/scratch.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace paths = vyro::paths;
namespace ports = vyro::configuration::ports;
using vyro::testing::user_scratch_root;

// Pins the product's names, port ranges and paths to literal values, so that a change to one of
// them shows as a failed test. Most tests are tables: each row pairs a label with a getter and its
// expected value, and one loop calls the getters under a trace that names the row. The getters run
// in the loop, not when the table is built, so the surroundings must be set up first. Path tests
// do this with a scratch root and HOME, and expect the literal path mapped below that root. The
// companion program test instead changes the process-wide arguments and puts them back at its end.
struct name_case {
    const char* accessor;
    // Holds the accessor itself, called later in the loop; its result only has to convert to
    // std::string.
    std::function<std::string()> get;
    // A plain C string is enough: get() yields a std::string, so EXPECT_EQ compares the text and
    // not two pointers.
    const char* expected;
};

TEST(fixed_names, every_name_is_the_products)
{
    // Names that share a part are still written out in full. The bundle prefix, for example,
    // recurs in the secure storage label and, after a leading identifier, in the access group, so
    // changing the prefix means checking those rows too.
    const name_case cases[] = {
        {"backend_process_name_base", paths::backend_process_name_base, "quarvo_agent"},
        {"backend_process_name", paths::backend_process_name, "quarvo_agent"},
        {"backend_instance_lock_name", paths::backend_instance_lock_name, "quarvo_agent_instance_lock"},
        {"frontend_process_name_base", paths::frontend_process_name_base, "quarvo"},
        {"frontend_executable_name", paths::frontend_executable_name, "quarvo.app"},
        {"updater_process_name", paths::updater_process_name, "quarvo_updater"},
        {"analytics_client_process_name", paths::analytics_client_process_name, "vyro_analytics_client"},
        {"crashpad_handler_process_name", paths::crashpad_handler_process_name, "vyro_crashpad_handler"},
        {"logging_product", paths::logging_product, "quarvo"},
        {"product_bundle_prefix", paths::product_bundle_prefix, "com.vyro.quarvo."},
        {"secure_storage_service", paths::secure_storage_service, "QUARVO Software"},
        {"secure_storage_label", paths::secure_storage_label, "com.vyro.quarvo.agent"},
        {"secure_storage_access_group", paths::secure_storage_access_group, "T4KXR8WZ2N.com.vyro.quarvo.shared_items"},
        {"analytics_register", paths::analytics_register, "registry.json"},
    };
    for (const auto& c : cases) {
        // Adds the accessor's name to a failure, which would otherwise show only the two values.
        // EXPECT rather than ASSERT lets the remaining rows run.
        SCOPED_TRACE(c.accessor);
        EXPECT_EQ(c.get(), c.expected);
    }
}

TEST(fixed_names, bundle_prefix_and_a_process_name_form_one_identifier)
{
    // The prefix ends in a dot, so a process name is appended with no separator. Without that dot
    // the result would run together as "com.vyro.quarvoquarvo_installer".
    EXPECT_EQ(paths::product_bundle_prefix() + "quarvo_installer", "com.vyro.quarvo.quarvo_installer");
}

TEST(fixed_ports, every_range_is_the_products)
{
    // Both ends belong to the range: 9080 to 9089 is ten ports, and 9010 to 9010 is one. The
    // getters are plain function pointers, so an accessor with another return type than
    // std::uint16_t does not compile here.
    struct range_case {
        const char* name;
        std::uint16_t (*first)();
        std::uint16_t (*last)();
        std::uint16_t expected_first;
        std::uint16_t expected_last;
    };
    // The four ranges do not overlap, so the agent and the updater never compete for a port. Keep
    // them apart when one is moved or widened.
    const range_case cases[] = {
        // The agent's websocket range holds one port, not ten.
        {"backend", ports::backend_first_port, ports::backend_last_port, 9010, 9010},
        {"backend web server", ports::backend_first_web_server_port, ports::backend_last_web_server_port, 9080, 9089},
        {"updater", ports::updater_first_port, ports::updater_last_port, 9100, 9109},
        {"updater web server", ports::updater_first_web_server_port, ports::updater_last_web_server_port, 9180, 9189},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.first(), c.expected_first);
        EXPECT_EQ(c.last(), c.expected_last);
    }
}

// The expected path is an owning std::string because many rows build it by concatenation; a const
// char* into such a temporary would dangle once the table is built.
struct path_case {
    const char* accessor;
    std::function<boost::filesystem::path()> get;
    std::string expected;  // a fixed absolute path of the product
};

// The home part must match the HOME that user_scratch_root sets up, since the per-user rows are
// compared against it. As a char array it needs wrapping in std::string before a literal can be
// added.
constexpr char app_support[] = "/home/tester/Library/Application Support";
// These strings are initialised at run time in the order they stand here. The data folder is built
// from this one, so this one has to come first.
const std::string agent_app = "/Applications/quarvo.app/Contents/Frameworks/quarvo_agent.app/Contents";
const std::string data = agent_app + "/Resources/data";
const std::string user = std::string(app_support) + "/QUARVO";

TEST(fixed_folders, every_folder_and_file_lies_under_the_file_system_root)
{
    // Must exist before the loop calls the accessors, which would otherwise yield paths outside
    // the scratch root.
    user_scratch_root root;
    // Two similar folders must not be confused: the per-user "Library/Application Support" lies
    // below HOME, while root's updater storage uses the machine-wide "/Library/Application
    // Support". Some accessors share a folder on purpose of this table, such as the frontend cache
    // and the current user's storage.
    const path_case cases[] = {
        {"local_storage_directory", paths::local_storage_directory, app_support},
        {"current_user_storage_directory", paths::current_user_storage_directory, user},
        {"frontend_cache_directory", paths::frontend_cache_directory, user},
        {"PWS_user_directory", paths::PWS_user_directory, std::string(app_support) + "/Dravenco/Gaming"},
        {"frontend_directory", paths::frontend_directory, "/Applications"},
        {"application_folder", paths::application_folder, "/Applications"},
        {"frontend_application_path", paths::frontend_application_path, "/Applications/quarvo.app"},
        {"frontend_executable_path", paths::frontend_executable_path, "/Applications/quarvo.app/Contents/MacOS/quarvo"},
        {"backend_directory", paths::backend_directory, agent_app + "/MacOS"},
        {"updater_directory", paths::updater_directory,
         "/Applications/quarvo.app/Contents/Frameworks/quarvo_updater.app/Contents/MacOS"},
        {"application_data_folder", paths::application_data_folder, data},
        {"updater_storage_directory", paths::updater_storage_directory, "/Users/Shared/QUARVO"},
        {"analytics_register_path", paths::analytics_register_path, "/Users/Shared/.vyroshrd/registry.json"},
        {"tolvane_storage_directory", paths::tolvane_storage_directory, "/Users/Shared/.vyroshrd/QUARVO/analytics"},
        {"kernel_extensions_folder", paths::kernel_extensions_folder, "/Library/Extensions"},
        {"root_updater_storage_directory", paths::root_updater_storage_directory,
         "/Library/Application Support/QUARVO"},
        {"pipeline_update_current_file", paths::pipeline_update_current_file, "/Users/Shared/QUARVO/current.json"},
        {"pipeline_update_next_file", paths::pipeline_update_next_file, "/Users/Shared/QUARVO/next.json"},
        {"pipeline_configuration_file", paths::pipeline_configuration_file, "/Users/Shared/QUARVO/pipeline.json"},
        {"pipeline_installation_file", paths::pipeline_installation_file, "/Users/Shared/QUARVO/installation.json"},
        {"pipeline_periodic_file", paths::pipeline_periodic_file, "/Users/Shared/QUARVO/periodic_check.json"},
        {"settings_file", paths::settings_file, user + "/settings.json"},
        {"icon_cache_folder", paths::icon_cache_folder, user + "/icon_cache"},
        {"integrations_folder", paths::integrations_folder, user + "/integrations"},
        {"integrations_config_folder", paths::integrations_config_folder, user + "/integrations_config"},
        {"scripts_folder", paths::scripts_folder, user + "/scripts"},
        {"application_database_file", paths::application_database_file, data + "/applications.json"},
        {"supported_devices_file", paths::supported_devices_file, data + "/devices.json"},
        {"equalizer_presets_file", paths::equalizer_presets_file, data + "/eq_presets.json"},
        {"pro_equalizer_presets_file", paths::pro_equalizer_presets_file, data + "/pro_eq_presets.json"},
        {"camera_presets_file", paths::camera_presets_file, data + "/camera_presets.json"},
        {"video_filters_file", paths::video_filters_file, data + "/video_filters.json"},
        {"vesk_voice_presets_file", paths::vesk_voice_presets_file, data + "/vesk_voice_presets.json"},
        {"card_presets_file", paths::card_presets_file, data + "/card_presets.json"},
        {"backend_strings_folder", paths::backend_strings_folder, data + "/strings"},
        {"velk_control_folder", paths::velk_control_folder, data + "/velk_control"},
        {"lighting_effect_folder", paths::lighting_effect_folder, data + "/lighting/effects"},
        {"lighting_effect_prefabs_file", paths::lighting_effect_prefabs_file, data + "/lighting/effect_prefabs.json"},
        {"lighting_effect_presets_file", paths::lighting_effect_presets_file, data + "/lighting/effect_presets.json"},
        {"lighting_screen_regions_file", paths::lighting_screen_regions_file, data + "/lighting/screen_regions.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accessor);
        // The table holds paths as seen from "/"; root() moves each below the scratch root, where
        // the accessor must have put it as well.
        EXPECT_EQ(c.get(), root(c.expected));
    }
}

TEST(fixed_folders, files_of_other_platforms_are_empty_paths)
{
    // The path must be wholly empty. An accessor that joined a file name to a folder, or put the
    // root before an empty path, would fail here, and callers could no longer use empty() to tell
    // that there is no such file.
    const std::pair<const char*, std::function<boost::filesystem::path()>> cases[] = {
        {"cardtypes_for_slot_database_file", paths::cardtypes_for_slot_database_file},
        {"adapter_card_presets_file", paths::adapter_card_presets_file},
        {"dynamic_card_templates", paths::dynamic_card_templates},
        {"defaults_database_file", paths::defaults_database_file},
        {"recommendations_database_file", paths::recommendations_database_file},
    };
    for (const auto& [name, get] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(get().empty());
    }
}

TEST(fixed_folders, companion_programs_lie_beside_the_running_program)
{
    // An owning copy taken before the loop replaces the process-wide arguments; the strings are
    // needed again for restoring them.
    const std::vector<std::string> saved = vyro::util::process::arguments();
    struct companion_case {
        const char* argument_zero;  // nullptr: no arguments
        std::string folder;
    };
    // The folder is argument zero up to and including its last slash: "bin/quarvo_agent" gives
    // "bin/" and so "bin/vyro_analytics_client". With no slash, or no arguments, it is empty and
    // the companion's bare name is left.
    const companion_case cases[] = {
        {"/opt/quarvo/bin/quarvo_agent", "/opt/quarvo/bin/"},
        {"./quarvo_agent", "./"},
        {"bin/quarvo_agent", "bin/"},
        // Started through the search path: the name alone.
        {"quarvo_agent", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument_zero ? c.argument_zero : "no arguments");
        const char* argv[] = {c.argument_zero, "--silent"};
        // For the row without arguments the count is 0, so the null first entry of argv is not
        // part of the list.
        vyro::util::process::set_arguments(c.argument_zero ? 2 : 0, argv);
        // EXPECT keeps the loop going after a failure. An ASSERT would return from the test before
        // the arguments are restored.
        EXPECT_EQ(paths::analytics_client_path(), boost::filesystem::path(c.folder + "vyro_analytics_client"));
        EXPECT_EQ(paths::crashpad_handler_path(), boost::filesystem::path(c.folder + "vyro_crashpad_handler"));
    }
    // Holds pointers into the strings of the saved copy, which must stay unchanged until
    // set_arguments has returned.
    std::vector<const char*> restore;
    for (const auto& argument : saved)
        restore.push_back(argument.c_str());
    vyro::util::process::set_arguments(static_cast<int>(restore.size()), restore.data());
}

TEST(fixed_folders, shared_folders_do_not_depend_on_the_user)
{
    user_scratch_root root;
    const auto before = paths::pipeline_configuration_file();
    root.home_variable().set("/home/someone_else");
    EXPECT_EQ(paths::pipeline_configuration_file(), before);
    // Shows that the new HOME took effect; without this, the unchanged shared path above would
    // prove nothing.
    EXPECT_EQ(paths::settings_file(), root("/home/someone_else/Library/Application Support/QUARVO/settings.json"));
}

// A user's own updater storage folder follows the home folder it is given
// (the password database's), not HOME, and lies under the root.
TEST(fixed_folders, a_users_own_updater_folder_lies_below_the_home_it_is_given)
{
    user_scratch_root root;
    // None of these homes is created by the test, and the third ends in a slash. Both sides are
    // normalised below so that this slash does not decide the comparison.
    for (const char* home : {"/var/www", "/nonexistent", "/home/someone_else/"}) {
        SCOPED_TRACE(home);
        EXPECT_EQ(paths::user_updater_storage_directory(home).lexically_normal(),
                  (root(home) / "Library/Application Support/QUARVO/Updates").lexically_normal());
    }
}

TEST(fixed_folders, without_an_absolute_home_the_user_folders_are_relative)
{
    user_scratch_root root;
    // An empty or relative HOME counts as none: the system folder is then an empty path, and
    // joining "QUARVO/settings.json" to it leaves a relative path without the scratch root before
    // it.
    for (const char* home : {"", "relative/home"}) {
        SCOPED_TRACE(home);
        root.home_variable().set(home);
        EXPECT_EQ(paths::settings_file(), boost::filesystem::path("QUARVO/settings.json"));
        EXPECT_EQ(paths::PWS_user_directory(), boost::filesystem::path("Dravenco/Gaming"));
    }
    // A missing variable is a different case from the empty one above, but must end in the same
    // relative path.
    root.home_variable().unset();
    EXPECT_EQ(paths::current_user_storage_directory(), boost::filesystem::path("QUARVO"));
    // The machine-wide folders are unaffected.
    EXPECT_EQ(paths::updater_storage_directory(), root("/Users/Shared/QUARVO"));
}

TEST(fixed_folders, the_default_root_is_the_real_root)
{
    // No scratch root here, since it would supply the very root whose absence is tested; both
    // variables are handled directly.
    vyro::testing::scoped_environment fs_root("VYRO_FS_ROOT");
    vyro::testing::scoped_environment home("HOME");
    // The variable may be set where the tests run, so it is removed rather than assumed absent.
    fs_root.unset();
    home.set("/home/tester");
    EXPECT_EQ(paths::updater_storage_directory(), boost::filesystem::path("/Users/Shared/QUARVO"));
    EXPECT_EQ(paths::settings_file(),
              boost::filesystem::path("/home/tester/Library/Application Support/QUARVO/settings.json"));
}

}  // namespace
