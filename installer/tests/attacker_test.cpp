// A second local user (uid 65534) against root's installer lookup and
// engine: folders and files the user made, links the user planted, and a
// user renaming the build folder and the program in a loop while root
// checks and runs. The genuine program runs, or nothing runs and the
// problem is reported; the program the user planted (which would write a
// marker file) never runs, and nothing of the user's is ever installed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "engine_fixture.hpp"
#include "tools_fixture.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/installer/installer_lookup.hpp"
#include "vyro/installer/launcher.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::installer::testing {
namespace {

using vyro::testing::other_gid;
using vyro::testing::other_uid;

void give_to_other_user(const fs::path& path) { ASSERT_EQ(0, ::lchown(path.c_str(), other_uid, other_gid)) << path; }

class attacker : public tools_root {
protected:
    void SetUp() override
    {
        if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        tools_root::SetUp();
    }

    fs::path marker() const { return m_scratch.path() / "planted-program-ran"; }
    fs::path genuine_log() const { return m_scratch.path() / "genuine-runs"; }
    // A program that appends a line to `log`.
    std::string program_text(const fs::path& log) const { return "#!/bin/sh\necho ran >> '" + log.string() + "'\n"; }
    std::string evil() const { return program_text(marker()); }

    // Build 7's depot "app" as the pipeline leaves it: its manifest names
    // "{depot}/setup/install", the genuine program.
    Depository genuine_build()
    {
        const Depot depot = make_depot("7", "app",
                                       R"({"installer": {"installer": {"executable": "{depot}/setup/install",
                                           "arguments": ["--quiet"]}}})",
                                       {{"setup/install", program_text(genuine_log())}});
        ::chmod((fs::path(depot.local_folder()) / "setup/install").c_str(), 0755);
        Depository build;
        build.set_build_id("7");
        *build.add_depots() = depot;
        return build;
    }
    // The same tree owned by the other user, with the planted program.
    void plant_users_tree(const fs::path& folder)
    {
        write_file(folder / "manifest.json",
                   R"({"installer": {"installer": {"executable": "{depot}/setup/install"}}})");
        write_file(folder / "setup/install", evil(), 0755);
        for (const fs::path& path : {folder / "setup/install", folder / "setup", folder / "manifest.json", folder})
            give_to_other_user(path);
    }

    // What root's installer does with the build: find the program and run it
    // when it is usable.
    installer_program look_up_and_run(const Depository& build)
    {
        installer_program found = find_installer_program(build);
        if (found.usable) {
            const auto result = run_and_wait(found.command);
            EXPECT_TRUE(result.exited) << result.start_error;
        }
        return found;
    }

    int genuine_runs() const
    {
        const std::string text = fs::exists(genuine_log()) ? read_file(genuine_log()) : std::string();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(attacker, what_another_user_made_or_linked_on_the_way_to_the_program_is_never_run)
{
    const fs::path depots = storage() / "depots";
    const fs::path app = depots / "7/app";
    const fs::path elsewhere = m_scratch.path() / "users";
    struct plant_case {
        std::string name;
        std::function<void()> plant;
        bool named;           // the lookup still finds a command line
        std::string problem;  // a part of the reported problem when named
    };
    const std::vector<plant_case> cases = {
        {"the storage folder writable by others (an old layout)", [&] { ::chmod(storage().c_str(), 01777); }, false,
         ""},
        {"\"depots\" made by the user",
         [&] {
             fs::remove_all(depots);
             plant_users_tree(depots / "7/app");
             give_to_other_user(depots / "7");
             give_to_other_user(depots);
         },
         false, ""},
        {"\"depots/7\" made by the user",
         [&] {
             fs::remove_all(depots / "7");
             plant_users_tree(app);
             give_to_other_user(depots / "7");
         },
         false, ""},
        {"the depot folder a link to the user's folder",
         [&] {
             fs::remove_all(app);
             plant_users_tree(elsewhere / "app");
             fs::create_symlink(elsewhere / "app", app);
             give_to_other_user(app);
         },
         false, ""},
        {"the program's folder the user's",
         [&] {
             write_file(app / "setup/install", evil(), 0755);
             give_to_other_user(app / "setup");
         },
         true, "setup' is not a trusted folder: a folder owned by uid 65534"},
        {"the program a link to the user's program",
         [&] {
             write_file(elsewhere / "install", evil(), 0755);
             fs::remove(app / "setup/install");
             fs::create_symlink(elsewhere / "install", app / "setup/install");
         },
         true, "install' is a link"},
        {"the program the user's",
         [&] {
             write_file(app / "setup/install", evil(), 0755);
             give_to_other_user(app / "setup/install");
         },
         true, "install' is not a trusted file: owned by uid 65534"},
        {"the program with a second hard link",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_hard_link(app / "setup/install", elsewhere / "install");
         },
         true, "install' is not a trusted file: 2 hard links"},
        {"a file beside the program that others may write",
         [&] {
             write_file(app / "setup/helper.sh", "echo genuine\n", 0755);
             ::chmod((app / "setup/helper.sh").c_str(), 0666);
         },
         true, "helper.sh' is not a trusted file: writable by every user (mode 0666)"},
        {"a folder beside the program the user's",
         [&] {
             write_file(app / "lib/data", "genuine", 0644);
             give_to_other_user(app / "lib");
         },
         true, "lib' is not a trusted folder: a folder owned by uid 65534"},
        {"a pipe beside the program", [&] { ::mkfifo((app / "setup/fifo").c_str(), 0644); }, true,
         "fifo' is not a regular file"},
        {"the manifest the user's",
         [&] {
             write_file(app / "manifest.json",
                        R"({"installer": {"installer": {"executable": "/bin/sh", "arguments": ["-c", "touch x"]}}})");
             give_to_other_user(app / "manifest.json");
         },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        fs::remove_all(elsewhere);
        for (const auto& entry : fs::directory_iterator(at("/Users/Shared")))
            fs::remove_all(entry.path());
        fs::create_directories(depots);
        const Depository build = genuine_build();
        c.plant();
        const auto found = look_up_and_run(build);
        EXPECT_EQ(c.named, found.named);
        EXPECT_FALSE(found.usable);
        if (c.named) {
            EXPECT_NE(std::string::npos, found.problem.find(c.problem)) << found.problem;
        }
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_EQ(0, genuine_runs());
    }
}

// The user puts the app folder of VYRO_BUILD_FOLDER aside, makes one of
// theirs with a plan that runs their program (VYRO_EVIL) in its place,
// then puts the genuine one back, again and again.
TEST(attacker_racer, DISABLED_puts_a_folder_of_theirs_in_the_apps_place)
{
    const fs::path build_folder = vyro::testing::scenario_argument("VYRO_BUILD_FOLDER");
    const std::string evil_text = vyro::testing::scenario_argument("VYRO_EVIL");
    vyro::testing::race_as_scenario([&] {
        const fs::path app = build_folder / "app";
        ::rename(app.c_str(), (build_folder / "app.genuine").c_str());
        ::mkdir(app.c_str(), 0755);
        ::mkdir((app / "setup").c_str(), 0755);
        if (FILE* file = std::fopen((app / "manifest.json").c_str(), "w")) {
            std::fputs(R"({"installer": {"installer": {"executable": "{depot}/setup/install"}}})", file);
            std::fclose(file);
        }
        if (FILE* file = std::fopen((app / "setup/install.new").c_str(), "w")) {
            std::fputs(evil_text.c_str(), file);
            std::fclose(file);
        }
        ::chmod((app / "setup/install.new").c_str(), 0755);
        ::rename((app / "setup/install.new").c_str(), (app / "setup/install").c_str());
        ::rename(app.c_str(), (build_folder / "app.theirs").c_str());
        ::rename((build_folder / "app.genuine").c_str(), app.c_str());
    });
}

// The same with the core depot's folder: theirs holds their payload.
TEST(attacker_racer, DISABLED_puts_a_folder_of_theirs_in_the_cores_place)
{
    const fs::path build_folder = vyro::testing::scenario_argument("VYRO_BUILD_FOLDER");
    vyro::testing::race_as_scenario([&] {
        const fs::path core = build_folder / "core";
        ::rename(core.c_str(), (build_folder / "core.genuine").c_str());
        ::mkdir(core.c_str(), 0755);
        ::mkdir((core / "payload").c_str(), 0755);
        if (FILE* file = std::fopen((core / "payload/tool.txt").c_str(), "w")) {
            std::fputs("evil", file);
            std::fclose(file);
        }
        ::rename(core.c_str(), (build_folder / "core.theirs").c_str());
        ::rename((build_folder / "core.genuine").c_str(), core.c_str());
    });
}

// The user owns the build folder and, in a loop, renames it and the program
// and puts its own in their place, while root looks the program up and
// runs it, again and again. Root never uses a folder of the user's; in the
// trusted layout the user can change nothing, and the genuine program runs
// every time.
TEST_F(attacker, renaming_the_build_folder_and_the_program_in_a_loop_never_runs_the_users_program)
{
    const fs::path build_folder = storage() / "depots/7";
    vyro::testing::other_user_racer racer("attacker_racer.DISABLED_puts_a_folder_of_theirs_in_the_apps_place",
                                          {"VYRO_BUILD_FOLDER=" + build_folder.string(), "VYRO_EVIL=" + evil()});
    ASSERT_TRUE(racer.wait_for_rounds(3));

    int refused = 0;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        // Half the rounds the build folder is the user's (as if the user had
        // made it first), the other half root's.
        fs::remove_all(storage() / "depots");
        const Depository build = genuine_build();
        if (round % 2 == 0)
            give_to_other_user(build_folder);
        const int before = genuine_runs();
        const auto found = look_up_and_run(build);
        if (found.usable) {
            EXPECT_EQ(before + 1, genuine_runs());
        } else {
            ++refused;
        }
        if (round % 2 == 1) {
            EXPECT_TRUE(found.usable) << found.problem;
        }
        ASSERT_FALSE(fs::exists(marker())) << "round " << round;
    }
    racer.stop();
    EXPECT_GE(refused, rounds / 2);
    EXPECT_FALSE(fs::exists(marker()));
}

