#pragma once
// Tests that play a second local user: a fresh process that drops to
// uid/gid 65534 ("nobody") and takes a few steps, e.g. to plant a link in a
// folder every user can write before the code under test runs as root.
//
//     if (const std::string why = other_user_unavailable(); !why.empty())
//         GTEST_SKIP() << why;
//     ASSERT_TRUE(as_other_user().symlink(target, link).run());
//
// A side that calls the code under test is a test of its own in the same
// program, run as the user by run_scenario_as; one racing the code under
// test in a loop is such a test run by an other_user_racer. A scratch folder the other
// user can reach is a scratch_folder (scratch.hpp), and
// scratch_folder::shared makes one below it that the other user can write.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <set>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "vyro/testing/machine.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::testing {

constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

// Why the tests cannot become the other user, or the empty text when they
// can.
inline std::string other_user_unavailable()
{
    if (::geteuid() != 0)
        return "needs root to act as a second user (uid 65534); running as uid " + std::to_string(::geteuid());
    return std::string();
}

// A third local user for tests that need two users besides root: an id
// that neither the user nor the group database knows, as uid and as gid,
// picked once per process from 65533 up (never 65534).
inline uid_t third_uid()
{
    static const uid_t id = static_cast<uid_t>(unused_id(65533, {other_uid}));
    return id;
}
inline gid_t third_gid() { return static_cast<gid_t>(third_uid()); }

// The real and effective uids of every process this one can see.
inline std::set<std::uint32_t> uids_of_processes()
{
    std::set<std::uint32_t> uids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return uids;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string key;
        while (status >> key) {
            if (key == "Uid:") {
                std::uint32_t real = 0;
                std::uint32_t effective = 0;
                if (status >> real >> effective) {
                    uids.insert(real);
                    uids.insert(effective);
                }
                break;
            }
            status.ignore(1 << 20, '\n');
        }
    }
    ::closedir(proc);
    return uids;
}

// More local users: `count` ids that neither the user nor the group
// database knows, as uid and as gid, and that no process has now, picked
// at each call from `from` up (never other_uid nor third_uid()). Tests
// running beside this one may pick the same ids: each test's users are
// its own server's, so sharing an id across tests shares nothing.
inline std::vector<uid_t> unused_uids(std::size_t count, std::uint32_t from = 70000)
{
    std::set<std::uint32_t> taken = uids_of_processes();
    taken.insert(other_uid);
    taken.insert(third_uid());
    std::vector<uid_t> ids;
    while (ids.size() < count) {
        const auto id = unused_id(from, taken);
        ids.push_back(static_cast<uid_t>(id));
        taken.insert(id);
        from = id + 1;
    }
    return ids;
}

class other_user_racer;

