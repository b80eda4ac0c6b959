// A checked program started by its own path: it finds what lies beside it,
// it starts in the folder given, and a path that another user could change
// between the check and the start is refused, also while that user swaps a
// folder on it in a loop.

#include "vyro/kit/checked_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
namespace testing_kit = vyro::testing;
using vyro::kit::child_process;
using vyro::kit::directory;
using vyro::kit::unique_fd;

// Gives these tests a scratch folder in which root lays out programs and folders with chosen
// owners. The tests skip when the second user they need is not available. PKEXEC_UID and SUDO_UID
// are cleared first, so an elevated run does not make some user's folders acceptable.
class checked_program_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = testing_kit::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        m_pkexec.unset();
        m_sudo.unset();
    }

    // A folder below the scratch folder with its owner and exact mode.
    fs::path folder(const std::string& relative, uid_t owner, mode_t mode) const
    {
        // Parents made on the way stay root's with the default mode; only the last folder gets
        // what was asked for. A test that needs a parent others can write lays it out first, in a
        // call of its own.
        const fs::path path = m_scratch / relative;
        fs::create_directories(path);
        // The owner's number is used for the group too. The mode is set by chmod because the umask
        // would trim it at creation, turning 0777 into 0755 under a umask of 022.
        if (::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0)
            throw std::runtime_error("cannot lay out " + path.string());
        return path;
    }

    // A program that records its "$0", its working folder, the payload
    // beside it and what the helper beside it prints.
    fs::path program_in(const fs::path& where) const
    {
        testing_kit::write_file(where / "payload.txt", "genuine payload\n", 0644);
        testing_kit::write_file(where / "helper.sh", "echo genuine helper\n", 0644);
        // The script finds its neighbours through the folder part of "$0", so the record is
        // complete only if it was started by its real path. The record's path stands in single
        // quotes and must not contain one.
        testing_kit::write_file(where / "install",
                                "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n{ echo \"$0\"; pwd; cat \"$d/payload.txt\"; "
                                "sh \"$d/helper.sh\"; } > '" +
                                    record().string() + "'\n",
                                0755);
        return where / "install";
    }
    // Kept outside the program's folder, so the name is the same wherever a test puts the program.
    fs::path record() const { return m_scratch / "record"; }

    // On failure the result holds -1, which the tests catch by asserting on it.
    static unique_fd open_file(const fs::path& path) { return unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

    testing_kit::scratch_folder m_scratch{"vyro-program"};
    testing_kit::scoped_environment m_pkexec{"PKEXEC_UID"};
    testing_kit::scoped_environment m_sudo{"SUDO_UID"};
};

TEST_F(checked_program_test, the_program_knows_its_path_and_starts_in_the_folder_given)
{
    const fs::path depot = folder("depots/7/app", 0, 0755);
    const fs::path program = program_in(depot);
    const unique_fd file = open_file(program);
    ASSERT_TRUE(file);
    std::error_code ec;
    const directory working = directory::open(depot.string(), ec);
    ASSERT_TRUE(working);

    child_process original(program.string());
    std::string problem;
    // Checks the path against the open file and prepares the start; the program itself runs only
    // in run_and_wait below.
    ASSERT_TRUE(vyro::kit::start_by_checked_path(original, file.get(), working, ec, &problem)) << problem;
    EXPECT_FALSE(original.runs_passed_file());
    // A copy outlives the original and still holds what it needs.
    auto copy = std::make_unique<child_process>(original);
    // Overwriting the original releases its share, so the copy has to hold on its own all that the
    // run needs.
    original = child_process(std::string("/nonexistent"));
    const auto result = copy->run_and_wait();
    ASSERT_TRUE(result.started) << result.start_error;
    EXPECT_EQ(0, result.exit_code) << result.error_output;
    // For a program in folder D the record reads "D/install", then "D", then the payload and the
    // helper's output, in the order the script prints them.
    EXPECT_EQ(program.string() + "\n" + depot.string() + "\ngenuine payload\ngenuine helper\n",
              testing_kit::read_file(record()));
}

