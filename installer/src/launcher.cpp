/*
 * Runs installer programs and waits for them to end. launch_and_wait opens and checks an
 * executable given by its path and runs it on the calling thread. launch_updater_install takes the
 * program found in the next depository, posts the run to the main run loop and blocks until it is
 * over. Both go through run_and_wait and log the program's error output.
 */
#include "vyro/installer/launcher.hpp"

#include <cerrno>
#include <future>
#include <memory>

#include "trusted_source.hpp"
#include "vyro/installer/installer_lookup.hpp"
#include "vyro/kit/checked_program.hpp"
#include "vyro/kit/exception.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/run_loop.hpp"

namespace vyro::installer {

namespace {

// Text for the log: /bin/x with the argument "a b" reads /bin/x 'a b'. Quotes inside an argument
// are not escaped.
std::string command_text(const vyro::kit::child_process& child)
{
    std::string text = child.path();
    for (const auto& argument : child.arguments())
        text += " '" + argument + "'";
    return text;
}

void log_error_output(const run_result& result)
{
    if (!result.error_output.empty())
        VYRO_LOG_INFO("installer", "standard error:\n%s\n", result.error_output.c_str());
}

}  // namespace

run_result run_and_wait(const vyro::kit::child_process& child) { return child.run_and_wait(); }

// True means that the program ran to a normal exit, whatever its exit code. A missing or refused
// file, a failed start and an abnormal end all give false.
bool launch_and_wait(const vyro::protocol::installer::CommandLine& command)
{
    try {
        const std::string& executable = command.executable();
        std::error_code ec;
        std::string problem;
        // An empty path skips the open and leaves ec clear, which is why the branch below tests
        // for it separately.
        const vyro::kit::unique_fd file =
            executable.empty() ? vyro::kit::unique_fd() : detail::open_checked_path(executable, ec, problem);
        if (!file) {
            if (executable.empty() || ec.value() == ENOENT)
                VYRO_LOG_ERROR("installer", "Cannot find executable: %s", executable.c_str());
            else
                VYRO_LOG_ERROR("installer", "Refusing to run %s: %s\n", executable.c_str(), problem.c_str());
            return false;
        }
        vyro::kit::child_process child(executable);
        for (const auto& argument : command.arguments())
            child.add_argument(argument);
        // Started by its own path, in "/", never in the caller's folder.
        const auto root = vyro::kit::directory::open("/", ec);
        if (!root || !vyro::kit::start_by_checked_path(child, file.get(), root, ec, &problem)) {
            // Opening "/" reports through ec and the check through problem, so the text logged
            // depends on which of the two failed.
            VYRO_LOG_ERROR("installer", "Refusing to run %s: %s\n", executable.c_str(),
                           root ? problem.c_str() : ec.message().c_str());
            return false;
        }
        VYRO_LOG_INFO("installer", "Launching: %s\n", command_text(child).c_str());
        const run_result result = run_and_wait(child);
        log_error_output(result);
        if (!result.started) {
            VYRO_LOG_ERROR("installer", "Cannot execute %s: %s\n", executable.c_str(),
                           std::generic_category().message(result.start_error).c_str());
            return false;
        }
        if (!result.exited) {
            VYRO_LOG_ERROR("installer", "Something bad happened: status:%d exit code:%d\n", result.signal,
                           result.exit_code);
            return false;
        }
        return true;
    } catch (const vyro::kit::exception& e) {
        VYRO_LOG_ERROR("installer", "Zovev Exception: %s\n", e.what());
        return false;
    }
}

// False is returned only when no depot names an installer. A refused program, a run that failed
// and work that could not be posted all give true, so the result does not tell whether anything
// was installed.
bool launch_updater_install(build_source& builds)
{
    VYRO_LOG_INFO("installer", "%s", "Launching updater installer...\n");
    const installer_program found = find_installer_program(builds.next_depository());
    if (!found.named)
        return false;
    // Only the checked program file is ever run (find_installer_program has
    // logged why there is none).
    if (!found.usable)
        return true;
    const vyro::kit::child_process child = found.command;
    VYRO_LOG_INFO("installer", " running [%s]...\n", command_text(child).c_str());
    // A std::promise cannot be copied. Sharing it lets the posted function be copied and keeps the
    // promise alive for as long as either side needs it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const bool posted = vyro::kit::run_loop::main()->post([child, done] {
        try {
            log_error_output(run_and_wait(child));
        } catch (const std::exception& e) {
            VYRO_LOG_ERROR("installer", "Zovev Exception: %s\n", e.what());
        }
        // Placed after the catch, so the waiting thread is released also when the run threw.
        done->set_value();
    });
    // If the work was not posted, nothing will set the promise and the wait would never end. For
    // the same reason this function must not be called on the thread that turns the main loop,
    // which could not reach the posted work while blocked here.
    if (posted)
        finished.wait();
    return true;
}

}  // namespace vyro::installer
