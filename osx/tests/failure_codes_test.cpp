// The installer's own failure codes, 900 to 908, each driven to its failure
// through the program itself: the exit status, the code and the last line.
// Each row's setup is a small function of its own, on a scratch root of
// its own; the rows run side by side.

#include <sys/stat.h>
#include <unistd.h>

#include "installer_run_support.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/testing/pkexec.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/util/process_control.hpp"

namespace vyro::osx::testing {
namespace {

// How a row's program is started: after the setup, with these arguments
// (or this whole argument vector).
struct start_with {
    std::vector<std::string> arguments;
    std::vector<std::string> argv;
};

struct code_case {
    int code;
    std::string name;
    // Needs a second local user.
    bool other_user = false;
    std::function<start_with(installer_case&)> setup;
    // The last line: "Installation failed: error <code>: " and then this.
    std::string reason;
};

const std::vector<std::string> silent_run = {"--silent"};

std::string manifest_naming(const std::string& executable)
{
    return R"({"installer": {"installer": {"executable": ")" + executable + R"(", "arguments": []}}})";
}

start_with no_installer(installer_case& c)
{
    c.publish(0, {{"manifest.json", "{}"}});
    return {silent_run, {}};
}

start_with nothing_required(installer_case& c)
{
    // Published without --required: the installer fetches no depot.
    c.publish(0, {}, 7, [](auto& options) { options.depots["app"].required = false; });
    return {silent_run, {}};
}

start_with installer_outside_its_depot(installer_case& c)
{
    c.publish(0, {{"manifest.json", manifest_naming("/bin/true")}});
    return {silent_run, {}};
}

start_with installer_that_cannot_start(installer_case& c)
{
    // A program file without the execute bit: nothing can run it.
    c.publish(0, {{"manifest.json", manifest_naming("{depot}/data.bin")}, {"data.bin", "not a program\n"}});
    return {silent_run, {}};
}

// A pkexec that answers no version question and refuses with `status`,
// saying `says`.
std::string pkexec_refusing(int status, const std::string& says = {})
{
    vyro::testing::pkexec_stand_in pkexec{""};
    pkexec.refuses_with = status;
    pkexec.says = says;
    return pkexec.script();
}

start_with elevation_refused(installer_case& c)
{
    c.publish(0);
    // The user's own storage folder, and an elevation that refuses.
    for (const fs::path& path : {c.storage(), c.storage() / "pipeline.json"})
        ::chown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid);
    write_file(c.root() / "usr/bin/pkexec", pkexec_refusing(126), 0755);
    return {
        {},
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUARVO_INSTALLER_PATH, "--silent"}};
}

start_with elevation_without_authority(installer_case& c)
{
    c.publish(0);
    for (const fs::path& path : {c.storage(), c.storage() / "pipeline.json"})
        ::chown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid);
    // pkexec on a machine without a polkit daemon: it asks nobody and says so.
    write_file(c.root() / "usr/bin/pkexec",
               pkexec_refusing(127, "Error checking for authorization org.freedesktop.policykit.exec: "
                                    "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                    "org.freedesktop.PolicyKit1 was not provided by any .service files"),
               0755);
    return {
        {},
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUARVO_INSTALLER_PATH, "--silent"}};
}

start_with installer_failing(installer_case& c)
{
    c.publish(3);
    return {silent_run, {}};
}

start_with download_stalled(installer_case& c)
{
    c.publish(0);
    c.environment["QUARVO_INSTALLER_STALL_SECONDS"] = "3";
    vyro::tools::fault stall;
    stall.stall_ms = 120000;
    c.service().add_fault("/pipeline/v1/update/quarvo6/osx/public/update.json", stall);
    return {silent_run, {}};
}

// Held by the test while the row runs: the lock another installer takes.
std::vector<std::unique_ptr<vyro::util::single_instance_lock>> held_locks;

