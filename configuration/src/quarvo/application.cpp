/*
 * Reads and writes the application preferences through the settings singleton, each getter passing
 * its own default for an absent key. Language and brand go further: when the stored value is
 * unusable they take one from the environment or a lookup and write it back. The installed version
 * comes from a state file on disk instead of the settings. Most calls reach the singleton through
 * one unchecked accessor, so it must be created first; the disk-space flag and the crash-report
 * addresses test for it and have an answer without it.
 */
#include "vyro/configuration/application.hpp"

#include "quarvo/application_detail.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/paths/storage_names.hpp"
#include "vyro/protocol/updates.pb.h"
#include "vyro/settings/settings.hpp"
#include "vyro/util/configuration_services.hpp"
#include "vyro/util/protobuf.hpp"

#include <cstdlib>

namespace vyro::configuration::application {

namespace {

// Dereferences the singleton without a check. A function that may run before the store is created
// has to test settings::is_created() first.
settings& store() { return *settings::instance(); }

bool stored_bool(const char* key, bool default_value) { return store().bool_value(key, default_value); }

void store_bool(const char* key, bool value) { store().set_value(key, value); }

}  // namespace

// In each pair below the argument alone tells writing from reading. Both overloads must name the
// same key, or a written value would not be read back.
bool autolaunch() { return stored_bool(key_autolaunch, true); }
void autolaunch(bool value) { store_bool(key_autolaunch, value); }
bool onboarding_shown() { return stored_bool(key_onboarding_shown, false); }
void onboarding_shown(bool value) { store_bool(key_onboarding_shown, value); }
bool migration_shown() { return stored_bool(key_migration_shown, false); }
void migration_shown(bool value) { store_bool(key_migration_shown, value); }
bool notifications_enabled() { return stored_bool(key_notifications, true); }
void notifications_enabled(bool value) { store_bool(key_notifications, value); }
bool low_battery_notifications_enabled() { return stored_bool(key_low_battery_notifications, true); }
void low_battery_notifications_enabled(bool value) { store_bool(key_low_battery_notifications, value); }
bool lock_notifications_enabled() { return stored_bool(key_lock_notifications, true); }
void lock_notifications_enabled(bool value) { store_bool(key_lock_notifications, value); }
bool vesk_voice_advanced_controls_enabled() { return stored_bool(key_vesk_voice_advanced_controls_enabled, false); }
void vesk_voice_advanced_controls_enabled(bool value) { store_bool(key_vesk_voice_advanced_controls_enabled, value); }

nlohmann::json key_value(const std::string& key) { return store().json_value(key); }
void key_value(const nlohmann::json& value) { store().set(value); }

std::list<std::string> seen_coach_marks() { return store().string_list_value(key_seen_coach_marks, {}); }
void seen_coach_marks(const std::list<std::string>& value) { store().set_value(key_seen_coach_marks, value); }

std::string language()
{
    // Worked out on every call, even when a good code is stored, because it also serves as the
    // default of the read below.
    const std::string system = detail::system_language();
    const std::string stored = store().string_value(key_language, system);
    // Two letters, a hyphen, two letters, either case.
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The length test comes first, so the indexing stays in range. "pt-BR" and "EN-us" pass; "en",
    // "en_US" and "zh-Hant" do not and give way to the system language.
    if (stored.size() == 5 && is_letter(stored[0]) && is_letter(stored[1]) && stored[2] == '-' &&
        is_letter(stored[3]) && is_letter(stored[4]))
        return stored;
    // Replaces the rejected value. The system code is not put through the check itself, so one
    // such as "de" is stored and returned as it is, and fails the check again on the next call.
    language(system);
    return system;
}

// A value of another form is accepted here but replaced at the next call of language().
void language(const std::string& value) { store().set_value(key_language, value); }

std::vector<std::string> brands() { return {"Dravenco", "Tessorin"}; }

std::string brand() { return detail::brand(&current_brand); }

void brand(const std::string& value) { store().set_value(key_brand, value); }

std::string version_number()
{
    // The installed build lies in the storage folder this process works in
    // (a user's own, root's own or the shared one), read only when the trust
    // rule lets it be used; a reader makes no folder.
    constexpr std::size_t max_size = 16u << 20;
    std::error_code ec;
    const vyro::kit::directory storage = paths::find_storage_folder(ec);
    if (!storage)
        return {};
    const vyro::kit::unique_fd fd = storage.open_trusted_file(paths::current_file_name, ec);
    if (!fd)
        return {};
    std::string content;
    char chunk[65536];
    // A read shorter than the chunk marks the end of the file. A file of 100000 bytes takes two
    // passes, 65536 and 34464; one of exactly 65536 bytes needs a second pass that reads nothing.
    for (;;) {
        const std::size_t got = vyro::kit::read_full(fd.get(), chunk, sizeof chunk, ec);
        // Checked before appending, so content never grows past 16 MiB, while a file of exactly
        // that size is still accepted. A read error discards what was already gathered.
        if (ec || content.size() + got > max_size)
            return {};
        content.append(chunk, got);
        if (got < sizeof chunk)
            break;
    }
    protocol::updates::Depository current;
    // A document that does not parse gives the empty text, the same answer as a missing file, so
    // callers cannot tell the two apart.
    if (!util::protobuf::proto_from_json_string(content, &current, true, false))
        return {};
    return current.version();
}

std::string release_notes_depot_name() { return "release_notes"; }

bool settings_loaded_from_backup() { return store().get_loaded_from_backup(); }

void settings_loaded_from_backup(bool value)
{
    // Only the store raises the flag.
    if (!value)
        store().reset_loaded_from_backup();
}

bool low_disk_space_warning()
{
    // The flag is kept by configuration_services, not in the store; the order of the operands
    // means it is asked only once a store exists.
    return settings::is_created() && util::configuration_services::low_disk_space_warning_raised();
}

void low_disk_space_warning(bool value)
{
    if (!settings::is_created())
        return;
    util::configuration_services::low_disk_space_warning(value);
}

std::string get_agent_sentry_dsn()
{
    // Must come before store(), which would dereference a store that is not there.
    if (!settings::is_created())
        return agent_sentry_dsn;
    return store().string_value(key_agent_sentry_dsn, agent_sentry_dsn);
}

std::string get_updater_sentry_dsn()
{
    if (!settings::is_created())
        return updater_sentry_dsn;
    return store().string_value(key_updater_sentry_dsn, updater_sentry_dsn);
}

namespace detail {

// The lookup is a parameter, so the store-then-lookup rule can run without the network; the public
// brand() passes current_brand.
std::string brand(const std::function<std::string()>& lookup)
{
    std::string stored = store().string_value(key_brand, "");
    if (!stored.empty())
        return stored;
    std::string looked_up = lookup();
    // The result is stored whatever it is. current_brand answers a failed transfer with
    // default_brand, so that becomes the stored brand and later calls do not look again until it
    // is changed; an empty result would be looked up anew. The qualifier is needed because
    // detail::brand hides the outer overloads here.
    application::brand(looked_up);
    return looked_up;
}

}  // namespace detail

}  // namespace vyro::configuration::application
