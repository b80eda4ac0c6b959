/*
 * Checks the process, user, identity and folder queries of the platform layer, many of them
 * against what the system itself says through pgrep, ps, id, uname and /proc. The process tests
 * copy the sleep program under names that carry the test's own process id, start the copies and
 * wait until the kernel shows the new path before they list or kill anything. One test starts this
 * same binary again as another user, hands it a name through an environment variable and reads the
 * printed answers back from a file. The other fixtures work below a scratch root and compare log
 * entries as well as return values.
 */
#include "vyro/util/platform_osx.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/sysconfig/console_user.hpp"

namespace {

namespace platform = vyro::util::platform;
using vyro::testing::child;
using vyro::testing::shell_output;
namespace fs = boost::filesystem;

// Whitespace-separated integers of a text.
std::vector<int> integers(const std::string& text)
{
    std::vector<int> result;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t used = 0;
        try {
            // stoi skips leading whitespace and counts it in used, so the next round starts right
            // behind the number. For "12 34" the first round reads 12 and moves on by 2, the
            // second reads 34 from " 34" and moves on by 3.
            result.push_back(std::stoi(text.substr(i), &used));
        } catch (...) {
            // Whitespace at the end, text that is no number and a value outside the range of int
            // end the list here. What was read before is kept, and a text without a number gives
            // an empty vector.
            break;
        }
        i += used;
    }
    return result;
}

// The path of the `sleep` program.
std::string sleep_program()
{
    std::string path = shell_output("command -v sleep");
    // The command's output ends in a line break, which would otherwise become part of the path
    // that copy_file opens.
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    return path;
}

