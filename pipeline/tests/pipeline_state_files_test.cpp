/*
 * Checks how a pipeline object writes and reads the JSON files that carry its state from one
 * process to the next: the channel, the periodic check, and the current and next builds. A file is
 * planted, or written by one pipeline in an inner scope, and a pipeline constructed afterwards
 * shows what it loaded, because loading happens in the constructor. Files, modes and owners are
 * inspected directly, and refusals are recognised by their log text. The later tests change owners
 * and the elevation variables PKEXEC_UID and SUDO_UID, so they must set these before constructing
 * the pipeline they look at.
 */
#include "vyro/pipeline/pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pipeline_test_support.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/configuration/servers.hpp"

namespace vyro::pipeline::testing {
namespace {

class state_files_test : public pipeline_fixture {
protected:
    // The folder a root process works in when it declines m_storage; the ownership tests look for
    // it in the log and for files written there.
    fs::path roots_own() const { return vyro::testing::roots_storage_folder(m_root); }
};

// Compared as exact text: members in alphabetical order, two spaces a level, and no newline after
// the last brace, unlike the periodic file.
TEST_F(state_files_test, channel_file_has_the_sorted_two_space_layout)
{
    {
        // The writer lives in its own scope, so the pipeline made further down can know the
        // channel only from the file.
        pipeline p;
        updates::Channel channel;
        channel.set_name("beta");
        channel.set_pipeline_host("http://h");
        p.set_channel(channel);
    }
    EXPECT_EQ("{\n"
              "  \"currentChannel\": {\n"
              "    \"name\": \"beta\",\n"
              "    \"password\": \"\",\n"
              "    \"pipelineHost\": \"http://h\"\n"
              "  }\n"
              "}",
              read_file(storage("pipeline.json")));
    // Readable by all because the password is empty; the next test sees 0600 once there is one.
    EXPECT_EQ(0644u, file_mode(storage("pipeline.json")));
    pipeline reread;
    EXPECT_EQ("beta", reread.channel().name());
    EXPECT_EQ("http://h", reread.channel().pipeline_host());
}

TEST_F(state_files_test, channel_with_a_password_is_private_and_never_logged)
{
    // Set before any pipeline of this test is made, so that what they log at development level is
    // part of the log searched below.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_development);
    // An unusual text, so that finding it in a log message cannot be a coincidence.
    const std::string password = "pa55-w0rd-q";
    {
        pipeline p;
        updates::Channel channel;
        channel.set_name("beta");
        channel.set_password(password);
        p.set_channel(channel);  // an empty host keeps the host
        EXPECT_EQ(m_service->url(), p.channel().pipeline_host());
    }
    EXPECT_EQ(0600u, file_mode(storage("pipeline.json")));
    pipeline reread;
    EXPECT_EQ(password, reread.channel().password());
    // Shows that loading did log the channel; without this the loop below would also pass on a log
    // that holds nothing about it.
    EXPECT_TRUE(log_contains("Loaded channel:"));
    for (const auto& entry : m_log.entries())
        EXPECT_EQ(std::string::npos, entry.message.find(password)) << entry.message;
}

// This file is laid out differently from the others: one space of indent, members not in
// alphabetical order, a closing newline, and "downloadAutomatically" printed as false although it
// was not set.
TEST_F(state_files_test, periodic_file_has_the_printer_layout_and_loads_a_daily_interval)
{
    {
        pipeline p;
        updates::PeriodicCheck settings;
        settings.set_check_periodically(true);
        settings.set_interval_in_seconds(600);
        settings.set_next_check_due_date("20260101T000000");
        p.set_check_interval(settings);
        // The object that was given 600 keeps it; only a load changes the interval.
        EXPECT_EQ(600u, p.periodic_check().interval_in_seconds());
    }
    EXPECT_EQ("{\n"
              " \"checkPeriodically\": true,\n"
              " \"intervalInSeconds\": 600,\n"
              " \"nextCheckDueDate\": \"20260101T000000\",\n"
              " \"downloadAutomatically\": false\n"
              "}\n",
              read_file(storage("periodic_check.json")));
    pipeline reread;
    const auto periodic = reread.periodic_check();
    EXPECT_TRUE(periodic.check_periodically());
    // The file says 600, yet a load yields one day, 24 * 60 * 60 = 86400 seconds, while the due
    // date and the flags come from the file.
    EXPECT_EQ(86400u, periodic.interval_in_seconds());
    EXPECT_EQ("20260101T000000", periodic.next_check_due_date());
    EXPECT_FALSE(periodic.download_automatically());
}

// Fields left unset are written too, with their defaults, and the 64-bit size becomes the string
// "123", as protobuf's JSON mapping does.
TEST_F(state_files_test, depository_file_has_the_sorted_layout_and_round_trips)
{
    updates::Depository build;
    build.set_build_id("12");
    build.set_version("1.0");
    build.set_branch("main");
    auto* depot = build.add_depots();
    depot->set_name("core");
    depot->set_url("u");
    depot->set_mac("m");
    depot->set_size(123);
    depot->set_cipher_suite("none");
    // A state that loading leaves alone. With DOWNLOADING, say, the load would give REQUESTED and
    // the comparison at the end would fail.
    depot->set_state(updates::Depot::PRESENT);
    depot->add_depends_on("a");
    // Saving needs no pipeline object, so the file is in place before the one that loads it is
    // constructed.
    ASSERT_TRUE(pipeline::save_depository(build, storage("current.json")));
    EXPECT_EQ("{\n"
              "  \"branch\": \"main\",\n"
              "  \"buildId\": \"12\",\n"
              "  \"depots\": [\n"
              "    {\n"
              "      \"cipherSuite\": \"none\",\n"
              "      \"dependsOn\": [\n"
              "        \"a\"\n"
              "      ],\n"
              "      \"files\": [],\n"
              "      \"iv\": \"\",\n"
              "      \"key\": \"\",\n"
              "      \"localFolder\": \"\",\n"
              "      \"mac\": \"m\",\n"
              "      \"name\": \"core\",\n"
              "      \"required\": false,\n"
              "      \"size\": \"123\",\n"
              "      \"state\": \"PRESENT\",\n"
              "      \"url\": \"u\"\n"
              "    }\n"
              "  ],\n"
              "  \"version\": \"1.0\"\n"
              "}",
              read_file(storage("current.json")));
    EXPECT_EQ(0644u, file_mode(storage("current.json")));
    pipeline p;
    // Comparing the serialized messages covers all the fields at once, so a field lost or altered
    // on the way through JSON shows without being named here.
    EXPECT_EQ(build.SerializeAsString(), p.current_depository().SerializeAsString());
}

TEST_F(state_files_test, unfinished_depot_states_are_repaired_on_load)
{
    // Pairs of the state saved and the state expected after loading. Work that was under way, from
    // DOWNLOADING to VERIFIED, goes back to REQUESTED, INVALID becomes ABSENT, and the other four
    // stay. A new state needs a pair here.
    const std::vector<std::pair<updates::Depot::State, updates::Depot::State>> cases = {
        {updates::Depot::INVALID, updates::Depot::ABSENT},
        {updates::Depot::LOCKED, updates::Depot::LOCKED},
        {updates::Depot::ABSENT, updates::Depot::ABSENT},
        {updates::Depot::REQUESTED, updates::Depot::REQUESTED},
        {updates::Depot::DOWNLOADING, updates::Depot::REQUESTED},
        {updates::Depot::DOWNLOADED, updates::Depot::REQUESTED},
        {updates::Depot::VERIFYING, updates::Depot::REQUESTED},
        {updates::Depot::VERIFIED, updates::Depot::REQUESTED},
        {updates::Depot::PRESENT, updates::Depot::PRESENT},
    };
    updates::Depository build;
    build.set_build_id("3");
    for (const auto& c : cases) {
        auto* depot = build.add_depots();
        // The depot is named after its saved state, so a failed comparison prints which state went
        // wrong.
        depot->set_name(updates::Depot::State_Name(c.first));
        depot->set_state(c.first);
    }
    ASSERT_TRUE(pipeline::save_depository(build, storage("next.json")));
    pipeline p;
    const auto next = p.next_depository();
    // Fatal on a mismatch, since the loop below pairs depots with cases by index; it also relies
    // on the load keeping their order.
    ASSERT_EQ(static_cast<int>(cases.size()), next.depots_size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].second, next.depots(static_cast<int>(i)).state()) << next.depots(static_cast<int>(i)).name();
}

// A channel file that is there but cannot be used is the user's to mend:
// the channel stays the built-in one, and a check ends at once naming the
// file and why, never following the built-in channel instead.
TEST_F(state_files_test, unusable_contents_leave_the_defaults)
{
    struct bad_file {
        const char* name;
        const char* file;
        std::string content;
        std::string reason;  // the channel file's reason, or the log text of another file
    };
    // The inputs are built to fail for one reason each. The 100 brackets are balanced, so only the
    // depth limit of 64 stops them; the spaces and "{}" make 1048576 + 2 = 1048578 bytes of valid
    // JSON, so only the size does. The last build file is well-formed, and its version must be
    // dropped along with the bad id.
    const std::vector<bad_file> cases = {
        {"channel not JSON", "pipeline.json", "{not json", "it is not JSON: "},
        {"channel not an object", "pipeline.json", "[1]", "it is not a JSON object"},
        {"channel too deep", "pipeline.json", std::string(100, '[') + std::string(100, ']'),
         "it is not JSON: JSON nested deeper than 64 levels"},
        {"channel member not an object", "pipeline.json", R"({"currentChannel": 5})",
         "its \"currentChannel\" is not an object"},
        {"channel member of another type", "pipeline.json", R"({"currentChannel": {"name": 5}})",
         "its \"currentChannel\" is not a channel"},
        {"channel over the size limit", "pipeline.json", std::string(1u << 20, ' ') + "{}",
         "it is larger than 1048576 bytes"},
        {"build id not digits", "current.json", R"({"buildId": "../../etc", "version": "x"})",
         "its build id is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the storage folder outlive a case, so both are reset; otherwise a line or a
        // file left by the case before could satisfy this one.
        m_log.clear();
        fs::remove(storage("pipeline.json"));
        fs::remove(storage("current.json"));
        write_file(storage(c.file), c.content);
        pipeline p;
        EXPECT_EQ(vyro::configuration::servers::pipeline_default_host(), p.channel().pipeline_host());
        EXPECT_EQ("public", p.channel().name());
        EXPECT_EQ("", p.current_depository().build_id());
        EXPECT_EQ("", p.current_depository().version());
        // A bad build file is only logged and the build stays empty; what follows is about the
        // channel file, the one that makes a check fail.
        if (std::string(c.file) != "pipeline.json") {
            EXPECT_TRUE(log_contains(c.reason));
            continue;
        }
        // Only the start of the message: after "it is not JSON: ", for one, more text may follow
        // that is not compared.
        const std::string expected =
            "Cannot use the channel file '" + storage("pipeline.json").string() + "': " + c.reason;
        EXPECT_TRUE(log_contains(expected));
        ASSERT_TRUE(p.check_for_updates());
        // Read straight after the call returns, without a recorder or a wait: the error has to be
        // set by then.
        const auto status = p.status();
        EXPECT_EQ(updates::Status::UPDATER_ERROR, status.state());
        EXPECT_EQ(error_channel_file, status.error_code());
        // A result of 0 from rfind with position 0 means that the message starts with the expected
        // text.
        EXPECT_EQ(0u, status.error_message().rfind(expected, 0)) << status.error_message();
        // Nothing was fetched from the built-in channel's host, or any other.
        EXPECT_TRUE(m_service->requests().empty());
    }
}

// A channel file that says nothing of the channel (what a writer stopped
// half-way leaves, "{}", a null or missing "currentChannel") leaves the
// built-in channel, with a warning naming the file; no file at all is
// logged once too. Neither is an error.
TEST_F(state_files_test, a_channel_file_without_a_channel_leaves_the_built_in_one)
{
    const std::string file = storage("pipeline.json").string();
    const std::string names_none =
        "The channel file '" + file + "' names no channel (\"currentChannel\"): the built-in channel is used";
    struct silent_case {
        const char* name;
        const char* content;  // nullptr: no file
        std::string line;
    };
    // White space alone counts as empty, whereas "{}" is a valid object that merely names no
    // channel, so the two get different log lines.
    const silent_case cases[] = {
        {"empty", "", "The channel file '" + file + "' is empty: the built-in channel is used"},
        {"blank", " \n", "The channel file '" + file + "' is empty: the built-in channel is used"},
        {"{}", "{}", names_none},
        {"a null channel", R"({"currentChannel": null})", names_none},
        {"another member only", R"({"other": {}})", names_none},
        {"no file", nullptr, "No channel file '" + file + "': the built-in channel is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        fs::remove(storage("pipeline.json"));
        if (c.content != nullptr)
            write_file(storage("pipeline.json"), c.content);
        pipeline p;
        EXPECT_EQ(vyro::configuration::servers::pipeline_default_host(), p.channel().pipeline_host());
        EXPECT_EQ("public", p.channel().name());
        EXPECT_TRUE(log_contains(c.line));
        // The line expected above has been seen by now, so the load has had its say and a zero
        // wait is enough to test for absence.
        EXPECT_FALSE(log_contains("Cannot use the channel file", std::chrono::milliseconds(0)));
    }
}

// A channel that names no host still replaces the built-in one whole: its
// update URLs cannot work, the load says so naming the file, and the check
// that fails because of it names the file too, at once.
TEST_F(state_files_test, a_channel_without_a_host_is_named_in_the_log_and_in_the_failure)
{
    const std::string file = storage("pipeline.json").string();
    struct hostless_case {
        const char* name;
        const char* content;
        std::string channel;
    };
    // The expected name is what the file gives, empty in the first case: the built-in name
    // "public" is not mixed into a channel that was read.
    const hostless_case cases[] = {
        {"an empty channel", R"({"currentChannel": {}})", ""},
        {"a channel naming no host", R"({"currentChannel": {"name": "beta"}})", "beta"},
        {"an empty host", R"({"currentChannel": {"name": "beta", "pipelineHost": ""}})", "beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        write_file(storage("pipeline.json"), c.content);
        pipeline p;
        EXPECT_EQ("", p.channel().pipeline_host());
        EXPECT_EQ(c.channel, p.channel().name());
        EXPECT_TRUE(log_contains("The channel file '" + file +
                                 "' names no update service host (\"pipelineHost\") for channel '" + c.channel + "'"));
        // The callback goes in before the check starts, so that no status is missed. Here the
        // error comes from an attempted download and is waited for, unlike that of an unusable
        // file.
        status_recorder recorder;
        p.set_status_callback(recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        updates::Status error;
        ASSERT_TRUE(recorder.wait_for(updates::Status::UPDATER_ERROR, &error));
        // Such an address never works: no cool-down is waited out for it.
        EXPECT_FALSE(log_contains("; retry ", std::chrono::milliseconds(0)));
        // The start and the end of the message are matched separately, because the download's own
        // reason stands between them.
        EXPECT_EQ(0u, error.error_message().rfind("Failed to download update summary! (", 0)) << error.error_message();
        EXPECT_NE(std::string::npos, error.error_message().find("; the channel file '" + file +
                                                                "' names no update service host (\"pipelineHost\"))"))
            << error.error_message();
    }
    // A channel with a host says nothing of it (the load logs as it runs).
    m_log.clear();
    plant_channel("public");
    pipeline p;
    EXPECT_EQ(m_service->url(), p.channel().pipeline_host());
    EXPECT_FALSE(log_contains("names no update service host", std::chrono::milliseconds(0)));
}

TEST_F(state_files_test, a_channel_file_of_exactly_the_size_limit_is_read_whole)
{
    // The file is read in steps sized by what it says it holds; the limit is
    // the last byte that may be read, not one too many.
    std::string text = R"({"currentChannel": {"name": "beta", "password": "", "pipelineHost": "https://h.test"}})";
    // Pads with spaces, which JSON allows after the value, to exactly 1048576 bytes; the test
    // above has a file two bytes longer refused.
    text.resize(1u << 20, ' ');
    write_file(storage("pipeline.json"), text);
    pipeline p;
    EXPECT_EQ("beta", p.channel().name());
    EXPECT_EQ("https://h.test", p.channel().pipeline_host());
}

TEST_F(state_files_test, periodic_file_without_a_member_reads_it_as_false)
{
    // A member missing from a file that is used reads as false, although without a usable file the
    // default for automatic downloads is true, as the next test shows. The interval of 5 becomes a
    // day on loading, like the 600 above.
    write_file(storage("periodic_check.json"), R"({"checkPeriodically": true, "intervalInSeconds": 5})");
    pipeline p;
    EXPECT_FALSE(p.periodic_check().download_automatically());
    EXPECT_EQ(86400u, p.periodic_check().interval_in_seconds());
}

TEST_F(state_files_test, files_another_user_could_have_planted_are_ignored)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // Nobody runs this process on another user's behalf.
    vyro::testing::scoped_environment pkexec("PKEXEC_UID");
    vyro::testing::scoped_environment sudo("SUDO_UID");
    // Root acting for uid 65534 accepts that user's files, as the hand-over test below shows, so a
    // variable inherited from the test's caller could spoil the first case.
    pkexec.unset();
    sudo.unset();
    // These values differ from the defaults checked below, so a file that was used despite its
    // owner, mode or links would show.
    const std::map<std::string, std::string> contents = {
        {"pipeline.json", R"({"currentChannel": {"name": "evil", "password": "", "pipelineHost": "http://evil"}})"},
        {"periodic_check.json", R"({"checkPeriodically": false, "downloadAutomatically": false})"},
        {"current.json", R"({"buildId": "666", "version": "evil"})"},
        {"next.json", R"({"buildId": "667", "version": "evil"})"},
    };
    const auto expect_defaults = [](const pipeline& p) {
        EXPECT_EQ("public", p.channel().name());
        EXPECT_TRUE(p.periodic_check().check_periodically());
        EXPECT_TRUE(p.periodic_check().download_automatically());
        EXPECT_EQ("", p.current_depository().build_id());
        EXPECT_EQ("", p.next_depository().build_id());
    };
    const auto remove_all = [&] {
        for (const auto& [name, content] : contents)
            fs::remove(storage(name));
    };
    // One way of putting a file in place, and the reason the log must then give for ignoring it.
    struct plant_case {
        const char* name;
        std::function<void(const fs::path&, const std::string&)> plant;
        const char* reason;
    };
    // The content is the same throughout and only the file's circumstances change. In mode 0646
    // the last 6 lets everyone write; in 0664 the middle 6 lets the group write, which counts here
    // because the group is 65534 while the owner is 0.
    const std::vector<plant_case> cases = {
        {"owned by another user",
         [](const fs::path& path, const std::string& content) {
             write_file(path, content, 0644);
             ASSERT_EQ(0, ::chown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
         },
         "it is owned by uid 65534"},
        {"writable by others",
         [](const fs::path& path, const std::string& content) { write_file(path, content, 0646); },
         "it is writable by every user (mode 0646)"},
        {"writable by a group that is not the owner's own",
         [](const fs::path& path, const std::string& content) {
             write_file(path, content, 0664);
             ASSERT_EQ(0, ::chown(path.c_str(), 0, vyro::testing::other_gid));
         },
         "it is writable by group 65534"},
        {"a second hard link",
         [this](const fs::path& path, const std::string& content) {
             write_file(path, content, 0644);
             // The second name lies outside the storage folder, and it raises the link count of
             // the state file itself to 2.
             fs::create_hard_link(path, m_root / ("link-" + path.filename().string()));
         },
         "it has 2 hard links"},
        {"a link to a good file",
         [this](const fs::path& path, const std::string& content) {
             // The target would pass on its own, with the running user as owner and mode 0644, so
             // it is the link that is refused.
             const fs::path target = m_root / ("target-" + path.filename().string());
             write_file(target, content, 0644);
             fs::create_symlink(target, path);
         },
         "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The names must be free before planting, since making a symbolic link fails where
        // something already exists.
        remove_all();
        m_log.clear();
        for (const auto& [name, content] : contents)
            c.plant(storage(name), content);
        {
            pipeline p;
            expect_defaults(p);
        }
        for (const auto& [name, content] : contents)
            EXPECT_TRUE(log_contains("Ignoring saved state '" + storage(name).string() + "': " + c.reason)) << name;
        // Only the hard-link case made these; for the others there is nothing to remove, which is
        // not an error.
        for (const auto& [name, content] : contents)
            fs::remove(m_root / ("link-" + name));
    }
    // The same files, written by the running user with a safe mode, are used.
    remove_all();
    for (const auto& [name, content] : contents)
        write_file(storage(name), content, 0644);
    // Proves that the contents can be loaded, so the cases above were refused for their owner,
    // mode or links and not for what they say.
    pipeline trusted;
    EXPECT_EQ("evil", trusted.channel().name());
    EXPECT_FALSE(trusted.periodic_check().check_periodically());
    EXPECT_EQ("666", trusted.current_depository().build_id());
    EXPECT_EQ("667", trusted.next_depository().build_id());
}

// The hand-over between a user's pipeline and an administrator's: what the
// user wrote is used by a root process an elevation started for that user,
// and what that root process writes, the user reads and replaces again.
TEST_F(state_files_test, root_running_for_a_user_shares_the_state_files_with_that_user_alone)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vyro::testing::scoped_environment pkexec("PKEXEC_UID");
    vyro::testing::scoped_environment sudo("SUDO_UID");
    // Leaves PKEXEC_UID as the one variable that can name the user.
    sudo.unset();
    // The user's own storage folder, as the user's pipeline makes it.
    ASSERT_EQ(0, ::chown(m_storage.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    // Build 41 marks the user's file: seen when root acts for the user, not seen when root is on
    // its own, and compared byte for byte at the end.
    const std::string users = R"({"buildId": "41", "version": "users"})";
    write_file(storage("next.json"), users, 0644);
    ASSERT_EQ(0, ::chown(storage("next.json").c_str(), vyro::testing::other_uid, vyro::testing::other_gid));

    // Root started for that user takes the user's files, and what it
    // writes goes to that user.
    pkexec.set(std::to_string(vyro::testing::other_uid));
    const std::string password = "s3cret-channel";
    {
        // Constructed while PKEXEC_UID names the owner, so the kind of file ignored in the test
        // above is accepted here.
        pipeline p;
        EXPECT_EQ("41", p.next_depository().build_id());
        updates::Channel channel;
        channel.set_name("beta");
        channel.set_password(password);
        p.set_channel(channel);
    }
    // The word struct is needed because a function has the name stat too.
    struct stat info {};
    ASSERT_EQ(0, ::stat(storage("pipeline.json").c_str(), &info));
    EXPECT_EQ(vyro::testing::other_uid, info.st_uid);
    // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
    // bits. The mode is 0600 because the channel has a password.
    EXPECT_EQ(0600u, info.st_mode & 07777);
    // The user reads it.
    EXPECT_TRUE(vyro::testing::as_other_user().contains(storage("pipeline.json"), password).run());
    // Another user (not the one the elevation names) can read none of it.
    const auto third = vyro::testing::as_user(vyro::testing::third_uid(), vyro::testing::third_gid())
                           .readable(storage("pipeline.json"))
                           .run();
    EXPECT_FALSE(third);
    // Checks why it failed, so that a helper process failing for another reason does not pass for
    // a refused read.
    EXPECT_NE(std::string::npos, std::string(third.message()).find("Permission denied")) << third.message();
    {
        // Still acting for the user, a second root process reads back the file that now belongs to
        // that user.
        pipeline reread;
        EXPECT_EQ("beta", reread.channel().name());
        EXPECT_EQ("41", reread.next_depository().build_id());
    }
    // Root on its own takes nothing of the user's and moves nothing of
    // theirs: it works in a folder of its own.
    pkexec.unset();
    // Must be constructed after the variable is unset, since the folder is chosen and the files
    // are loaded then.
    pipeline alone;
    EXPECT_EQ("", alone.next_depository().build_id());
    EXPECT_EQ("public", alone.channel().name());
    EXPECT_TRUE(log_contains("Storage folder '" + roots_own().string() + "': root's own folder, since '" +
                             m_storage.string() + "' is not a trusted folder: a folder owned by uid 65534"));
    EXPECT_EQ(users, read_file(storage("next.json")));
    struct stat kept {};
    // lstat does not follow links, so a link left at this name would be examined itself instead of
    // the folder behind it.
    ASSERT_EQ(0, ::lstat(m_storage.c_str(), &kept));
    EXPECT_EQ(vyro::testing::other_uid, kept.st_uid);
}

// Root never follows another user's link at the storage folder's name, nor
// moves it: it works in a folder of its own.
TEST_F(state_files_test, a_storage_folder_redirected_by_another_user_is_never_followed_by_root)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // Good state files in a folder of the other user's choosing...
    const fs::path elsewhere = m_root / "elsewhere";
    write_file(elsewhere / "current.json", R"({"buildId": "666", "version": "evil"})", 0644);
    // Frees the name for the other user's link.
    fs::remove_all(m_storage);
    // ...where that user links the storage folder to it.
    ASSERT_TRUE(vyro::testing::as_other_user().symlink(elsewhere, m_storage).run());
    {
        // Build 666 would appear here if the load had gone through the link; the file compared
        // below would change if the save had.
        pipeline p;
        EXPECT_EQ("", p.current_depository().build_id());
        p.start();  // saves "current.json"
    }
    EXPECT_EQ(R"({"buildId": "666", "version": "evil"})", read_file(elsewhere / "current.json"));
    EXPECT_TRUE(log_contains("Storage folder '" + roots_own().string() + "': root's own folder, since '" +
                             m_storage.string() + "' is not a trusted folder: a link owned by uid 65534"));
    // Looks at the name without following it: the link was neither replaced nor moved.
    EXPECT_TRUE(fs::is_symlink(m_storage));
    EXPECT_TRUE(fs::is_regular_file(roots_own() / "current.json"));
}

TEST_F(state_files_test, a_folder_at_a_state_file_name_is_renamed_aside_by_root)
{
    // A folder in place of a file that is loaded: constructing the pipeline has to get past it.
    fs::create_directories(storage("next.json") / "inside");
    pipeline p;
    updates::Channel channel;
    channel.set_name("beta");
    // Done after the constructor has loaded the channel, so it is the write in set_channel that
    // meets the folder.
    fs::remove(storage("pipeline.json"));
    fs::create_directories(storage("pipeline.json"));
    p.set_channel(channel);
    EXPECT_TRUE(fs::is_regular_file(storage("pipeline.json")));
    EXPECT_TRUE(log_contains("Renamed '" + storage("pipeline.json").string() + "' (a folder owned by uid 0"));
    pipeline reread;
    EXPECT_EQ("beta", reread.channel().name());
}

TEST_F(state_files_test, a_failed_write_is_logged_with_its_reason_and_the_pipeline_goes_on)
{
    // Constructed while its storage folder still exists, so that only the later writes fail.
    pipeline p;
    // The folder above the storage folder becomes a file: nothing can be
    // written below it.
    fs::remove_all(m_storage.parent_path());
    // A file in the place of a parent folder stops root as well, which taking away permissions
    // would not.
    write_file(m_storage.parent_path(), "not a folder");
    updates::Channel channel;
    channel.set_name("gamma");
    p.set_channel(channel);
    // The new channel holds in memory although it could not be stored; the interval below behaves
    // the same.
    EXPECT_EQ("gamma", p.channel().name());
    EXPECT_TRUE(log_contains("Writing '" + storage("pipeline.json").string() + "' failed: "));
    EXPECT_TRUE(log_contains("Failed to store pipeline configuration to '" + storage("pipeline.json").string() + "'!"));
    updates::PeriodicCheck settings;
    settings.set_interval_in_seconds(60);
    p.set_check_interval(settings);
    EXPECT_EQ(60u, p.periodic_check().interval_in_seconds());
    EXPECT_TRUE(log_contains("Failed to store pipeline periodic info to"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
