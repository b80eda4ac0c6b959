#pragma once
// Application preferences, brand lookup, the installed version and the
// crash-report addresses.
//
// Preferences are settings of the per-user settings store (vyro::settings):
// every getter and setter below requires that store to exist, except where a
// comment says otherwise. Each call takes the store's lock for one read or one
// write; `language` and `brand` read and then write without holding anything
// in between, so two threads may both store the same value.

#include <list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vyro::configuration::application {

// ---- settings keys ----------------------------------------------------------

inline constexpr char key_autolaunch[] = "autostart";
inline constexpr char key_language[] = "language";
inline constexpr char key_brand[] = "brand";
inline constexpr char key_seen_coach_marks[] = "seen_coach_marks";
inline constexpr char key_onboarding_shown[] = "onboarding_shown";
inline constexpr char key_migration_shown[] = "migration_shown";
inline constexpr char key_notifications[] = "notifications_enabled";
inline constexpr char key_vesk_voice_advanced_controls_enabled[] = "vesk_voice_advanced_controls_enabled";
inline constexpr char key_low_battery_notifications[] = "low_battery_notifications_enabled";
inline constexpr char key_lock_notifications[] = "lock_notifications_enabled";

// ---- boolean preferences ----------------------------------------------------

bool autolaunch();  // default true
void autolaunch(bool value);
bool onboarding_shown();  // default false
void onboarding_shown(bool value);
bool migration_shown();  // default false
void migration_shown(bool value);
bool notifications_enabled();  // default true
void notifications_enabled(bool value);
bool low_battery_notifications_enabled();  // default true
void low_battery_notifications_enabled(bool value);
bool lock_notifications_enabled();  // default true
void lock_notifications_enabled(bool value);
bool vesk_voice_advanced_controls_enabled();  // default false
void vesk_voice_advanced_controls_enabled(bool value);

// ---- other preferences ------------------------------------------------------

// The stored JSON value of `key`; null when absent.
nlohmann::json key_value(const std::string& key);
// Stores every member of the object under the member's name (settings::set).
void key_value(const nlohmann::json& value);

std::list<std::string> seen_coach_marks();  // default empty
void seen_coach_marks(const std::list<std::string>& value);

// The user-interface language code. A stored code of the form two letters,
// hyphen, two letters (either case) is returned; otherwise the system language
// is stored and returned.
//
// The system language comes from the environment as gettext reads it: the
// first entry of LANGUAGE (unless the locale is "C" or "POSIX"), else
// LC_ALL, LC_MESSAGES, LANG, the first one set. Its codeset (".UTF-8") and
// modifier ("@euro") are dropped; an identifier longer than five characters
// is cut to its language part; a third character that is not a hyphen
// becomes one ("en_US" -> "en-US"). Without a usable value (unset, "C",
// "POSIX", or characters other than ASCII letters, digits, '_' and '-') it is
// "en-US".
std::string language();
void language(const std::string& value);  // stored unchecked

// "Dravenco", "Tessorin".
std::vector<std::string> brands();

// The stored brand; when none (or the empty text) is stored, the looked-up one
// (current_brand), which is then stored. Blocks for the lookup.
std::string brand();
void brand(const std::string& value);

// Looks the brand up with an HTTP GET of url_brand, without the settings store.
// A 200 answer gives its body with the white space around a one-line text
// removed (a body that is empty, all white space or spans lines comes back
// unchanged); every other outcome gives default_brand. The transfer is bounded
// by brand_lookup_time_limit_ms; an answer that is not valid UTF-8 or is longer
// than 64 KiB counts as a failure. Blocks the calling thread for the transfer.
// Needs no settings store.
std::string current_brand();

inline constexpr char default_brand[] = "Dravenco";
inline constexpr char url_brand[] = "http://geo.vyro.example/brand";
inline constexpr long brand_lookup_time_limit_ms = 10000;

// The installed build's version from the current build's state file
// ("current.json") in the storage folder this process works in
// (vyro/paths/storage_folders.hpp: chosen as the pipeline's, but never
// made: find_storage_folder), read only when the trust rule trusts it; the
// empty text when it is missing, untrusted or unreadable. Needs no settings
// store.
std::string version_number();

// "release_notes". Needs no settings store.
std::string release_notes_depot_name();

// Whether the store loaded its file from the backup copy. The setter with
// false clears the flag; with true it does nothing, also without a store.
bool settings_loaded_from_backup();
void settings_loaded_from_backup(bool value);

// The low-disk-space flag: raised by a failed write of a file when its volume
// has less than 1 MiB free, kept until cleared. Works without a settings
// store: the getter then returns false and the setter does nothing. Takes no
// lock of the settings store, so a write running under the store's lock may
// call it.
bool low_disk_space_warning();
void low_disk_space_warning(bool value);

// ---- crash-report addresses -------------------------------------------------

// Both are settings whose defaults are the built-in DSNs; without a settings
// store (or with a stored value that is not a string) the built-in one. Needs
// no settings store. DSNs carry a key: never log them.
std::string get_agent_sentry_dsn();
std::string get_updater_sentry_dsn();

inline constexpr char key_agent_sentry_dsn[] = "agentSentryDsn";
inline constexpr char key_updater_sentry_dsn[] = "updaterSentryDsn";
inline constexpr char agent_sentry_dsn[] = "https://b92029d59ec3215d3c1d20dee3a94082@crash.vyro.example/4518273";
inline constexpr char updater_sentry_dsn[] = "https://fd10b3366c0b556a3bfa05d829a0c96f@crash.vyro.example/4518291";

}  // namespace vyro::configuration::application