// Takes a copy, so callers can pass a braced list. Expected ids need sorting because process ids
// wrap around: the copy started later may have the lower id.
std::vector<int> sorted(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A program name of this test run's own, `length` characters long (padded
// with '_'): a name that no real program and no other test run has, so that
// ending the processes of that name never ends anything else.
std::string run_name(const std::string& stem, std::size_t length = 0)
{
    // With process id 4321, the stem "qp" and length 12, the name is "qp4321" followed by six '_'.
    // A name that is already longer is not cut, and length 0 means no padding.
    std::string name = stem + std::to_string(::getpid());
    if (name.size() < length)
        name.append(length - name.size(), '_');
    return name;
}

// Copies of `sleep` under names of this run's own (run_name), started from
// the scratch root's bin folder. Tests run at once in separate processes,
// so each test starts names of its own, and none of the names that the
// installer's clean-up ends.
class process_query_test : public vyro::testing::scratch_root_test {
protected:
    void SetUp() override
    {
        // The base fixture goes first, as the lines below build on its m_root.
        scratch_root_test::SetUp();
        fs::create_directories(m_root / "bin");
        // Set outright, since the umask may have taken bits from the new folder. A copy that runs
        // as another user needs to get through this folder.
        fs::permissions(m_root / "bin", fs::perms(0755));
    }
    fs::path program(const std::string& name)
    {
        fs::path copy = m_root / "bin" / name;
        // Copied once per name: start() calls this again and again while it waits, and writing
        // over a program that is running would fail. If the file was removed in between, a further
        // call creates it anew.
        if (!fs::exists(copy))
            fs::copy_file(sleep_program(), copy);
        fs::permissions(copy, fs::perms(0755));
        return copy;
    }
    int start(const std::string& name)
    {
        // The argument 30 bounds the life of a copy: sleep ends by itself after 30 seconds, so a
        // test has to finish its queries within that time.
        m_children.emplace_back(std::vector<std::string>{program(name).string(), "30"});
        int pid = m_children.back().pid();
        // Wait until the kernel shows the new program, not the test's copy.
        EXPECT_TRUE(vyro::testing::eventually(
            [&] { return platform::get_executable_path_by_process_id(pid) == program(name); }));
        return pid;
    }
    std::vector<int> pgrep(const std::string& arguments)
    {
        // The -U option limits pgrep to processes of the real user who runs the test. The result
        // is sorted so that it can be compared directly with the lists of the platform functions.
        return sorted(integers(shell_output("pgrep -U " + std::to_string(::getuid()) + " " + arguments)));
    }
    // Copies in the order of their start. Tests that wait for the copy started last take it from
    // back().
    std::vector<child> m_children;
};

// Covers names below, at and above the 15 characters that the kernel keeps: 12, 15 and 21. The
// sibling shares its first 15 characters with the long name, so only a comparison of whole file
// names can tell the two apart.
TEST_F(process_query_test, names_match_the_whole_executable_file_name_as_pgrep_does)
{
    const std::string short_name = run_name("qp", 12);            // 12 characters
    const std::string frontend = run_name("qf", 15);              // 15: the kernel's whole command name
    const std::string long_name = run_name("qh", 15) + "handle";  // 21
    const std::string sibling = long_name + "_old";               // same first 15 characters
    // run_name never shortens, so a long process id could stretch the names. The comparisons with
    // pgrep below hold for exactly these lengths, hence the test stops here if they differ.
    ASSERT_EQ(12u, short_name.size());
    ASSERT_EQ(15u, frontend.size());
    int agent1 = start(short_name);
    int agent2 = start(short_name);
    int front = start(frontend);
    int handler = start(long_name);
    int old = start(sibling);

    // pgrep -x sees the 15-character command name only, so for longer
    // names it finds every program that shares those characters.
    EXPECT_EQ(sorted({agent1, agent2}), platform::get_pid_by_process_name(short_name));
    EXPECT_EQ(pgrep("-x " + short_name), platform::get_pid_by_process_name(short_name));
    EXPECT_EQ(std::vector<int>{front}, platform::get_pid_by_process_name(frontend));
    EXPECT_EQ(pgrep("-x " + frontend), platform::get_pid_by_process_name(frontend));
    EXPECT_EQ(std::vector<int>{handler}, platform::get_pid_by_process_name(long_name));
    EXPECT_EQ(std::vector<int>{old}, platform::get_pid_by_process_name(sibling));
    auto by_command_name = pgrep("-x " + long_name.substr(0, 15));
    EXPECT_TRUE(contains(by_command_name, handler) && contains(by_command_name, old));
    // Nothing can match here: 21 characters never equal a command name that was cut to 15.
    EXPECT_TRUE(pgrep("-x " + long_name).empty());
    // Against the full command line, pgrep agrees on the long name.
    EXPECT_EQ(pgrep("-f -x '" + program(long_name).string() + " 30'"), platform::get_pid_by_process_name(long_name));

    // Case, a missing extension or a prefix matches nothing.
    std::string upper = short_name;
    // The stem starts with a lower-case q, so this name differs from a running one in the case of
    // a single letter.
    upper[0] = 'Q';
    EXPECT_TRUE(platform::get_pid_by_process_name(upper).empty());
    EXPECT_TRUE(platform::get_pid_by_process_name(short_name.substr(0, short_name.size() - 1)).empty());
    EXPECT_TRUE(platform::get_pid_by_process_name("").empty());
    EXPECT_TRUE(platform::is_process_running(long_name));
    // No program was started under this stem, so the name is well formed but unknown.
    EXPECT_FALSE(platform::is_process_running(run_name("qn")));
}

TEST_F(process_query_test, executable_paths_match_element_by_element)
{
    const std::string name = run_name("qa");
    int agent = start(name);
    fs::path path = program(name);
    EXPECT_EQ(path, platform::get_executable_path_by_process_id(agent));
    EXPECT_EQ(std::vector<int>{agent}, platform::get_pid_by_executable_path(path));
    EXPECT_EQ(std::vector<int>{agent}, platform::get_pid_by_executable_path(path.string()));
    EXPECT_TRUE(platform::is_executable_running(path));
    EXPECT_TRUE(platform::is_executable_running(path.string()));
    std::string upper = path.string();
    // The name has no padding and ends in the last digit of the process id, so "qa4321" becomes
    // "qa432T": a path of equal length that differs in its last character only.
    upper.back() = 'T';
    EXPECT_TRUE(platform::get_pid_by_executable_path(upper).empty());
    // An empty path is also the answer for an id without a process, so it must not count as a
    // match between the two.
    EXPECT_TRUE(platform::get_pid_by_executable_path(fs::path()).empty());
}

TEST_F(process_query_test, the_caller_itself_is_never_listed)
{
    fs::path self = platform::get_executable_path_by_process_id(::getpid());
    ASSERT_FALSE(self.empty());
    // The link /proc/self/exe leads to the binary of the process that reads it, which gives a
    // second source for the same path.
    EXPECT_EQ(self, fs::canonical("/proc/self/exe"));
    // Other processes of this test binary may be running at the same time, so the test looks for
    // the absence of its own id and does not demand an empty list.
    EXPECT_FALSE(contains(platform::get_pid_by_executable_path(self), ::getpid()));
    EXPECT_FALSE(contains(platform::get_pid_by_process_name(self.filename().string()), ::getpid()));
}

TEST_F(process_query_test, a_replaced_executable_still_names_its_process)
{
    const std::string name = run_name("qr");
    int agent = start(name);
    // Taken before the removal, because a later call of program() would put the file back.
    fs::path gone = program(name);
    fs::remove(gone);
    // For a removed file Linux appends " (deleted)" to the target of the exe link. The query has
    // to return the path without that addition, or the name lookup below would fail too.
    EXPECT_EQ(gone, platform::get_executable_path_by_process_id(agent));
    EXPECT_EQ(std::vector<int>{agent}, platform::get_pid_by_process_name(name));
}

// Root (the installation engine stopping the product in every session)
// lists and kills every user's copies; an ordinary user only its own.
TEST_F(process_query_test, root_reaches_every_users_processes_and_a_user_only_its_own)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    const std::string name = run_name("qs");
    fs::path path = program(name);
    child foreign({path.string(), "30"}, vyro::testing::other_uid, vyro::testing::other_gid);
    ASSERT_GT(foreign.pid(), 0);
    // Between fork and exec the child still shows the test's own binary, so a query made too early
    // would miss it.
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return platform::get_executable_path_by_process_id(foreign.pid()) == path; }));
    int mine = start(name);
    EXPECT_EQ(static_cast<int>(vyro::testing::other_uid), platform::process_user_id(foreign.pid()));
    EXPECT_EQ(0, platform::process_user_id(mine));
    // The id is positive but far above 4194304, the highest limit that Linux allows for process
    // ids, so no process can have it. The answer is -1 and not 0, which would mean root.
    EXPECT_EQ(-1, platform::process_user_id(0x7ffffffe));

    // The other user asks: it sees and kills its own copy only.
    fs::path output = m_root / "peer.out";
    ::setenv("VYRO_PROCESS_QUERY_PEER", name.c_str(), 1);
    // The peer inherits the environment as it is at its start, so the variable is set just before
    // and unset right after, and children started later do not see it. The filter makes the new
    // process run the one peer test, with its output going to the file.
    child peer({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=process_query_peer.run"},
               vyro::testing::other_uid, vyro::testing::other_gid, output.string());
    ::unsetenv("VYRO_PROCESS_QUERY_PEER");
    // A skipped test also exits with 0, so this only shows that nothing failed. The report below
    // proves that the peer really listed and killed.
    ASSERT_EQ(0, peer.wait(std::chrono::seconds(30)));
    std::ifstream in(output.string());
    std::string report((std::istreambuf_iterator<char>(in)), {});
    // The peer prints a space after each id, so "seen: 812 " followed by the line break means that
    // 812 was the only id found. Root's copy of the same name would stand in between and break the
    // match.
    EXPECT_NE(std::string::npos, report.find("seen: " + std::to_string(foreign.pid()) + " \n")) << report;
    EXPECT_NE(std::string::npos, report.find("not killed: \n")) << report;
    EXPECT_EQ(-1, foreign.wait());
    EXPECT_EQ(-1, foreign.pid()) << "the other user's copy was not killed";
    EXPECT_EQ(0, ::kill(mine, 0));

    // Root sees every user's copies, never itself.
    child foreign_again({path.string(), "30"}, vyro::testing::other_uid, vyro::testing::other_gid);
    ASSERT_TRUE(vyro::testing::eventually(
        [&] { return platform::get_executable_path_by_process_id(foreign_again.pid()) == path; }));
    // Root's own copy must have outlived the peer's kill to be in this list, next to the new copy
    // of the other user.
    const auto both = sorted({mine, foreign_again.pid()});
    EXPECT_EQ(both, platform::get_pid_by_process_name(name));
    EXPECT_EQ(both, platform::get_pid_by_executable_path(path));
    // The list holds the ids that could not be ended, so empty means that both copies were killed.
    EXPECT_TRUE(platform::kill(name).empty());
    EXPECT_EQ(-1, foreign_again.wait());
    EXPECT_EQ(-1, foreign_again.pid()) << "root did not kill the other user's copy";
    // The fixture started a single copy in this test, so back() is the process whose id is in
    // mine.
    EXPECT_EQ(-1, m_children.back().wait());
    EXPECT_EQ(-1, m_children.back().pid());
}

