#include "vyro/elevation/elevation.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "vyro/kit/exception.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/root_environment.hpp"

namespace vyro::elevation {

namespace {

const char* const pkexec_path = "/usr/bin/pkexec";
// What starts the program in its folder where pkexec cannot keep ours: a
// tool of the system's that every such machine has (coreutils 8.28 or
// later), so nothing of ours runs as root before the program.
const char* const env_path = "/usr/bin/env";
// The first polkit whose pkexec has --keep-cwd.
constexpr unsigned first_keeping_version = 121;

// What `pkexec --version` printed (its first 256 bytes), or empty when it
// printed nothing or did not end within a few seconds.
std::string version_text(const std::string& helper)
{
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {helper.c_str(), "--version", nullptr};
    pid_t pid = 0;
    const vyro::kit::child_environment environment;
    const int started =
        ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string text;
    if (started == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[256];
        while (text.size() < sizeof buffer) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{pipe_ends[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                if (errno == EINTR && left.count() > 0)
                    continue;
                ::kill(pid, SIGKILL);
                break;
            }
            const ssize_t length = ::read(pipe_ends[0], buffer, sizeof buffer - text.size());
            if (length < 0 && errno == EINTR)
                continue;
            if (length <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(length));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipe_ends[0]);
    return text;
}

// "pkexec version 0.105" and "pkexec version 121": the polkit release
// before the first dot.
bool version_keeps_working_folder(const std::string& text)
{
    const std::string word = "version ";
    const std::size_t at = text.find(word);
    if (at == std::string::npos)
        return false;
    unsigned major = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + word.size(); i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6;
         ++i, ++digits)
        major = major * 10 + static_cast<unsigned>(text[i] - '0');
    return digits > 0 && major >= first_keeping_version;
}

// The folder the descriptor holds, by the path the kernel gives it, when
// that path still leads to it.
std::string path_of_folder(int fd)
{
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(self.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link || link[0] != '/')
        return {};
    const std::string path(link, static_cast<std::size_t>(length));
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return {};
    return path;
}

// env's own failures: 125 for env itself (an option it does not know),
// 126 and 127 for a program it could not run. Its messages start with the
// name it was run by (the full path through pkexec) or "env".
constexpr int env_failed = 125;

std::string env_complaint(const std::string& env, int exit_code, const std::string& error_output)
{
    if (exit_code < env_failed || exit_code > env_failed + 2)
        return {};
    std::size_t at = 0;
    while (at < error_output.size()) {
        const std::size_t end = std::min(error_output.find('\n', at), error_output.size());
        const std::string line = error_output.substr(at, end - at);
        for (const std::string& name : {env, std::string("env")})
            if (line.compare(0, name.size() + 2, name + ": ") == 0)
                return "'" + env + "' (which starts the program in its folder for pkexec before polkit " +
                       std::to_string(first_keeping_version) + ") failed with status " + std::to_string(exit_code) +
                       " and ran nothing: " + line +
                       (exit_code == env_failed && line.find("--chdir") != std::string::npos
                            ? " (env knows --chdir from coreutils 8.28 on)"
                            : "");
        at = end + 1;
    }
    return {};
}

// pkexec makes sure the program it is to run is there before it asks
// anyone: without it, it ends with 127 and "Error accessing <path>:
// <reason>". Through an older pkexec that program is env, which a scratch
// root may lack: that is no fault of pkexec's.
constexpr int helper_cannot_run = 127;

std::string env_missing(const std::string& env, int exit_code, const std::string& error_output)
{
    struct stat st;
    if (exit_code != helper_cannot_run || ::stat(env.c_str(), &st) == 0)
        return {};
    const int error = errno;
    const std::size_t at = error_output.find(env);
    if (at == std::string::npos)
        return {};
    const std::size_t begin = error_output.rfind('\n', at);
    const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = error_output.substr(start, error_output.find('\n', at) - start);
    return "'" + env + "' (which starts the program in its folder for pkexec before polkit " +
           std::to_string(first_keeping_version) + ") cannot be reached (" + std::strerror(error) +
           "), so pkexec ran nothing: " + line;
}

}  // namespace

bool helper_keeps_working_folder(const std::string& helper)
{
    // Asked once per file: a helper replaced (an upgrade, a test's
    // stand-in) is asked again.
    struct stat st;
    if (::stat(helper.c_str(), &st) != 0)
        return false;
    using key_t = std::tuple<std::string, dev_t, ino_t, std::int64_t, std::int64_t, off_t>;
    const key_t key{helper, st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    static std::mutex mutex;
    static std::map<key_t, bool> answers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = answers.find(key); it != answers.end())
            return it->second;
    }
    const bool keeps = version_keeps_working_folder(version_text(helper));
    std::lock_guard<std::mutex> lock(mutex);
    answers[key] = keeps;
    return keeps;
}