// The other user's side of a test as a fresh process: the steps given,
// taken in order by the vyro_as_user program (testing/as_user) after it
// dropped to the ids given, never by a fork of this process (which may have
// other threads, and a fork of it may keep a lock one of them held). run()
// succeeds when every step held; a failure names the step and its cause.
// Paths are any of std::string, const char*, std::filesystem::path and
// boost::filesystem::path; modes are given in full and set exactly (no
// umask), e.g.
//
//     ASSERT_TRUE(as_other_user().mkdir(dir, 0777).symlink(target, dir / "link").run());
//
// exec() runs a program as the user after the steps; run_scenario_as()
// runs one test of this test program that way, for a side that calls the
// code under test.
class as_user {
public:
    as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {}) : m_uid(uid), m_gid(gid)
    {
        m_words = {VYRO_AS_USER_PROGRAM, std::to_string(uid), std::to_string(gid)};
        if (!groups.empty()) {
            std::string list;
            for (const gid_t group : groups)
                list += (list.empty() ? "" : ",") + std::to_string(group);
            m_words.push_back("--groups");
            m_words.push_back(list);
        }
    }

    template <typename path_a, typename path_b>
    as_user& symlink(const path_a& target, const path_b& link)
    {
        return step({"symlink", text(target), text(link)});
    }
    template <typename path_t>
    as_user& mkdir(const path_t& path, unsigned mode)
    {
        return step({"mkdir", text(path), octal(mode)});
    }
    template <typename path_t>
    as_user& chmod(const path_t& path, unsigned mode)
    {
        return step({"chmod", text(path), octal(mode)});
    }
    // A new file (never an existing one) holding `content`, of `mode`.
    template <typename path_t>
    as_user& write(const path_t& path, const std::string& content = {}, unsigned mode = 0644)
    {
        return step({"write", text(path), octal(mode), content});
    }
    template <typename path_a, typename path_b>
    as_user& rename(const path_a& from, const path_b& to)
    {
        return step({"rename", text(from), text(to)});
    }
    template <typename path_a, typename path_b>
    as_user& link(const path_a& from, const path_b& to)
    {
        return step({"link", text(from), text(to)});
    }
    template <typename path_t>
    as_user& mkfifo(const path_t& path, unsigned mode)
    {
        return step({"mkfifo", text(path), octal(mode)});
    }
    template <typename path_t>
    as_user& unlink(const path_t& path)
    {
        return step({"unlink", text(path)});
    }
    // The user can open the file and read it whole.
    template <typename path_t>
    as_user& readable(const path_t& path)
    {
        return step({"readable", text(path)});
    }
    template <typename path_t>
    as_user& executable(const path_t& path)
    {
        return step({"executable", text(path)});
    }
    // The kernel lets the user write the file (access(W_OK): mode bits,
    // groups held and ACL entries); a refusal says "Permission denied".
    template <typename path_t>
    as_user& writable(const path_t& path)
    {
        return step({"writable", text(path)});
    }
    // The user can read the file and it holds `needle`.
    template <typename path_t>
    as_user& contains(const path_t& path, const std::string& needle)
    {
        return step({"contains", text(path), needle});
    }

    // Takes the steps; success when each held. A run that has not ended
    // after `limit` is killed and fails.
    ::testing::AssertionResult run(std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) const
    {
        return start({}, limit).result;
    }
    // Takes the steps, then runs `argv` (argv[0] a path) as the user;
    // success when it exits 0. Its output comes with a failure.
    ::testing::AssertionResult exec(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) const
    {
        return start(with_exec(argv), limit).result;
    }
    // The same, with what it wrote (standard output and error).
    std::pair<::testing::AssertionResult, std::string> exec_output(
        const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) const
    {
        auto ran = start(with_exec(argv), limit);
        return {ran.result, ran.output};
    }

private:
    friend class other_user_racer;

    struct outcome {
        ::testing::AssertionResult result;
        std::string output;
    };

    static std::string text(const std::string& path) { return path; }
    static std::string text(const char* path) { return path; }
    static std::string text(const std::filesystem::path& path) { return path.string(); }
    static std::string text(const boost::filesystem::path& path) { return path.string(); }
    static std::string octal(unsigned mode)
    {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%o", mode);
        return buffer;
    }
    as_user& step(std::initializer_list<std::string> words)
    {
        m_words.insert(m_words.end(), words.begin(), words.end());
        return *this;
    }
    std::vector<std::string> with_exec(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> words{"exec"};
        words.insert(words.end(), argv.begin(), argv.end());
        return words;
    }

    // Starts vyro_as_user with `words` (its arguments after the ids) and
    // without waiting: its output goes to `output`, `environment` is added
    // to this process's (ahead of it, so its names win), and the
    // descriptors `kept` stay open in it at their numbers, for it alone.
    // The pid, or -1 with `error` set.
    pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& environment, int output,
                const std::vector<int>& kept, int& error) const
    {
        std::vector<std::string> command = m_words;
        command.insert(command.end(), words.begin(), words.end());
        std::vector<std::string> variables = environment;
        for (char** variable = environ; *variable != nullptr; ++variable)
            variables.emplace_back(*variable);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
        // A descriptor duplicated onto itself loses close-on-exec in the
        // child only.
        for (const int fd : kept)
            posix_spawn_file_actions_adddup2(&actions, fd, fd);
        auto args = detail::argument_vector(command);
        auto envp = detail::argument_vector(variables);
        pid_t pid = -1;
        error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return error == 0 ? pid : -1;
    }

    outcome start(const std::vector<std::string>& words, std::chrono::milliseconds limit) const
    {
        const std::string who = "as uid " + std::to_string(m_uid) + " gid " + std::to_string(m_gid);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return {::testing::AssertionFailure() << who << ": no pipe: " << std::strerror(errno), {}};
        int spawned = 0;
        const pid_t pid = spawn(words, {}, out[1], {}, spawned);
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            return {::testing::AssertionFailure()
                        << who << ": cannot start " << m_words[0] << ": " << std::strerror(spawned),
                    {}};
        }
        // Everything it says, until its output ends or the deadline passes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string output;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{out[0], POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int code = -1;
        std::string killed;
        try {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            code = detail::reap(pid, std::max(left, std::chrono::milliseconds(0)), who);
        } catch (const std::exception&) {
            killed = who + " (pid " + std::to_string(pid) + ") did not end within " + std::to_string(limit.count()) +
                     " ms: killed";
        }
        if (!killed.empty())
            return {::testing::AssertionFailure() << killed << "; it said:\n" << output, output};
        if (code != 0)
            return {::testing::AssertionFailure() << who << ": exit status " << code << "; it said:\n"
                                                  << output,
                    output};
        return {::testing::AssertionSuccess(), output};
    }

    uid_t m_uid;
    gid_t m_gid;
    std::vector<std::string> m_words;
};

