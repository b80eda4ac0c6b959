// Settings-backed preferences, endpoints and secrets, the installed version,
// and the flags that work without a settings store.

#include "vyro/configuration/application.hpp"

#include "quarvo/application_detail.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/configuration/servers.hpp"
#include "vyro/protocol/settings.pb.h"
#include "vyro/settings/settings.hpp"

#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include <functional>
#include "vyro/testing/files.hpp"

namespace {

using vyro::testing::write_file;

namespace application = vyro::configuration::application;
namespace servers = vyro::configuration::servers;
namespace paths = vyro::paths;
using vyro::testing::scoped_environment;
using vyro::testing::user_scratch_root;

// A file-backed store in a scratch root that writes 20 ms after a change.
class with_store : public ::testing::Test {
protected:
    // Runs after m_root has been constructed, and TearDown runs before it is destroyed, so the
    // store lives entirely within the scratch root's lifetime.
    void SetUp() override { create_store(); }
    void TearDown() override { vyro::settings::destroy_singleton(); }

    // Separate from SetUp so that a test can destroy the store and call this again, which acts as
    // a restart on the same files.
    static void create_store()
    {
        vyro::settings::create_singleton(static_cast<std::istringstream*>(nullptr),
                                         static_cast<std::ostringstream*>(nullptr), std::chrono::milliseconds(20));
    }
    // Looks the instance up on each call, so it stays right after a test has replaced the store; a
    // kept reference would dangle.
    static vyro::settings& store() { return *vyro::settings::instance(); }

