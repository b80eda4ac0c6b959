// Running a program to its end with its standard error captured, and
// starting one apart from this process.

#include "vyro/kit/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::kit::child_process;

constexpr auto deadline = 60s;

class child_process_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / fs::unique_path("vyro-child-run-%%%%-%%%%");
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    child_process shell(const std::string& script) const
    {
        child_process child("/bin/sh");
        child.add_argument("-c");
        child.add_argument(script);
        child.add_argument((m_dir / "out").string());
        return child;
    }

    // A FIFO named `name`, open for reading; the program writes its line there.
    vyro::kit::unique_fd make_fifo(const std::string& name) const
    {
        const fs::path path = m_dir / name;
        if (::mkfifo(path.c_str(), 0600) != 0)
            return vyro::kit::unique_fd();
        return vyro::kit::unique_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

    // The first line written to the FIFO, within the deadline; empty when none came.
    static std::string read_line(const vyro::kit::unique_fd& fifo)
    {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (text.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            pollfd watched{fifo.get(), POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(fifo.get(), buffer, sizeof buffer);
            if (got > 0)
                text.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EAGAIN)
                return {};
        }
        return text.substr(0, text.find('\n'));
    }

    fs::path m_dir;
};

TEST_F(child_process_run, reports_exit_signal_and_standard_error)
{
    struct row {
        const char* script;
        bool exited;
        int exit_code;
        int signal;
        std::string error_output;
    };
    const row rows[] = {
        {"exit 0", true, 0, 0, ""},
        {"echo 'went wrong' >&2; exit 3", true, 3, 0, "went wrong\n"},
        {"printf 'partial' >&2; kill -TERM $$", false, -1, SIGTERM, "partial"},
        // Standard output is not captured: only standard error is.
        {"echo out; echo err >&2", true, 0, 0, "err\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.script);
        const auto result = shell(r.script).run_and_wait();
        EXPECT_TRUE(result.started);
        EXPECT_EQ(0, result.start_error);
        EXPECT_EQ(r.exited, result.exited);
        EXPECT_EQ(r.exit_code, result.exit_code);
        EXPECT_EQ(r.signal, result.signal);
        EXPECT_EQ(r.error_output, result.error_output);
    }
}

TEST_F(child_process_run, a_program_that_cannot_be_executed_is_a_result_not_an_exception)
{
    const fs::path plain = m_dir / "plain";
    std::ofstream(plain.string()) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    struct row {
        std::string path;
        int error;
    };
    const row rows[] = {{(m_dir / "missing").string(), ENOENT}, {plain.string(), EACCES}, {"", ENOENT}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const auto result = child_process(r.path).run_and_wait();
        EXPECT_FALSE(result.started);
        EXPECT_EQ(r.error, result.start_error);
        EXPECT_FALSE(result.exited);
    }
}

// 200 KiB written before the exit: a reader that stopped at the limit would
// leave the child blocked on a full pipe.
TEST_F(child_process_run, keeps_the_first_64_kib_of_standard_error_and_never_blocks_the_child)
{
    auto running = std::async(std::launch::async, [&] {
        return shell("head -c 204800 /dev/zero | tr '\\0' e >&2; echo done > \"$0\"").run_and_wait();
    });
    ASSERT_EQ(std::future_status::ready, running.wait_for(deadline));
    const auto result = running.get();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ(vyro::kit::error_output_limit, result.error_output.size());
    EXPECT_EQ(std::string(vyro::kit::error_output_limit, 'e'), result.error_output);
}

// A background process that inherits the pipe and outlives the program does
// not hold the wait.
TEST_F(child_process_run, a_background_process_holding_standard_error_does_not_hold_the_wait)
{
    auto running = std::async(std::launch::async, [&] {
        return shell("sleep 600 >&2 & echo $! > \"$0\"; echo started >&2; exit 4").run_and_wait();
    });
    const bool ended = running.wait_for(deadline) == std::future_status::ready;
    std::ifstream in((m_dir / "out").string());
    pid_t background = 0;
    in >> background;
    if (background > 0)
        ::kill(background, SIGKILL);
    ASSERT_TRUE(ended);
    const auto result = running.get();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(4, result.exit_code);
    EXPECT_EQ("started\n", result.error_output);
}

// Only 0-2 reach the program run to its end, with 2 being the pipe.
TEST_F(child_process_run, only_standard_descriptors_reach_the_program)
{
    const int high = ::dup2(STDOUT_FILENO, 200);  // deliberately without close-on-exec
    ASSERT_EQ(200, high);
    const auto result =
        shell("for fd in 0 1 2 200; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd >&2; done; [ -p /dev/stderr ] && "
              "printf pipe >&2")
            .run_and_wait();
    ::close(high);
    EXPECT_EQ("0 1 2 pipe", result.error_output);
}

TEST_F(child_process_run, a_detached_program_runs_in_a_session_of_its_own_with_its_arguments)
{
    const auto report = make_fifo("report");
    ASSERT_TRUE(report);
    child_process child("/bin/sh");
    child.add_argument("-c");
    // The parent's id and the session id are fields 4 and 6 of /proc/<pid>/stat.
    child.add_argument("printf '%s|%s|%s|%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$(cut -d' ' -f4 /proc/$$/stat)\" "
                       "\"$1\" \"$2\" > \"$0\"");
    child.add_argument((m_dir / "report").string());
    child.add_argument("two words");
    child.add_argument("$(not run)");
    EXPECT_EQ(0, child.spawn_detached());
    const std::string line = read_line(report);
    ASSERT_FALSE(line.empty()) << "the detached program wrote nothing within the deadline";
    std::stringstream fields(line);
    std::string sid, parent, first, second;
    std::getline(fields, sid, '|');
    std::getline(fields, parent, '|');
    std::getline(fields, first, '|');
    std::getline(fields, second, '|');
    EXPECT_NE(std::to_string(::getsid(0)), sid) << "the program runs in a session of its own";
    EXPECT_NE(std::to_string(::getpid()), parent) << "the program is not this process's child";
    EXPECT_EQ("two words", first);
    EXPECT_EQ("$(not run)", second);
}

TEST_F(child_process_run, a_detached_program_that_cannot_start_reports_why)
{
    const fs::path plain = m_dir / "plain";
    std::ofstream(plain.string()) << "#!/bin/sh\nexit 0\n";
    ::chmod(plain.c_str(), 0644);
    EXPECT_EQ(ENOENT, child_process((m_dir / "missing").string()).spawn_detached());
    EXPECT_EQ(EACCES, child_process(plain.string()).spawn_detached());
}

// A program opened once runs from that file by every way of starting it,
// whatever is at its path by then, and gets its file as descriptor 3 and
// nothing else besides 0-2. A script and a compiled program alike.
TEST_F(child_process_run, a_program_file_runs_whatever_is_at_its_path_later)
{
    const fs::path path = m_dir / "program";
    const fs::path report = m_dir / "report";
    const auto write_program = [&](const std::string& text) {
        std::ofstream(path.string()) << text;
        ::chmod(path.c_str(), 0755);
    };
    write_program("#!/bin/sh\nfds=''; for fd in 3 4 5 200; do [ -e /proc/$$/fd/$fd ] && fds=\"$fds$fd \"; done\n"
                  "printf 'genuine|%s|%s|%s\\n' \"$0\" \"$1\" \"$fds\" > '" +
                  report.string() + "'\n");
    auto file = std::make_shared<vyro::kit::unique_fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(*file);
    // The path now names another program; the open file is the first one.
    fs::remove(path);
    write_program("#!/bin/sh\ntouch '" + (m_dir / "pwned").string() + "'\n");
    const int high = ::dup2(STDOUT_FILENO, 200);  // deliberately without close-on-exec
    ASSERT_EQ(200, high);

    child_process child(path.string());
    child.add_argument("one arg");
    child.set_program_file(file);
    EXPECT_TRUE(child.runs_passed_file());
    // The kernel runs a script through its interpreter under the name it was
    // executed by.
    const std::string expected = "genuine|/proc/self/fd/3|one arg|3 ";

    const auto result = child.run_and_wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ(expected + "\n", vyro::testing::read_file(report));

    fs::remove(report);
    EXPECT_EQ(0, child_process::wait_for_exit(child.spawn()));
    EXPECT_EQ(expected + "\n", vyro::testing::read_file(report));

    // Detached, the program reports through a FIFO at the report's name.
    fs::remove(report);
    const auto detached_report = make_fifo("report");
    ASSERT_TRUE(detached_report);
    EXPECT_EQ(0, child.spawn_detached());
    EXPECT_EQ(expected, read_line(detached_report));
    ::close(high);
    EXPECT_FALSE(fs::exists(m_dir / "pwned"));

    // A compiled program, and a file that is not open, refused without a start.
    auto compiled = std::make_shared<vyro::kit::unique_fd>(::open("/bin/true", O_RDONLY | O_CLOEXEC));
    child_process tool("/nonexistent/true");
    tool.set_program_file(compiled);
    EXPECT_EQ(0, tool.run_and_wait().exit_code);
    child_process closed("/bin/true");
    closed.set_program_file(std::make_shared<vyro::kit::unique_fd>());
    EXPECT_EQ(EBADF, closed.run_and_wait().start_error);
    EXPECT_EQ(EBADF, closed.spawn_detached());
}

}  // namespace