// as_user as uid/gid 65534.
inline as_user as_other_user() { return as_user(other_uid, other_gid); }

namespace detail {

// This test program running only `test`, DISABLED_ or not.
inline std::vector<std::string> scenario_command(const std::string& test)
{
    return {boost::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=" + test};
}

}  // namespace detail

// Runs one test of this test program (`test` as --gtest_filter takes it:
// usually a DISABLED_ test, which a plain run skips) as the user given, in
// a fresh process, with `environment` ("NAME=value", read there with
// scenario_argument) added to this process's. Success when that one test
// ran and passed; its output comes with a failure.
inline ::testing::AssertionResult run_scenario_as(uid_t uid, gid_t gid, const std::string& test,
                                                  const std::vector<std::string>& environment = {},
                                                  std::chrono::milliseconds limit = std::chrono::milliseconds(120000))
{
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    const std::vector<std::string> command = detail::scenario_command(test);
    argv.insert(argv.end(), command.begin(), command.end());
    auto [result, output] = as_user(uid, gid).exec_output(argv, limit);
    if (result && output.find("[  PASSED  ] 1 test.") == std::string::npos)
        return ::testing::AssertionFailure() << "the scenario " << test << " did not run as one passing test:\n"
                                             << output;
    return std::move(result);
}

// The value of the environment variable `name` that run_scenario_as gave
// the scenario; throws when there is none.
inline std::string scenario_argument(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        throw std::runtime_error(std::string("the scenario was given no ") + name);
    return value;
}

namespace detail {

// What a racer and the test share: rounds finished and attempts that got
// through, in a memfd both map.
struct racer_tally {
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> landed{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the tally is shared between processes");

// Names the tally's descriptor number in the racing scenario's environment.
constexpr const char* racer_tally_variable = "VYRO_RACER_TALLY_FD";

// The racing scenario's view of the tally its racer handed it; throws when
// it was given none.
inline racer_tally& scenario_racer_tally()
{
    static racer_tally* const tally = [] {
        const std::string number = scenario_argument(racer_tally_variable);
        void* shared = ::mmap(nullptr, sizeof(racer_tally), PROT_READ | PROT_WRITE, MAP_SHARED, std::stoi(number), 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("the racer's tally (descriptor " + number +
                                     ") cannot be mapped: " + std::strerror(errno));
        return static_cast<racer_tally*>(shared);
    }();
    return *tally;
}

}  // namespace detail

// A second user racing the code under test, as a fresh process: `scenario`
// (a DISABLED_ test of this program, as --gtest_filter takes it) run by the
// vyro_as_user program after it dropped to uid/gid 65534 (or the ids given,
// holding `groups` besides: a session that kept a group), with
// `environment` ("NAME=value", read there with scenario_argument) added to
// this process's. The scenario takes its step again and again through
// race_as_scenario until the object goes (SIGKILL, then reaped); never a
// fork of this process, whose other threads may hold a lock a fork keeps.
// The rounds it finished are counted in memory the two processes share, so
// a test waits for the racer to be under way (wait_for_rounds) instead of
// sleeping; a step that got through says so with racer_landed(), which the
// test reads with landed().
//
//     TEST(race, DISABLED_rename)
//     {
//         const std::string mine = scenario_argument("VYRO_MINE");
//         const std::string theirs = scenario_argument("VYRO_THEIRS");
//         race_as_scenario([&] { ::rename(mine.c_str(), theirs.c_str()); });
//     }
//     ...
//     other_user_racer racer("race.DISABLED_rename", {"VYRO_MINE=" + mine, "VYRO_THEIRS=" + theirs});
//     ASSERT_TRUE(racer.wait_for_rounds(10));
//     ... the code under test, many times ...
//
// The constructor throws when the racer cannot be started; a racer that
// could not become the user, or whose scenario ended, fails wait_for_rounds
// with what it said.
class other_user_racer {
public:
    explicit other_user_racer(const std::string& scenario, const std::vector<std::string>& environment = {},
                              uid_t uid = other_uid, gid_t gid = other_gid, const std::vector<gid_t>& groups = {})
        : m_who("the racer " + scenario + " as uid " + std::to_string(uid) + " gid " + std::to_string(gid))
    {
        m_tally_fd = ::memfd_create("vyro-racer-tally", MFD_CLOEXEC);
        m_output_fd = ::memfd_create("vyro-racer-output", MFD_CLOEXEC);
        if (m_tally_fd < 0 || m_output_fd < 0 || ::ftruncate(m_tally_fd, sizeof(detail::racer_tally)) != 0) {
            const int saved = errno;
            close_all();
            throw std::runtime_error(m_who + ": no shared tally: " + std::strerror(saved));
        }
        void* shared = ::mmap(nullptr, sizeof(detail::racer_tally), PROT_READ | PROT_WRITE, MAP_SHARED, m_tally_fd, 0);
        if (shared == MAP_FAILED) {
            const int saved = errno;
            close_all();
            throw std::runtime_error(m_who + ": cannot map its tally: " + std::strerror(saved));
        }
        m_tally = new (shared) detail::racer_tally;
        std::vector<std::string> added{std::string(detail::racer_tally_variable) + "=" + std::to_string(m_tally_fd)};
        added.insert(added.end(), environment.begin(), environment.end());
        int error = 0;
        const as_user user(uid, gid, groups);
        m_pid = user.spawn(user.with_exec(detail::scenario_command(scenario)), added, m_output_fd, {m_tally_fd}, error);
        if (m_pid < 0) {
            close_all();
            throw std::runtime_error(m_who + ": cannot start " VYRO_AS_USER_PROGRAM ": " + std::strerror(error));
        }
    }
    ~other_user_racer()
    {
        stop();
        close_all();
    }
    other_user_racer(const other_user_racer&) = delete;
    other_user_racer& operator=(const other_user_racer&) = delete;

    // Ends the racer now; nothing of it runs after this returns.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    std::uint64_t rounds() const { return m_tally->rounds.load(std::memory_order_relaxed); }
    // How often a step said it got through (racer_landed).
    std::uint64_t landed() const { return m_tally->landed.load(std::memory_order_relaxed); }

    // Waits until the racer finished `count` more rounds than when called.
    // Fails, with what the racer said, when `deadline` passes first or the
    // racer ended (one that could not become the user never counts).
    ::testing::AssertionResult wait_for_rounds(std::uint64_t count,
                                               std::chrono::milliseconds deadline = std::chrono::milliseconds(30000))
    {
        const std::uint64_t target = rounds() + count;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (rounds() < target) {
            if (m_pid <= 0)
                return ::testing::AssertionFailure() << m_who << " was stopped after " << rounds() << " rounds";
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return ::testing::AssertionFailure()
                       << m_who << " ended (status "
                       << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << ") after " << rounds()
                       << " rounds; it said:\n"
                       << output();
            }
            if (std::chrono::steady_clock::now() > until)
                return ::testing::AssertionFailure() << m_who << " finished " << rounds() << " rounds, not " << target
                                                     << ", within " << deadline.count() << " ms; it said:\n"
                                                     << output();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::testing::AssertionSuccess();
    }

private:
    // The start of what the racer wrote (standard output and error).
    std::string output() const
    {
        std::string text(65536, '\0');
        const ssize_t n = ::pread(m_output_fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }
    void close_all()
    {
        if (m_tally != nullptr)
            ::munmap(m_tally, sizeof(detail::racer_tally));
        m_tally = nullptr;
        for (int* fd : {&m_tally_fd, &m_output_fd}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    std::string m_who;
    pid_t m_pid = -1;
    int m_tally_fd = -1;
    int m_output_fd = -1;
    detail::racer_tally* m_tally = nullptr;
};

// The racing side of an other_user_racer, in the scenario it runs: takes
// `step` again and again (its result and any exception it throws ignored),
// counting each round where the test sees it, until the racer kills this
// process. Throws, before any round, when no racer started the scenario.
template <typename step_t>
[[noreturn]] void race_as_scenario(step_t step)
{
    detail::racer_tally& tally = detail::scenario_racer_tally();
    for (;;) {
        try {
            step();
        } catch (...) {
        }
        tally.rounds.fetch_add(1, std::memory_order_relaxed);
    }
}

// In a racing step: one attempt got through (the test reads the count with
// other_user_racer::landed()).
inline void racer_landed() { detail::scenario_racer_tally().landed.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vyro::testing
