/*
 * Runs the engine's uninstall operations in a scratch root and checks what is left on disk, what
 * the stored record still lists and which statuses were published. A test builds a record by hand
 * and stores it first, because the operation works from the record file as it stands when it
 * starts. What is removed leaves the record, and what has to stay remains listed, under its new
 * name if it was renamed, so a later run can try again. The last fixture adds user data and
 * compares the full, nuke and veiled variants, which go through different stages.
 */
#include "vyro/installer/installer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "vyro/util/platform_osx.hpp"

#include "tools_fixture.hpp"
#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::installer::testing {
namespace {

using status = uninstall_status;

class uninstall_test : public tools_root {
protected:
    // A file written by the installer and its record entry.
    void installed_file(Installation& record, const std::string& absolute, const std::string& content)
    {
        write_file(at(absolute), content);
        auto* entry = record.add_files();
        entry->set_path(at(absolute).string());
        // One hash for all files, whatever their content: a file holding "a" is removed under it
        // as well as one holding "same bytes", so removal does not depend on a matching hash.
        entry->set_sha256("same");
    }
    void installed_folder(Installation& record, const std::string& absolute)
    {
        fs::create_directories(at(absolute));
        record.add_folders()->set_path(at(absolute).string());
    }
    std::vector<std::string> paths_of(const Installation& record) const
    {
        std::vector<std::string> paths;
        for (const auto& file : record.files())
            paths.push_back(file.path());
        for (const auto& folder : record.folders())
            paths.push_back(folder.path());
        for (const auto& item : record.renamed_items())
            paths.push_back(item);
        return paths;
    }
};

TEST_F(uninstall_test, only_a_change_of_status_reaches_the_callback)
{
    std::vector<float> seen_progress;
    // Takes the place of the fixture's callback and refers to this test's locals, so it is taken
    // off again below. It calls get_progress from inside the callback, which requires that
    // publish_progress has stored the new value by then and holds no lock that get_progress would
    // wait for.
    m_engine->set_status_callback([&](status s) {
        m_statuses.push_back(s);
        seen_progress.push_back(m_engine->get_progress());
    });
    m_engine->publish_progress(status::removing_files, 0.25f);
    m_engine->publish_progress(status::removing_files, 0.5f);
    EXPECT_EQ(m_engine->get_progress(), 0.5f);
    m_engine->publish_progress(status::files_left, 0.0f);
    // The comparison is with the last status alone, so a return to an earlier one is reported
    // again.
    m_engine->publish_progress(status::removing_files, 1.0f);
    EXPECT_EQ(statuses(), (std::vector<status>{status::removing_files, status::files_left, status::removing_files}));
    EXPECT_EQ(seen_progress, (std::vector<float>{0.25f, 0.0f, 1.0f}));

    // Without a callback the state is still kept.
    m_engine->set_status_callback({});
    m_engine->publish_progress(status::finished, 0.0f);
    EXPECT_EQ(m_engine->get_progress(), 0.0f);
    EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(uninstall_test, an_empty_record_reports_the_plain_stage_sequence)
{
    // No record was stored. The stages are announced even with nothing to do, and no record file
    // is created.
    m_engine->uninstall();
    EXPECT_EQ(statuses(), (std::vector<status>{status::stopping_processes, status::removing_components,
                                               status::removing_files, status::finished}));
    EXPECT_EQ(m_engine->get_progress(), 0.0f);
    EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(uninstall_test, removes_recorded_files_and_empty_folders_innermost_first_and_spares_a_foreign_file)
{
    Installation record;
    // Recorded outermost first, as the install records them.
    installed_folder(record, "/Applications/quarvo.app");
    installed_folder(record, "/Applications/quarvo.app/Contents");
    installed_folder(record, "/Applications/quarvo.app/Contents/MacOS");
    installed_folder(record, "/Applications/quarvo.app/Contents/Shared");
    // Equal content at two paths: both go.
    installed_file(record, "/Applications/quarvo.app/Contents/MacOS/quarvo", "same bytes");
    installed_file(record, "/Applications/quarvo.app/Contents/MacOS/copy", "same bytes");
    installed_file(record, "/Applications/quarvo.app/Contents/Shared/a.txt", "a");
    *record.add_shortcuts() = vyro::protocol::installer::Shortcut();
    record.mutable_product()->set_name("quarvo");
    store(record);

    // Another user drops a file into a recorded folder after the install.
    const fs::path shared = at("/Applications/quarvo.app/Contents/Shared");
    ::chmod(shared.c_str(), 0777);
    const fs::path foreign = shared / "theirs.txt";
    // The file is spared because it is not in the record. Where no other user can be used, a file
    // of this run's own tests the same rule.
    if (vyro::testing::other_user_unavailable().empty())
        ASSERT_TRUE(vyro::testing::as_other_user().write(foreign, "", 0644).run());
    else
        write_file(foreign, "theirs");

    // The removal lines read from the log below need the development level. It is set back
    // afterwards because the logger is shared by the whole process.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_development);
    m_engine->uninstall();
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);

    EXPECT_FALSE(fs::exists(at("/Applications/quarvo.app/Contents/MacOS")));
    EXPECT_FALSE(fs::exists(shared / "a.txt"));
    EXPECT_TRUE(fs::exists(foreign));
    // Folders are tried in reverse order of recording: Shared fails on the foreign file, MacOS
    // goes, then Contents and quarvo.app fail since Shared is still inside. The record keeps the
    // three in that order.
    const std::vector<std::string> left{shared.string(), at("/Applications/quarvo.app/Contents").string(),
                                        at("/Applications/quarvo.app").string()};
    EXPECT_EQ(paths_of(m_engine->installation()), left);
    EXPECT_EQ(paths_of(stored()), left);
    EXPECT_EQ(stored().shortcuts_size(), 1);
    EXPECT_EQ(stored().product().name(), "quarvo");
    // finished ends the sequence even though folders stay behind; folders_left is what tells the
    // two outcomes apart.
    EXPECT_EQ(statuses(), (std::vector<status>{status::stopping_processes, status::removing_components,
                                               status::removing_files, status::folders_left, status::finished}));

    // Every removal is followed by a store of the record before the next
    // attempt.
    std::vector<std::string> lines;
    for (const auto& entry : m_log.entries())
        lines.push_back(entry.message);
    int removals = 0;
    // With this order, a program stopped between two removals leaves a record that is at most one
    // removal behind the disk. rfind with position 0 serves as a prefix test.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(" removed ", 0) != 0)
            continue;
        ++removals;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("writing installation to", 0), 0u) << lines[i];
    }
    EXPECT_EQ(removals, 4);  // three files and MacOS
}