// The other user's side of the test above: lists and kills by the name
// that the environment gives, and prints both results.
TEST(process_query_peer, run)
{
    const char* name = std::getenv("VYRO_PROCESS_QUERY_PEER");
    if (name == nullptr)
        GTEST_SKIP() << "runs only as a peer of process_query_test";
    // The parent test searches the output for exact text, among the lines that the test framework
    // prints. The labels, the space after each id and the line breaks must stay in step with it.
    std::cout << "seen: ";
    for (int pid : platform::get_pid_by_process_name(name))
        std::cout << pid << " ";
    std::cout << "\nnot killed: ";
    for (int pid : platform::kill(name))
        std::cout << pid << " ";
    std::cout << "\n" << std::flush;
}

TEST_F(process_query_test, parent_ids_agree_with_ps)
{
    int agent = start(run_name("qd"));
    for (int pid : {agent, static_cast<int>(::getpid())}) {
        SCOPED_TRACE(pid);
        // The "=" after ppid makes ps leave out its heading, so the output is a single number.
        auto expected = integers(shell_output("ps -o ppid= -p " + std::to_string(pid)));
        ASSERT_EQ(1u, expected.size());
        EXPECT_EQ(static_cast<unsigned long long>(expected[0]), platform::parent_process_id_of(pid));
    }
    EXPECT_EQ(static_cast<unsigned long long>(::getppid()), platform::parent_process_id_of(platform::process_id()));
    EXPECT_EQ(static_cast<unsigned long long>(::getpid()), platform::process_id());
    // The id is cut to 32 bits.
    EXPECT_EQ(static_cast<unsigned long long>(::getpid()), platform::parent_process_id_of((1ull << 32) + agent));
    // 4294967295 is -1 as an unsigned 32-bit number. The failure value is widened to 64 bits only
    // after that, so a caller that compares with a 64-bit -1 would miss it.
    EXPECT_EQ(4294967295ull, platform::parent_process_id_of(0));
    EXPECT_EQ(4294967295ull, platform::parent_process_id_of(0x7ffffffe));
    EXPECT_TRUE(platform::get_executable_path_by_process_id(0x7ffffffe).empty());
    EXPECT_TRUE(platform::get_executable_path_by_process_id(-1).empty());
}