std::vector<std::string> command_vector(const std::string& path, const std::vector<std::string>& arguments,
                                        bool as_root)
{
    std::vector<std::string> out;
    if (!as_root)
        out.push_back(vyro::kit::system_path(pkexec_path).string());
    out.push_back(path);
    for (const auto& argument : arguments)
        if (!argument.empty())
            out.push_back(argument);
    return out;
}

vyro::kit::child_process elevated_command(const vyro::kit::child_process& program, bool as_root, bool terminal_prompt)
{
    if (as_root)
        return program;
    vyro::kit::child_process helper(vyro::kit::system_path(pkexec_path).string());
    helper.set_working_folder(program.working_folder());
    if (!terminal_prompt)
        helper.add_argument("--disable-internal-agent");
    const std::string runs = program.runs_passed_file() ? std::string(vyro::kit::passed_input_path) : program.path();
    // pkexec would start the program in the target user's home otherwise.
    if (program.working_folder() && *program.working_folder()) {
        if (helper_keeps_working_folder(helper.path())) {
            helper.add_argument("--keep-cwd");
        } else {
            const std::string folder = path_of_folder(program.working_folder()->get());
            if (folder.empty())
                throw vyro::kit::exception("the working folder of '" + program.path() +
                                               "' has no path that leads to it, which pkexec before polkit " +
                                               std::to_string(first_keeping_version) + " would need",
                                           ENOENT);
            // env takes a word with '=' before the program for a variable.
            if (runs.find('=') != std::string::npos)
                throw vyro::kit::exception("'" + runs + "' holds '=', which env would take for a variable: pkexec " +
                                               "before polkit " + std::to_string(first_keeping_version) +
                                               " cannot start it in its folder",
                                           EINVAL);
            helper.add_argument(vyro::kit::system_path(env_path).string());
            helper.add_argument("--chdir=" + folder);
        }
    }
    helper.add_argument(runs);
    if (program.runs_passed_file())
        helper.pass_file(program.passed_file());
    for (const auto& argument : program.arguments())
        helper.add_argument(argument);
    return helper;
}

result run_as_administrator(const vyro::kit::child_process& program, bool terminal_prompt)
{
    result outcome;
    const std::string& path = program.path();
    if (path.empty() || path.front() != '/') {
        outcome.error = "refusing to run '" + path + "': not an absolute path";
        VYRO_LOG_ERROR("installer", "elevation: %s\n", outcome.error.c_str());
        return outcome;
    }
    const bool as_root = !runs_through_helper();
    outcome.through_helper = !as_root;
    try {
        const vyro::kit::child_process child = elevated_command(program, as_root, terminal_prompt);
        if (as_root) {
            const auto pid = child.spawn();
            outcome.started = true;
            outcome.exit_code = vyro::kit::child_process::wait_for_exit(pid);
            return outcome;
        }
        // The helper's standard error says why it ran nothing; it is also
        // the program's, which goes on to the log.
        const vyro::kit::run_result run = child.run_and_wait();
        if (!run.started) {
            outcome.error = "cannot start '" + child.path() + "': " + std::strerror(run.start_error);
            VYRO_LOG_ERROR("installer", "elevation: %s\n", outcome.error.c_str());
            return outcome;
        }
        outcome.started = true;
        outcome.exit_code = run.exited ? run.exit_code : 128 + run.signal;
        outcome.error_output = run.error_output;
        const std::string env = vyro::kit::system_path(env_path).string();
        const auto& asked = child.arguments();
        if (run.exited && std::find(asked.begin(), asked.end(), env) != asked.end()) {
            outcome.route_error = env_complaint(env, outcome.exit_code, run.error_output);
            if (outcome.route_error.empty())
                outcome.route_error = env_missing(env, outcome.exit_code, run.error_output);
        }
        if (!run.error_output.empty())
            VYRO_LOG_INFO("installer", "elevation: standard error of '%s' through '%s':\n%s\n", program.path().c_str(),
                          child.path().c_str(), run.error_output.c_str());
    } catch (const std::exception& e) {
        outcome.error = e.what();
        VYRO_LOG_ERROR("installer", "elevation: %s\n", outcome.error.c_str());
    }
    return outcome;
}

bool runs_through_helper() { return ::geteuid() != 0; }

result run_as_administrator(const std::string& path, const std::vector<std::string>& arguments)
{
    vyro::kit::child_process program(path);
    for (const auto& argument : arguments)
        program.add_argument(argument);
    return run_as_administrator(program);
}

}  // namespace vyro::elevation