namespace {

// Every way of starting a program puts it in the folder it was given, with
// a relative "#!" interpreter resolved there and not in the caller's
// working folder; a folder that is not open starts nothing.
TEST_F(child_process_run, a_program_starts_in_the_folder_it_was_given)
{
    const fs::path start = m_dir / "start";
    const fs::path elsewhere = m_dir / "elsewhere";
    fs::create_directories(start / "bin");
    fs::create_directories(elsewhere / "bin");
    // The same relative interpreter in both folders; only one may run.
    for (const auto& [folder, name] : {std::pair{start, "chosen"}, std::pair{elsewhere, "callers"}}) {
        std::ofstream((folder / "bin/interp").string())
            << "#!/bin/sh\nprintf '%s|%s\\n' '" << name << "' \"$(pwd)\" > \"$(dirname \"$0\")/../report\"\n";
        ::chmod((folder / "bin/interp").c_str(), 0755);
    }
    const fs::path script = m_dir / "script";
    std::ofstream(script.string()) << "#!bin/interp\n";
    ::chmod(script.c_str(), 0755);
    const vyro::kit::unique_fd caller_folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(caller_folder);
    ASSERT_EQ(0, ::chdir(elsewhere.c_str()));
    std::error_code ec;
    const auto folder = vyro::kit::directory::open(start.string(), ec);
    ASSERT_TRUE(folder) << ec.message();

    struct start_case {
        const char* name;
        std::function<void(const child_process&)> run;
    };
    const start_case cases[] = {
        {"run_and_wait", [](const child_process& c) { c.run_and_wait(); }},
        {"spawn", [](const child_process& c) { child_process::wait_for_exit(c.spawn()); }},
        {"spawn_detached", [](const child_process& c) { c.spawn_detached(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(start / "report");
        fs::remove(elsewhere / "report");
        child_process child(script.string());
        child.set_working_folder(folder);
        c.run(child);
        EXPECT_TRUE(vyro::testing::eventually(
            [&] {
                return fs::exists(start / "report") &&
                       vyro::testing::read_file(start / "report").find('\n') != std::string::npos;
            },
            deadline));
        EXPECT_EQ("chosen|" + start.string() + "\n", vyro::testing::read_file(start / "report"));
        EXPECT_FALSE(fs::exists(elsewhere / "report"));
    }
    ASSERT_EQ(0, ::fchdir(caller_folder.get()));

    child_process closed("/bin/true");
    closed.set_working_folder(std::make_shared<const vyro::kit::unique_fd>());
    EXPECT_EQ(EBADF, closed.run_and_wait().start_error);
    EXPECT_EQ(EBADF, closed.spawn_detached());
    EXPECT_ANY_THROW(closed.spawn());
}

}  // namespace