TEST_F(process_query_test, kill_by_name_ends_every_copy_and_reports_no_failure)
{
    const std::string name = run_name("qu");
    child a({program(name).string(), "30"});
    child b({program(name).string(), "30"});
    // These copies did not go through start(), so the test waits here until both run under the new
    // name. A kill before that could miss one of them.
    ASSERT_TRUE(vyro::testing::eventually([&] { return platform::get_pid_by_process_name(name).size() == 2; }));
    EXPECT_TRUE(platform::kill(name).empty());
    EXPECT_EQ(-1, a.wait());  // ended by a signal
    EXPECT_EQ(-1, b.wait());
    // By now the name matches no process, which is not a failure: there is no id that could not be
    // ended.
    EXPECT_TRUE(platform::kill(name).empty());
}

TEST_F(process_query_test, kill_by_id_reports_failure_as_true_and_refuses_group_ids)
{
    int agent = start(run_name("qv"));
    // False means success here, the reverse of what the name suggests to a caller who writes if
    // (kill(id)).
    EXPECT_FALSE(platform::kill(agent));
    m_children.back().wait();
    EXPECT_TRUE(platform::kill(0x7ffffffe));
    // For the system call, 0 stands for the caller's whole process group and -1 for every process
    // that the caller may signal. Passed on unchecked, either would end the test run as well.
    EXPECT_TRUE(platform::kill(0));
    EXPECT_TRUE(platform::kill(-1));
    // One entry each for 0 and -1. The unknown id before them is not refused; it fails because no
    // such process exists.
    EXPECT_EQ(2u, m_log.count("refusing to kill process id"));
}