TEST_F(uninstall_test, recorded_paths_outside_the_root_or_through_links_are_left_alone)
{
    const fs::path outside = m_scratch.path() / "outside";
    write_file(outside / "keep.txt", "keep");
    write_file(outside / "inner" / "victim.txt", "victim");

    Installation record;
    // Four file entries that must be left alone: one outside the root, one relative, the root
    // itself, and one that begins in the root but climbs with "..".
    for (const std::string& path : {(outside / "keep.txt").string(), std::string("relative/keep.txt"), m_root.string(),
                                    at("/Applications/../../outside/keep.txt").string()})
        record.add_files()->set_path(path);
    record.add_folders()->set_path((outside / "inner").string());
    // A folder on the way replaced by a link to the outside.
    fs::create_directories(at("/Applications"));
    fs::create_directory_symlink(outside, at("/Applications/linked"));
    record.add_files()->set_path(at("/Applications/linked/inner/victim.txt").string());
    // A recorded file that is now a link: the link goes, not its target.
    fs::create_symlink(outside / "keep.txt", at("/Applications/file-link"));
    record.add_files()->set_path(at("/Applications/file-link").string());
    store(record);

    m_engine->uninstall();

    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(read_file(outside / "inner" / "victim.txt"), "victim");
    EXPECT_TRUE(fs::exists(m_root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("/Applications/file-link"))));
    const auto left = stored();
    // The four paths from the loop and the one through the linked folder remain. The sixth,
    // file-link, was removed, so its entry is gone.
    EXPECT_EQ(left.files_size(), 5);
    EXPECT_EQ(left.folders_size(), 1);
    const auto seen = statuses();
    EXPECT_NE(std::find(seen.begin(), seen.end(), status::files_left), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), status::folders_left), seen.end());
}

TEST_F(uninstall_test, a_recorded_file_that_became_a_folder_is_renamed_and_its_content_kept)
{
    Installation record;
    const fs::path file = at("/Applications/tool.dylib");
    write_file(file / "foreign.txt", "foreign");
    record.add_files()->set_path(file.string());
    store(record);

    m_engine->uninstall();

    const auto left = stored();
    ASSERT_EQ(left.files_size(), 0);
    ASSERT_EQ(left.renamed_items_size(), 1);
    const std::string renamed = left.renamed_items(0);
    // The new name drops the extension: "tool.dylib" becomes "tool." and 36 further characters.
    // The entry moves from files to renamed_items, so later runs look for the new name.
    const std::string prefix = at("/Applications/tool.").string();
    ASSERT_EQ(renamed.rfind(prefix, 0), 0u);
    EXPECT_EQ(renamed.size(), prefix.size() + 36);
    EXPECT_EQ(read_file(fs::path(renamed) / "foreign.txt"), "foreign");

    // clean tries again, publishes nothing and still keeps the content.
    m_statuses.clear();
    m_engine->clean();
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(read_file(fs::path(renamed) / "foreign.txt"), "foreign");
    // The folder cannot be removed without losing the foreign file, so its entry stays for the
    // next attempt.
    EXPECT_EQ(stored().renamed_items_size(), 1);
}