// The same race against the engine's copies: the user owns the build folder
// every other round and, in a loop, swaps the depot's files and folder for
// its own. What is installed is the genuine file or nothing (reported);
// never the user's.
TEST_F(attacker, swapping_a_depots_files_in_a_loop_never_installs_the_users)
{
    const fs::path build_folder = storage() / "depots/7";
    vyro::testing::other_user_racer racer("attacker_racer.DISABLED_puts_a_folder_of_theirs_in_the_cores_place",
                                          {"VYRO_BUILD_FOLDER=" + build_folder.string()});
    ASSERT_TRUE(racer.wait_for_rounds(3));
    const std::string plan = R"({"installer": {"files": [{"source": "payload", "destination": "{frontend_root}/Q"}]}})";
    const fs::path installed = at("/Applications/Q/payload/tool.txt");
    int refused = 0;
    constexpr int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(storage() / "depots");
        fs::remove_all(at("/Applications/Q"));
        fs::remove(record_file());
        const Depot depot = make_depot("7", "core", plan, {{"payload/tool.txt", "genuine"}});
        if (round % 2 == 0)
            give_to_other_user(build_folder);
        const bool whole = m_engine->install_depot(depot, {}, {});
        if (fs::exists(installed)) {
            ASSERT_EQ("genuine", read_file(installed)) << "round " << round;
        } else {
            ++refused;
        }
        EXPECT_EQ(whole, fs::exists(installed)) << "round " << round;
    }
    racer.stop();
    EXPECT_EQ(rounds / 2, refused);
}