TEST(userid_test, agrees_with_id_and_never_gives_root_for_unknown_users)
{
    for (const char* user : {"root", "nobody", "daemon"}) {
        SCOPED_TRACE(user);
        auto expected = integers(shell_output(std::string("id -u ") + user + " 2>/dev/null"));
        // A system may lack one of these users. Then id prints its error to the discarded stream,
        // no number is left to compare with, and the user is passed over.
        if (expected.empty())
            continue;
        EXPECT_EQ(expected[0], platform::userid(user));
    }
    // The value 0 would be root's id, so a failed lookup has to be told apart from it by -1.
    EXPECT_EQ(-1, platform::userid("no-such-user-vyro"));
    EXPECT_EQ(-1, platform::userid(""));
}

class username_test : public vyro::testing::scratch_root_test {};

TEST_F(username_test, follows_the_console_session)
{
    auto console = vyro::sysconfig::console_user();
    std::string name = platform::username();
    // The expected result depends on the session of the machine that runs the test: no console
    // user at all, the sign-in screen, or a signed-in user. One branch is checked in each run.
    if (!console) {
        EXPECT_EQ("", name);
        EXPECT_EQ(5u, m_log.count("SCDynamicStoreCopyConsoleUser() returned null on attempt"));
        for (int attempt = 1; attempt <= 5; ++attempt)
            EXPECT_TRUE(m_log.contains("returned null on attempt " + std::to_string(attempt) + "\n"));
        EXPECT_TRUE(m_log.contains("username query, stopping after 5 attempts\n"));
        // Five entries for the null answers and one for giving up; any further entry would show up
        // here.
        EXPECT_EQ(6u, m_log.entries().size());
    } else if (console->sign_in_screen) {
        // At the sign-in screen the system does give a name, loginwindow, but it is no person's
        // account and must come out as an empty name.
        EXPECT_EQ("", name);
        EXPECT_TRUE(m_log.contains("username query, ignoring username loginwindow\n"));
    } else {
        EXPECT_EQ(console->name, name);
        EXPECT_TRUE(m_log.contains("username is " + console->name + "\n"));
    }
}

class system_identity_test : public vyro::testing::scratch_root_test {};