TEST_F(uninstall_test, renamed_items_that_are_files_go_and_an_empty_list_publishes_nothing)
{
    m_engine->clean();
    EXPECT_TRUE(statuses().empty());

    Installation record;
    write_file(at("/Applications/old.0f0e"), "x");
    record.add_renamed_items(at("/Applications/old.0f0e").string());
    // Nothing exists at this path. An entry whose item is already gone counts as done and is
    // dropped, or it would be tried again on each later run.
    record.add_renamed_items(at("/Applications/gone.1234").string());
    store(record);
    m_engine->clean();
    EXPECT_FALSE(fs::exists(at("/Applications/old.0f0e")));
    EXPECT_EQ(stored().renamed_items_size(), 0);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(uninstall_test, services_are_removed_by_kind_and_a_console_user_without_account_gets_nothing)
{
    Installation record;
    auto* daemon = record.add_services();
    daemon->set_service("/Library/LaunchDaemons/com.vyro.helper.plist");
    auto* agent = record.add_services();
    agent->set_service("/Library/LaunchAgents/com.vyro.agent.plist");
    agent->set_as_console_user(true);
    store(record);

    struct user_case {
        const char* name;
        std::string user;
        int uid;
        std::vector<std::string> expected;
    };
    // The daemon is unloaded in all four cases. The agent is booted out of the console user's gui
    // domain, which takes a user with an account other than root, so that call is made for uid 501
    // alone.
    const std::vector<user_case> cases = {
        {"user at the console",
         "tester",
         501,
         {"/bin/launchctl [unload] [/Library/LaunchDaemons/com.vyro.helper.plist]",
          "/bin/launchctl [bootout] [gui/501] [/Library/LaunchAgents/com.vyro.agent.plist]"}},
        {"nobody", "", -1, {"/bin/launchctl [unload] [/Library/LaunchDaemons/com.vyro.helper.plist]"}},
        {"no account", "ghost", -1, {"/bin/launchctl [unload] [/Library/LaunchDaemons/com.vyro.helper.plist]"}},
        {"root's id", "ghost", 0, {"/bin/launchctl [unload] [/Library/LaunchDaemons/com.vyro.helper.plist]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its calls in the log and emptied the record of services, so both
        // are reset before the next run.
        fs::remove(tools_log());
        store(record);
        console(c.user, c.uid);
        m_engine->uninstall();
        EXPECT_EQ(tool_calls(), c.expected);
        EXPECT_EQ(stored().services_size(), 0);  // reported removed whatever launchctl did
    }
}

TEST_F(uninstall_test, a_process_that_ignores_the_shutdown_request_is_killed_after_the_budget)
{
    // Processes are looked up by name, so the name carries this run's process id to keep other
    // processes out of it.
    const std::string name = "qv_stubborn_" + std::to_string(::getpid());
    const fs::path program = at("/bin/" + name);
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If exec fails, _exit ends the child at once, so it does not run on as a second copy of the
    // test program.
    if (child == 0) {
        ::execl(program.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the child runs the program (it is named by its executable).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Until exec has taken effect, the child still runs as the test program, and the uninstall
    // would not find it under this name.
    while (vyro::util::platform::get_pid_by_process_name(name).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(vyro::util::platform::get_pid_by_process_name(name).empty());

    Installation record;
    record.mutable_process_control()->add_identifiers(name);
    record.mutable_process_control()->add_identifiers("qv_not_running_" + std::to_string(::getpid()));
    store(record);
    m_engine->set_process_wait(std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    m_engine->uninstall();

    int wait_status = 0;
    // Reaps the child. Were it not killed, sleep would end by itself after 300 seconds, so this
    // wait is bounded.
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status));
    // A plain SIGTERM would have ended sleep too, so SIGKILL shows that the earlier request was
    // not that signal.
    EXPECT_EQ(WTERMSIG(wait_status), SIGKILL);
    EXPECT_EQ(statuses(),
              (std::vector<status>{status::stopping_processes, status::processes_killed, status::stopping_processes,
                                   status::removing_components, status::removing_files, status::finished}));
}

class data_removal : public uninstall_test {
protected:
    void SetUp() override
    {
        uninstall_test::SetUp();
        data();
    }
    // A step of its own, so that a test running several variants can put the data back in between.
    // The files stand in three separate places, and a data removal has to clear them all.
    void data()
    {
        write_file(storage() / "pipeline.json", "{}");
        write_file(at("/Users/tester/Library/Application Support/QUARVO/settings.json"), "{}");
        write_file(at("/Users/Shared/.vyroshrd/QUARVO/analytics/events"), "e");
    }
    void expect_data_gone()
    {
        EXPECT_FALSE(fs::exists(storage()));
        EXPECT_FALSE(fs::exists(at("/Users/tester/Library/Application Support/QUARVO")));
        EXPECT_FALSE(fs::exists(at("/Users/Shared/.vyroshrd/QUARVO/analytics")));
    }
};

// full_uninstall removes files before data; nuke takes the data first and has no component stage;
// veiled_uninstall announces neither the stopping of processes nor a component stage.
TEST_F(data_removal, each_variant_reports_its_sequence)
{
    m_engine->full_uninstall();
    expect_data_gone();
    EXPECT_EQ(statuses(), (std::vector<status>{status::stopping_processes, status::removing_components,
                                               status::removing_files, status::removing_data, status::finished}));
    EXPECT_EQ(m_engine->get_progress(), 0.0f);

    data();
    // Empties the fixture's list alone. The engine still holds finished as its last status, and
    // since the next run starts with a different one, its first stage is reported.
    m_statuses.clear();
    m_engine->nuke();
    expect_data_gone();
    EXPECT_EQ(statuses(), (std::vector<status>{status::stopping_processes, status::removing_data,
                                               status::removing_files, status::finished}));

    data();
    m_statuses.clear();
    m_engine->veiled_uninstall();
    expect_data_gone();
    EXPECT_EQ(statuses(), (std::vector<status>{status::removing_files, status::removing_data, status::finished}));
}

TEST_F(data_removal, a_veiled_uninstall_removes_renamed_items_after_the_data_and_stores_the_record_again)
{
    Installation record;
    write_file(at("/Applications/lib.aaaa"), "x");
    record.add_renamed_items(at("/Applications/lib.aaaa").string());
    record.add_renamed_items(at("/Applications/missing-folder/lib.bbbb").string());
    store(record);
    // The record file lies in the storage folder that this run deletes, so the list of renamed
    // items has to be in memory before the data goes.
    m_engine->veiled_uninstall();
    EXPECT_FALSE(fs::exists(at("/Applications/lib.aaaa")));
    // The record store brings the storage folder back with the record.
    EXPECT_TRUE(fs::exists(record_file()));
    EXPECT_EQ(stored().renamed_items_size(), 0);
}

TEST_F(data_removal, a_data_folder_reached_through_a_link_fails_alone_and_its_target_survives)
{
    const fs::path outside = m_scratch.path() / "elsewhere";
    write_file(outside / "QUARVO" / "analytics" / "precious", "keep");
    fs::remove_all(at("/Users/Shared/.vyroshrd"));
    fs::create_directory_symlink(outside, at("/Users/Shared/.vyroshrd"));

    m_engine->full_uninstall();

    EXPECT_EQ(read_file(outside / "QUARVO" / "analytics" / "precious"), "keep");
    // The folder behind the link is refused, but that does not hold up the removal of the others.
    EXPECT_FALSE(fs::exists(storage()));
    // removing_data appears twice because folders_left interrupts it for the linked folder, and
    // the data removal then carries on and announces its stage again.
    EXPECT_EQ(statuses(), (std::vector<status>{status::stopping_processes, status::removing_components,
                                               status::removing_files, status::removing_data, status::folders_left,
                                               status::removing_data, status::finished}));
}

// A full uninstall removes the storage folder this run works in, never
// another user's: the shared folder is uid 33's here, root works in its own.
TEST_F(data_removal, a_full_uninstall_removes_the_callers_storage_folder_and_no_other_users)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // lchown changes an entry itself, not the target of a link. The iterator leaves out the top
    // folder, which the chown below takes care of.
    for (fs::recursive_directory_iterator it(storage()), end; it != end; ++it)
        ASSERT_EQ(0, ::lchown(it->path().c_str(), vyro::testing::www_uid, vyro::testing::www_gid));
    ASSERT_EQ(0, ::chown(storage().c_str(), vyro::testing::www_uid, vyro::testing::www_gid));
    const fs::path roots = at("/Library/Application Support/QUARVO");
    write_file(roots / "pipeline.json", "{}");

    m_engine->full_uninstall();

    EXPECT_FALSE(fs::exists(roots));
    // The other user's data is untouched while root's folder is gone: the choice follows who runs
    // the uninstall, not which storage folders exist.
    EXPECT_EQ("{}", read_file(storage() / "pipeline.json"));
    EXPECT_FALSE(fs::exists(at("/Users/Shared/.vyroshrd/QUARVO/analytics")));
}

}  // namespace
}  // namespace vyro::installer::testing