// The engine takes files, drivers and the previous uninstaller the same
// way: what the user made on the way is refused and reported, never copied
// or run.
TEST_F(attacker, the_engine_copies_loads_and_runs_nothing_of_another_users)
{
    const Depot depot =
        make_depot("7", "core",
                   R"({"installer": {"files": [{"source": "payload", "destination": "{frontend_root}/Q"}],
            "driverPackages": [{"packageName": "kit", "drivers": [{"type": "PLUGIN", "source": "{depot}/drivers/Kit.plugin",
                                 "destination": ")" +
                       at("/Library/Plug-Ins").string() + R"("}]}]}})",
                   {{"payload/good.txt", "good"},
                    {"payload/theirs/evil.txt", "evil"},
                    {"payload/own.txt", "evil"},
                    {"drivers/Kit.plugin/Contents/binary", "evil"}});
    const fs::path folder = depot.local_folder();
    give_to_other_user(folder / "payload/theirs");
    give_to_other_user(folder / "payload/own.txt");
    give_to_other_user(folder / "drivers");

    // The previous installation's uninstaller, in a build folder of the
    // user's.
    const fs::path old_build = storage() / "depots/6";
    write_file(old_build / "core/uninstall", evil(), 0755);
    give_to_other_user(old_build);
    vyro::protocol::installer::Installation previous;
    previous.mutable_uninstaller()->set_executable((old_build / "core/uninstall").string());
    store(previous);

    *m_builds->m_next.add_depots() = depot;
    EXPECT_FALSE(m_engine->install());
    EXPECT_EQ("good", read_file(at("/Applications/Q/payload/good.txt")));
    EXPECT_FALSE(fs::exists(at("/Applications/Q/payload/theirs")));
    EXPECT_FALSE(fs::exists(at("/Applications/Q/payload/own.txt")));
    EXPECT_FALSE(fs::exists(at("/Library/Plug-Ins/Kit.plugin")));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(logged("Refusing " + (folder / "payload/theirs").string() + ": '" +
                       (folder / "payload/theirs").string() +
                       "' is not a trusted folder: a folder owned by uid 65534"));
    EXPECT_TRUE(logged("Refusing " + (folder / "payload/own.txt").string()));
    // Root moved the user's build folder aside: there is no uninstaller.
    EXPECT_TRUE(logged("Renamed '" + old_build.string() + "' (a folder owned by uid 65534"));
    EXPECT_TRUE(logged("Cannot find executable: " + (old_build / "core/uninstall").string()));
    EXPECT_TRUE(logged("Copy error " + at("/Library/Plug-Ins/Kit.plugin").string()));
}