TEST_F(system_identity_test, names_version_and_machine_uuid)
{
    EXPECT_EQ("Darwin", platform::name());
    EXPECT_EQ("osx", platform::shortname());
    std::string v = platform::version();
    int dots = 0;
    for (char c : v) {
        dots += c == '.';
        EXPECT_TRUE(c == '.' || (c >= '0' && c <= '9')) << v;
    }
    EXPECT_EQ(2, dots) << v;
    std::string release = shell_output("uname -r");
    // The last number is left out of the comparison: for version 5.15.0 only "5.15" has to stand
    // at the start of the kernel's release.
    EXPECT_EQ(0u, (release + ".0.0").find(v.substr(0, v.rfind('.')))) << release;
    // The current path, whatever number the kernel gives itself.
    EXPECT_TRUE(platform::is_high_sierra_or_later());

    // Asked before etc/machine-id is written below the root. The second query has to succeed, so
    // an error must not be remembered.
    EXPECT_EQ("uuid error", platform::get_machine_uuid());
    fs::create_directories(m_root / "etc");
    // The unnamed stream is closed at the end of this statement, so the id is in the file before
    // the query reads it.
    std::ofstream((m_root / "etc/machine-id").string()) << "a1b2c3d4e5f60718293a4b5c6d7e8f90\n";
    // The product's own identifier for that machine id (platform/iokit
    // derives it as sd_id128_get_machine_app_specific does), never the id.
    EXPECT_EQ("E631C893-3721-452A-BCCB-AB19047B4983", platform::get_machine_uuid());
}

class files_and_folders_test : public vyro::testing::scratch_root_test {};

TEST_F(files_and_folders_test, fopen_logs_failures_with_path_mode_and_errno)
{
    fs::path missing = m_root / "missing";
    EXPECT_EQ(nullptr, platform::fopen(missing, "rb"));
    // The number 2 is ENOENT, so errno must be read before any other call can change it.
    EXPECT_TRUE(m_log.contains("Could not open file \"" + missing.string() + "\" with mode \"rb\", err=2\n"));
    std::FILE* created = platform::fopen(m_root / "new", "wb");
    ASSERT_NE(nullptr, created);
    EXPECT_NE(0, ::fcntl(::fileno(created), F_GETFD) & FD_CLOEXEC) << "a child would inherit the file";
    std::fclose(created);
    EXPECT_TRUE(fs::is_regular_file(m_root / "new"));
}

TEST_F(files_and_folders_test, change_mode_sets_exact_bits)
{
    std::ofstream((m_root / "f").string()) << "x";
    EXPECT_EQ(0, platform::change_mode(m_root / "f", 0400));
    struct stat info {};
    ::stat((m_root / "f").c_str(), &info);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so an extra bit of that kind would fail the test too.
    EXPECT_EQ(0400u, info.st_mode & 07777);
    EXPECT_EQ(-1, platform::change_mode(m_root / "missing", 0200));
}

TEST_F(files_and_folders_test, fixed_answers_touch_nothing)
{
    platform::remove_later(m_root / "x");
    // Neither path exists and the answer is still true. The check for an empty root at the end
    // shows that no link was made.
    EXPECT_TRUE(platform::make_link(m_root / "a", m_root / "b"));
    EXPECT_FALSE(platform::start_service("svc"));
    EXPECT_FALSE(platform::stop_service("svc"));
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(files_and_folders_test, standard_folders_lie_under_the_root)
{
    ::setenv("TMPDIR", "/var/elsewhere", 1);
    // TMPDIR points elsewhere at this moment and must have no influence on the answer.
    EXPECT_EQ(m_root / "tmp", platform::get_os_temp_directory());
    ::unsetenv("TMPDIR");
    EXPECT_EQ(m_root / "Library/Application Support/Vyro/logging.json", platform::get_logging_configuration());
    EXPECT_EQ(m_root / "Library/Application Support", platform::query_directory(14, 2));
    EXPECT_EQ(m_root / "Applications", platform::query_directory(1, 2 | 8));
    EXPECT_TRUE(platform::query_directory(15, 2).empty());  // downloads: user domain only
    passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(nullptr, self);
    // The home folder in the user database is absolute. Without its leading slash, "/home/user"
    // becomes "home/user" and can be placed below the scratch root.
    EXPECT_EQ(m_root / fs::path(self->pw_dir).relative_path(), platform::get_home_directory());
}

}  // namespace