TEST_F(checked_program_test, a_path_that_someone_else_could_change_is_refused)
{
    const std::string top = m_scratch.string();
    const uid_t other = testing_kit::other_uid;
    // A file checked by the cases whose path names another one, or nothing.
    const fs::path elsewhere = program_in(folder("checked", 0, 0755));
    // The path and the checked file are separate, so a case can make them differ. An empty errc
    // means the start is allowed.
    struct path_case {
        std::string name;
        // The program's path, and the file the caller checked.
        std::function<std::pair<fs::path, fs::path>()> lay_out;
        std::errc error;  // {} when it may start
        std::string problem;
    };
    const auto same = [](const fs::path& program) { return std::pair{program, program}; };
    const std::vector<path_case> cases = {
        {"root's folders below a sticky one",
         [&] {
             // Others can add names to a sticky folder but can't rename root's "app" in it, so
             // this path may be used.
             folder("a", 0, 01777);
             return same(program_in(folder("a/app", 0, 0755)));
         },
         std::errc(), ""},
        {"a folder on the way others can write",
         [&] {
             folder("b", 0, 0777);
             return same(program_in(folder("b/app", 0, 0755)));
         },
         std::errc::operation_not_permitted,
         "'" + top + "/b' is not a trusted folder: a folder owned by uid 0 with mode 0777, writable by every user"},
        {"another user's folder on the way",
         [&] {
             folder("c", other, 0755);
             return same(program_in(folder("c/app", 0, 0755)));
         },
         std::errc::operation_not_permitted,
         "'" + top + "/c' is not a trusted folder: a folder owned by uid 65534 with mode 0755"},
        {"another user's folder in a sticky one",
         [&] {
             // The sticky parent is accepted, but "app" belongs to another user, who could replace
             // the program inside it at any time.
             folder("d", 0, 01777);
             return same(program_in(folder("d/app", other, 0755)));
         },
         std::errc::operation_not_permitted,
         "'" + top + "/d/app' is not a trusted folder: a folder owned by uid 65534"},
        {"the program's name a link to the file checked",
         [&] {
             // Path and descriptor lead to the same file here, so a comparison of files alone
             // would pass; the link at the name is the reason to refuse.
             const fs::path program = program_in(folder("e", 0, 0755));
             fs::rename(program, m_scratch / "e/real");
             fs::create_symlink("real", program);
             return std::pair{program, m_scratch / "e/real"};
         },
         std::errc::too_many_symbolic_link_levels, "'" + top + "/e/install' is a link"},
        {"another file at the path than the one checked",
         [&] {
             // The two programs have equal contents, so only the file's identity can tell them
             // apart.
             return std::pair{program_in(folder("f", 0, 0755)), elsewhere};
         },
         std::errc::operation_not_permitted, "'" + top + "/f/install' is not the file that was checked: a file"},
        {"nothing at the path",
         [&] {
             return std::pair{folder("g", 0, 0755) / "install", elsewhere};
         },
         std::errc::no_such_file_or_directory, "'" + top + "/g/install' does not exist"},
        {"a relative path",
         [&] {
             return std::pair{fs::path("bin/install"), elsewhere};
         },
         std::errc::invalid_argument, "'bin/install' does not name a program by an absolute path"},
        {"a path that names a folder",
         [&] {
             // With the slash at the end no program name is left, and the path is refused as an
             // argument although the folder exists.
             return std::pair{fs::path(folder("h", 0, 0755).string() + "/"), elsewhere};
         },
         std::errc::invalid_argument, "'" + top + "/h/' does not name a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [path, checked] = c.lay_out();
        const unique_fd file = open_file(checked);
        ASSERT_TRUE(file);
        std::error_code ec;
        const directory working = directory::open(top, ec);
        child_process program(path.string());
        program.add_argument("--quiet");
        std::string problem;
        const bool started = vyro::kit::start_by_checked_path(program, file.get(), working, ec, &problem);
        if (c.error == std::errc()) {
            EXPECT_TRUE(started) << problem;
            EXPECT_TRUE(program.working_folder());
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(std::make_error_code(c.error), ec) << ec.message();
        // The problem must begin with the expected text; more may follow, such as the mode of the
        // folder.
        EXPECT_EQ(0u, problem.find(c.problem)) << problem;
        // After a refusal the program has no working folder, and the argument added before the
        // call is still its only one.
        EXPECT_FALSE(program.working_folder());
        EXPECT_EQ(std::vector<std::string>{"--quiet"}, program.arguments());
    }
}

// The caller checked the program through a folder it holds open; meanwhile
// the folder's name lies in a folder every user can write, where another
// user swaps it for a folder of their own in a loop. The path is refused
// every time, and the user's program never runs.
TEST_F(checked_program_test, a_user_swapping_a_folder_on_the_path_in_a_loop_never_gets_his_program_run)
{
    // Mode 0777 without the sticky bit lets the other user rename root's "app", as the racer has
    // to.
    const fs::path swap = folder("swap", 0, 0777);
    const fs::path genuine = program_in(folder("swap/app", 0, 0755));
    std::error_code ec;
    // This folder and the program file are opened before the swapping starts, so both handles
    // belong to the genuine ones from then on.
    const directory working = directory::open((swap / "app").string(), ec);
    ASSERT_TRUE(working);
    const unique_fd file = open_file(genuine);
    ASSERT_TRUE(file);

    const fs::path marker = m_scratch / "users-program-ran";
    const fs::path theirs = m_scratch.shared("theirs");
    // Stands at the same relative name as the genuine program, so a swapped folder would serve it
    // under the very path being checked. Running it would leave the marker behind.
    testing_kit::write_file(theirs / "app/install", "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
    fs::permissions(theirs / "app", fs::perms(0777));
    ASSERT_EQ(0, ::chown((theirs / "app").c_str(), testing_kit::other_uid, testing_kit::other_gid));
    ASSERT_EQ(0, ::chown((theirs / "app/install").c_str(), testing_kit::other_uid, testing_kit::other_gid));
    const std::string app = (swap / "app").string();
    const std::string aside = (swap / "app.genuine").string();
    const std::string their_app = (theirs / "app").string();
    // The function uses the three paths by reference, so they are declared before the racer and
    // outlive it.
    testing_kit::other_user_racer racer([&] {
        // The genuine folder aside, theirs in its place, then back.
        ::rename(app.c_str(), aside.c_str());
        ::rename(their_app.c_str(), app.c_str());
        ::rename(app.c_str(), their_app.c_str());
        ::rename(aside.c_str(), app.c_str());
        return true;
    });
    // Makes sure the swapping is under way before the first attempt; otherwise early rounds could
    // meet a folder at rest.
    ASSERT_TRUE(racer.wait_for_rounds(10));
    for (int round = 0; round < 200; ++round) {
        child_process program(genuine.string());
        std::string problem;
        // Taking the path is a failure in itself; the program is still run so that the marker
        // shows whether it was the user's.
        if (vyro::kit::start_by_checked_path(program, file.get(), working, ec, &problem)) {
            ADD_FAILURE() << "round " << round << ": the path was taken";
            program.run_and_wait();
        } else {
            // The refusal must name "swap" in all rounds, whichever folder is at "app" at that
            // moment.
            EXPECT_EQ(0u, problem.find("'" + swap.string() + "' is not a trusted folder")) << problem;
        }
    }
    racer.stop();
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