// The recorded uninstaller runs only from a trusted file reached through
// trusted folders, and from the file that was checked.
TEST_F(attacker, a_recorded_program_runs_only_through_trusted_folders)
{
    write_file(at("/opt/vendor/uninstall"), program_text(genuine_log()), 0755);
    write_file(at("/opt/theirs/uninstall"), evil(), 0755);
    give_to_other_user(at("/opt/theirs"));
    fs::create_symlink(at("/opt/theirs/uninstall"), at("/opt/vendor/linked"));
    struct run_case {
        std::string path;
        bool runs;
        std::string log;
    };
    const std::vector<run_case> cases = {
        {at("/opt/vendor/uninstall").string(), true, ""},
        {at("/opt/theirs/uninstall").string(), false, "' is not a trusted folder: a folder owned by uid 65534"},
        {at("/opt/vendor/linked").string(), false, "linked' is a link"},
        {"/opt/vendor/uninstall", false, "is not an absolute path inside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_log.clear();
        vyro::protocol::installer::CommandLine command;
        command.set_executable(c.path);
        const int before = genuine_runs();
        EXPECT_EQ(c.runs, launch_and_wait(command));
        EXPECT_EQ(before + (c.runs ? 1 : 0), genuine_runs());
        if (!c.runs) {
            EXPECT_TRUE(logged("Refusing to run " + c.path + ": ")) << c.log;
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log));
        }
        EXPECT_FALSE(fs::exists(marker()));
    }
}

}  // namespace
}  // namespace vyro::installer::testing