start_with another_installer_running(installer_case& c)
{
    c.publish(0);
    std::error_code ec;
    const auto storage = vyro::kit::directory::open(c.storage().string(), ec);
    auto lock = std::make_unique<vyro::util::single_instance_lock>();
    std::string problem;
    if (!storage || !lock->try_lock(storage, "quarvo_installer", problem))
        ADD_FAILURE() << "cannot take the installer's lock in " << c.storage() << ": " << problem << ec.message();
    held_locks.push_back(std::move(lock));
    return {silent_run, {}};
}

start_with terminal_input_closed(installer_case& c)
{
    c.publish(0);
    return {{}, {"/bin/sh", "-c", "exec \"$0\" < /dev/null", QUARVO_INSTALLER_PATH}};
}

start_with storage_folder_unusable(installer_case& c)
{
    // Where the shared storage folder's parent and root's own folder's
    // should be, files: no folder can be made or opened below them.
    fs::remove_all(c.root() / "Users/Shared");
    write_file(c.root() / "Users/Shared", "a file\n");
    fs::remove_all(c.root() / "Library");
    write_file(c.root() / "Library", "a file\n");
    return {silent_run, {}};
}

class failure_codes : public installer_run_test {};

TEST_F(failure_codes, each_installer_code_ends_the_program_with_status_1_and_its_last_line)
{
    const std::vector<code_case> cases = {
        {900, "no present depot names an installer", false, no_installer,
         "no present depot of build '7' names an installer in its manifest.json (present: app)"},
        {900, "no depot is required", false, nothing_required,
         "build '7' has no present depot to install: none of its depots is required"},
        {901, "the installer lies outside its depot", false, installer_outside_its_depot,
         "the installer '/bin/true' lies outside the folder of depot app ("},
        {902, "the installer cannot be started", false, installer_that_cannot_start, "cannot start the installer '"},
        {902, "pkexec has no authority to ask", true, elevation_without_authority,
         "pkexec could not ask for administrator rights for '"},
        {903, "administrator rights refused", true, elevation_refused, "administrator rights for '"},
        {904, "the installer fails", false, installer_failing, "the installer '"},
        {905, "the download stalls", false, download_stalled, "the download made no progress for 3 seconds"},
        {906, "another installer is running", false, another_installer_running, "another installer is running on "},
        {907, "the terminal's input closes", false, terminal_input_closed,
         "the terminal's input ended before the install"},
        {908, "the storage folder is unusable", false, storage_folder_unusable, ""},
    };
    const bool other_user = vyro::testing::other_user_unavailable().empty();
    std::vector<const code_case*> rows;
    std::vector<installer_case*> runs;
    std::vector<std::vector<std::string>> arguments, argvs;
    for (const auto& c : cases) {
        if (c.other_user && !other_user)
            continue;
        installer_case& one = add_case("code" + std::to_string(c.code) + "_" + std::to_string(&c - cases.data()));
        const start_with start = c.setup(one);
        rows.push_back(&c);
        runs.push_back(&one);
        arguments.push_back(start.arguments);
        argvs.push_back(start.argv);
    }
    const auto outcomes = run_side_by_side(runs, arguments, argvs);
    held_locks.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const code_case& c = *rows[i];
        const run_outcome& outcome = outcomes[i];
        SCOPED_TRACE(std::to_string(c.code) + " " + c.name);
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        const std::string begins = "Installation failed: error " + std::to_string(c.code) + ": " + c.reason;
        EXPECT_EQ(0u, outcome.last_line.rfind(begins, 0)) << "expected: " << begins << "\n" << outcome.error_output;
        EXPECT_EQ(c.code == 904 ? 1 : 0, runs[i]->installer_runs());
    }
    // The stall limit is the one the row set, not the default ten minutes.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->code == 905) {
            EXPECT_LT(outcomes[i].took, 60s);
        }
    }
}

}  // namespace
}  // namespace vyro::osx::testing