    user_scratch_root m_root;
};

TEST_F(with_store, boolean_preferences_have_their_keys_and_defaults)
{
    struct preference_case {
        const char* key;
        // Getter and setter share one overloaded name. These exact function pointer types are what
        // pick the right overload for each column of the table.
        bool (*get)();
        void (*set)(bool);
        bool default_value;
    };
    const preference_case cases[] = {
        {"autostart", application::autolaunch, application::autolaunch, true},
        {"onboarding_shown", application::onboarding_shown, application::onboarding_shown, false},
        {"migration_shown", application::migration_shown, application::migration_shown, false},
        {"notifications_enabled", application::notifications_enabled, application::notifications_enabled, true},
        {"low_battery_notifications_enabled", application::low_battery_notifications_enabled,
         application::low_battery_notifications_enabled, true},
        {"lock_notifications_enabled", application::lock_notifications_enabled, application::lock_notifications_enabled,
         true},
        {"vesk_voice_advanced_controls_enabled", application::vesk_voice_advanced_controls_enabled,
         application::vesk_voice_advanced_controls_enabled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.get(), c.default_value);
        // Storing the opposite of the default proves that the value is really read back. For
        // "autostart" the steps are true by default, false once set, and true again when the text
        // "yes" replaces it.
        c.set(!c.default_value);
        EXPECT_EQ(c.get(), !c.default_value);
        // Looks at the raw entry to pin the key name and the JSON type, which a getter and setter
        // agreeing on a wrong key would hide.
        EXPECT_EQ(store().json_value(c.key), nlohmann::json(!c.default_value));
        // A value of another type under the key reads as the default.
        store().set_value(c.key, std::string("yes"));
        EXPECT_EQ(c.get(), c.default_value);
    }
}

TEST_F(with_store, coach_marks_and_raw_key_values)
{
    EXPECT_TRUE(application::seen_coach_marks().empty());
    application::seen_coach_marks({"intro", "library"});
    EXPECT_EQ(application::seen_coach_marks(), (std::list<std::string>{"intro", "library"}));
    EXPECT_EQ(store().json_value("seen_coach_marks"), nlohmann::json::parse(R"(["intro","library"])"));

    // std::string is spelled out because a bare literal also converts to nlohmann::json, which is
    // what the storing overload is given below.
    EXPECT_TRUE(application::key_value(std::string("absent")).is_null());
    // Each top-level member of the object becomes a setting of its own, so "a" and "b" are read
    // back separately.
    application::key_value(nlohmann::json::parse(R"({"a": 1, "b": "two"})"));
    EXPECT_EQ(application::key_value(std::string("a")), nlohmann::json(1));
    EXPECT_EQ(application::key_value(std::string("b")), nlohmann::json("two"));
}

TEST_F(with_store, brands_and_the_stored_brand)
{
    EXPECT_EQ(application::brands(), (std::vector<std::string>{"Dravenco", "Tessorin"}));

    int lookups = 0;
    std::string answer = "Dravenco";  // what a 404 gives
    // Stands in for the network lookup and counts its calls, so the test can tell a stored brand
    // from one that was looked up.
    auto lookup = [&] {
        ++lookups;
        return answer;
    };
    EXPECT_EQ(application::detail::brand(lookup), "Dravenco");
    EXPECT_EQ(application::detail::brand(lookup), "Dravenco");
    EXPECT_EQ(lookups, 1);  // a stored brand, the default included, is not looked up again

    // An empty answer is stored, and the next call looks up again.
    application::brand("");
    answer = "";
    // The stored brand is empty at this point, so this is lookup number 2. Its empty answer counts
    // as no brand either, which makes the next call lookup number 3.
    EXPECT_EQ(application::detail::brand(lookup), "");
    EXPECT_EQ(store().json_value("brand"), nlohmann::json(""));
    answer = "Tessorin";
    EXPECT_EQ(application::detail::brand(lookup), "Tessorin");
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(application::brand(), "Tessorin");  // stored: no lookup over the network
}

TEST_F(with_store, stored_language_is_kept_only_in_the_language_region_form)
{
    scoped_environment language("LANGUAGE"), lc_all("LC_ALL"), lc_messages("LC_MESSAGES"), lang("LANG");
    // With these three unset, LANG alone decides, so the system language is "de-DE" on any machine
    // that runs the test.
    language.unset();
    lc_all.unset();
    lc_messages.unset();
    lang.set("de_DE.UTF-8");

    struct stored_case {
        const char* name;
        nlohmann::json stored;  // null: nothing stored
        std::string expected;
        nlohmann::json stored_after;
    };
    // Two letters, a hyphen and two letters are kept in either case. Other text is replaced by the
    // system language, and the last column shows that the replacement is also written to the
    // store: "fr_FR" reads as "de-DE" and leaves "de-DE" behind.
    const stored_case cases[] = {
        // The system language is the default read, and it fits: not stored.
        {"nothing stored", nullptr, "de-DE", nullptr},
        {"lower-case code kept", "en-us", "en-us", "en-us"},
        {"upper-case code kept", "FR-CA", "FR-CA", "FR-CA"},
        {"bare language replaced", "fr", "de-DE", "de-DE"},
        {"underscore form replaced", "fr_FR", "de-DE", "de-DE"},
        {"further part replaced", "fr-FR-x", "de-DE", "de-DE"},
        {"digits replaced", "12-34", "de-DE", "de-DE"},
        // A value of another type reads as the system language, which fits.
        {"not a string", true, "de-DE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left. A null row then stores nothing, which differs from
        // storing a JSON null.
        store().remove_key("language");
        if (!c.stored.is_null())
            store().set(nlohmann::json{{"language", c.stored}});
        // This read is also what rewrites an unfit value, so it has to come before the look at the
        // stored entry.
        EXPECT_EQ(application::language(), c.expected);
        EXPECT_EQ(store().json_value("language"), c.stored_after);
    }
}

TEST_F(with_store, a_bare_system_language_is_stored_again_without_a_change)
{
    scoped_environment language("LANGUAGE"), lc_all("LC_ALL"), lc_messages("LC_MESSAGES"), lang("LANG");
    language.unset();
    lc_all.unset();
    lc_messages.unset();
    // A bare "en" is a system language that does not itself fit the language-region form, so the
    // value written as a replacement is unfit again on the next read.
    lang.set("en");

    int events = 0;
    store().set_on_change_handler([&](const vyro::protocol::settings::Event&) { ++events; });
    EXPECT_EQ(application::language(), "en");
    // The first read turns a missing entry into "en", which is one change. The second read finds
    // "en" unfit and stores the same text, and an equal value raises no event, so the count stays
    // at 1.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(application::language(), "en");
    EXPECT_EQ(events, 1);
    // The handler refers to the local counter, while the store lives on until TearDown, so it is
    // detached before the counter goes out of scope.
    store().set_on_change_handler(nullptr);
}

TEST_F(with_store, loaded_from_backup_flag_is_cleared_only_by_false)
{
    EXPECT_FALSE(application::settings_loaded_from_backup());
    // Passing true is ignored: the flag can be raised only by a load that had to use the backup,
    // as the second half shows.
    application::settings_loaded_from_backup(true);
    EXPECT_FALSE(application::settings_loaded_from_backup());

    // The store has to be gone before the files are replaced, because it reads them when it is
    // created and writes pending changes when it is destroyed.
    vyro::settings::destroy_singleton();
    // The main file does not parse, so the new store has to take its content from the backup; the
    // brand read below can come only from there.
    write_file(paths::settings_file(), "{ not json");
    write_file(m_root.user_storage() / "settings.backup", R"({"brand": "Tessorin"})");
    create_store();
    EXPECT_TRUE(application::settings_loaded_from_backup());
    EXPECT_EQ(application::brand(), "Tessorin");
    application::settings_loaded_from_backup(true);
    EXPECT_TRUE(application::settings_loaded_from_backup());
    application::settings_loaded_from_backup(false);
    EXPECT_FALSE(application::settings_loaded_from_backup());
}

TEST_F(with_store, low_disk_space_flag_is_raised_and_cleared)
{
    // The flag can be reached through the application functions and through the store itself. Each
    // side is changed in turn and read through the other, which shows that there is one flag and
    // not two.
    EXPECT_FALSE(application::low_disk_space_warning());
    application::low_disk_space_warning(true);
    EXPECT_TRUE(application::low_disk_space_warning());
    EXPECT_TRUE(store().get_low_disk_space_warning());
    application::low_disk_space_warning(false);
    EXPECT_FALSE(application::low_disk_space_warning());
    store().set_low_disk_space_warning();
    EXPECT_TRUE(application::low_disk_space_warning());
    store().reset_low_disk_space_warning();
    EXPECT_FALSE(application::low_disk_space_warning());
}

TEST(without_store, low_disk_space_flag_is_false_and_setters_do_nothing)
{
    // The store is a process-wide singleton, so one left behind by an earlier test would make the
    // checks below meaningless.
    ASSERT_FALSE(vyro::settings::is_created());
    application::low_disk_space_warning(true);
    EXPECT_FALSE(application::low_disk_space_warning());
    application::low_disk_space_warning(false);
    EXPECT_FALSE(application::low_disk_space_warning());
    application::settings_loaded_from_backup(true);  // needs no store

    // A store starts with the flag lowered whatever happened before it.
    user_scratch_root root;
    vyro::settings::create_singleton(static_cast<std::istringstream*>(nullptr),
                                     static_cast<std::ostringstream*>(nullptr), std::chrono::milliseconds(20));
    EXPECT_FALSE(application::low_disk_space_warning());
    // This test has no fixture to clean up after it. A store left alive would break the next test,
    // which asserts that there is none.
    vyro::settings::destroy_singleton();
}

TEST(without_store, secrets_and_keys_are_their_built_in_defaults)
{
    ASSERT_FALSE(vyro::settings::is_created());
    EXPECT_EQ(servers::pipeline_default_password(), "");
    // The accessor copies a fixed number of bytes, while this std::string stops at the first zero
    // byte. Equality therefore also shows that the recorded length matches the text.
    EXPECT_EQ(servers::current_public_key(), std::string(servers::default_current_public_key));
    EXPECT_EQ(servers::next_public_key(), std::string(servers::default_next_public_key));
    EXPECT_EQ(application::get_agent_sentry_dsn(), application::agent_sentry_dsn);
    EXPECT_EQ(application::get_updater_sentry_dsn(), application::updater_sentry_dsn);
}

TEST_F(with_store, signature_keys_ignore_the_settings_file)
{
    // Entries under these names have no effect, because the accessors build their result from the
    // constant in the program and never ask the store.
    store().set_value("currentPublicKey", std::string("attacker key"));
    store().set_value("nextPublicKey", std::string("attacker key"));
    EXPECT_EQ(servers::current_public_key(), std::string(servers::default_current_public_key));
    EXPECT_EQ(servers::next_public_key(), std::string(servers::default_next_public_key));
}

TEST_F(with_store, secrets_are_settings_over_their_defaults)
{
    struct secret_case {
        const char* key;
        std::function<std::string()> get;
        std::string default_value;
    };
    const secret_case cases[] = {
        {"pipelineDefaultPassword", servers::pipeline_default_password, ""},
        {"agentSentryDsn", application::get_agent_sentry_dsn, application::agent_sentry_dsn},
        {"updaterSentryDsn", application::get_updater_sentry_dsn, application::updater_sentry_dsn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.get(), c.default_value);
        store().set_value(c.key, std::string("override"));
        EXPECT_EQ(c.get(), "override");
        // A number is neither turned into the text "7" nor skipped in favour of the earlier
        // "override": a value of the wrong type gives the built-in default.
        store().set_value(c.key, std::uint64_t{7});
        EXPECT_EQ(c.get(), c.default_value);
    }
}

TEST_F(with_store, service_endpoints_have_their_keys_and_defaults)
{
    struct endpoint_case {
        const char* key;
        std::function<std::string()> get;
        std::string default_value;
    };
    // brenmar_host is wrapped in a lambda because it is both a getter and a setter, and an
    // overloaded name alone cannot be converted to std::function. The other accessors have a
    // single form.
    const endpoint_case cases[] = {
        {"brenmar", [] { return servers::brenmar_host(); }, servers::default_brenmar_host},
        {"dvidHost", servers::dravenco_identity_host, servers::default_dravenco_identity_host},
        {"dvidClient", servers::dravenco_identity_client, servers::default_dravenco_identity_client},
        {"dvidChannel", servers::dravenco_identity_channel, "quarvo"},
        {"tolvaneHost", servers::tolvane_host, servers::tolvane_staging_host},
        {"tolvaneAppId", servers::tolvane_app_id, "quarvo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.get(), c.default_value);
        store().set_value(c.key, std::string("stored"));
        EXPECT_EQ(c.get(), "stored");
    }
    for (const std::string host :
         {servers::default_brenmar_host, servers::default_dravenco_identity_host, servers::tolvane_staging_host})
        EXPECT_EQ(host.rfind("https://", 0), 0u) << host;
    const std::string client = servers::default_dravenco_identity_client;
    // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. Only the length and
    // the characters are checked, not where the hyphens stand.
    EXPECT_EQ(client.size(), 36u);
    EXPECT_EQ(client.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST_F(with_store, web_service_endpoint_survives_a_restart)
{
    servers::brenmar_host("https://brenmar.test.example");
    EXPECT_EQ(servers::brenmar_host(), "https://brenmar.test.example");
    vyro::settings::destroy_singleton();  // writes the pending change
    // The new store has nothing in memory, so the endpoint read next must have come from the file.
    create_store();
    EXPECT_EQ(servers::brenmar_host(), "https://brenmar.test.example");
}

// The installed version is read from the storage folder this process works
// in, by the trust rule: root's own folder here, since the shared one is
// another user's, whose build is never reported.
TEST(version_number, comes_from_the_current_builds_state_file_in_the_runs_own_folder)
{
    // The test gives files to a second user, so it is skipped with the reason where that cannot be
    // done.
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    user_scratch_root root;
    vyro::testing::lay_out_machine(root.root());
    const boost::filesystem::path theirs = vyro::testing::shared_storage_folder(root.root());
    write_file(theirs / "current.json", R"({"version": "9.9.9"})");
    // Folder and file get modes that only their owner can write to, and the content is valid. That
    // leaves the foreign owner as the reason why "9.9.9" is not reported.
    vyro::testing::set_owner_and_mode(theirs, vyro::testing::www_uid, vyro::testing::www_gid, 0755);
    vyro::testing::set_owner_and_mode(theirs / "current.json", vyro::testing::www_uid, vyro::testing::www_gid, 0644);
    const boost::filesystem::path mine = vyro::testing::roots_storage_folder(root.root());
    struct version_case {
        const char* name;
        const char* content;  // nullptr: no file
        std::string expected;
        // Rows that leave this out get 0644. Only the last row gives 0666, with the same content
        // that yields "6.2.1" elsewhere, so the empty result there is due to the mode.
        mode_t mode = 0644;
    };
    const version_case cases[] = {
        {"no file", nullptr, ""},
        {"empty file", "", ""},
        {"not json", "{ version", ""},
        {"a depository", R"({"version": "6.2.1", "buildId": "42"})", "6.2.1"},
        {"unknown members are ignored", R"({"version": "6.2.1", "somethingNew": true})", "6.2.1"},
        {"wrong type", R"({"version": 7})", ""},
        {"writable by every user", R"({"version": "6.2.1"})", "", 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked for every row, so that a wrong choice of folder shows up as such and not as a
        // puzzling version.
        EXPECT_EQ(mine, vyro::paths::storage_folder_path());
        // Removed first so that the row without a file really finds none, and so that no row
        // inherits the content or mode of the one before.
        boost::filesystem::remove(mine / "current.json");
        if (c.content != nullptr)
            write_file(mine / "current.json", c.content, c.mode);
        EXPECT_EQ(application::version_number(), c.expected);
    }
    // The other user's file must come through all the reads unchanged.
    EXPECT_EQ(R"({"version": "9.9.9"})", vyro::testing::read_file(theirs / "current.json"));
}

// Reading the version makes no storage folder: on a fresh machine it is
// empty and nothing appears, and once the folder the choice names is there
// (the shared one, root's) its build is read.
TEST(version_number, makes_no_folder_when_it_only_reads)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    user_scratch_root root;
    vyro::testing::lay_out_machine(root.root());
    const boost::filesystem::path shared = vyro::testing::shared_storage_folder(root.root());
    // This call comes before the two checks below because it is the one that might create a
    // folder.
    EXPECT_EQ("", application::version_number());
    EXPECT_FALSE(boost::filesystem::exists(shared));
    EXPECT_FALSE(boost::filesystem::exists(vyro::testing::roots_storage_folder(root.root())));

    write_file(shared / "current.json", R"({"version": "6.2.1"})");
    // Owned by root and writable by root alone, the shared folder is now one whose build may be
    // reported.
    vyro::testing::set_owner_and_mode(shared, 0, 0, 0755);
    // The same process got an empty version a moment ago, so this also shows that the earlier
    // answer was not kept.
    EXPECT_EQ("6.2.1", application::version_number());
}

}  // namespace
