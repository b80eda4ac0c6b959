#include "vyro/elevation/elevation.hpp"

#include <unistd.h>

#include <cstring>

#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::elevation {

namespace {

const char* const pkexec_path = "/usr/bin/pkexec";

}  // namespace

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
    // pkexec would start the program in the target user's home otherwise.
    if (program.working_folder())
        helper.add_argument("--keep-cwd");
    if (program.runs_passed_file()) {
        helper.add_argument(vyro::kit::passed_input_path);
        helper.pass_file(program.passed_file());
    } else {
        helper.add_argument(program.path());
    }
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
    const vyro::kit::child_process child = elevated_command(program, as_root, terminal_prompt);
    outcome.through_helper = !as_root;
    try {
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
