// launchd services and the commands of a depot's launchables.

#include "console_user.hpp"
#include "vyro/installer/launcher.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/installer/launchd.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::installer {

// Records either kind of service in m_installation, with the flag by which _uninstall_service
// later chooses between agent and daemon. install_service returns nothing, so a daemon is recorded
// whatever launchctl answered.
void installer::_install_service(const vyro::protocol::installer::Installer::Launchable& launchable,
                                 const vyro::protocol::updates::Depot& depot)
{
    // A console user's agent is only recorded here; the autolaunch assertion
    // bootstraps it.
    if (!launchable.as_console_user())
        vyro::darwin::install_service(launchable.service());
    // The command is stored with its placeholders already expanded, so whoever reads the record
    // later does not need the depot's folder.
    auto* service = m_installation.add_services();
    service->set_service(launchable.service());
    service->set_as_console_user(launchable.as_console_user());
    *service->mutable_command() = format_command_line(launchable.command(), depot.local_folder());
}

// True in both cases: the launchd functions return nothing and leave failures to the log.
bool installer::_uninstall_service(const vyro::protocol::installer::Installation::Service& service)
{
    if (service.as_console_user())
        vyro::darwin::uninstall_agent(service.service());
    else
        vyro::darwin::uninstall_service(service.service());
    return true;
}

// Without as_console_user the child is spawned and left to itself. For the console user the
// command goes through launchctl, and this call blocks until that run has ended. In both cases
// failures are logged and the caller is not told.
void installer::_run_command_detached(const vyro::protocol::installer::CommandLine& command, bool as_console_user)
{
    if (!as_console_user) {
        vyro::kit::child_process child(command.executable());
        for (const auto& argument : command.arguments())
            child.add_argument(argument);
        VYRO_LOG_INFO("installer", "Launching Detached: %s\n", build_command_line(command).c_str());
        // Zero means started; any other value is an errno number, turned into text for the log.
        if (const int error = child.spawn_detached())
            VYRO_LOG_ERROR("installer", "Cannot start %s: %s\n", command.executable().c_str(),
                           std::generic_category().message(error).c_str());
        return;
    }

    const auto user = detail::current_console_user();
    // Tested before the name and the id, so that a failed lookup is reported as such and not as a
    // missing user.
    if (!user.lookup_error.empty()) {
        VYRO_LOG_ERROR("installer", "run_command_detached(): unable to launch, the console user cannot be told: %s\n",
                       user.lookup_error.c_str());
        return;
    }
    if (user.name.empty()) {
        VYRO_LOG_ERROR("installer", "%s", "run_command_detached(): unable to launch, since there is no user!\n");
        return;
    }
    // Id 0 is root: passing it to asuser would run the command as root and not as a person at the
    // console.
    if (user.uid <= 0) {
        VYRO_LOG_ERROR("installer", "run_command_detached(): unable to launch, user %s has no account of its own\n",
                       user.name.c_str());
        return;
    }
    // For user id 501 this builds launchctl asuser 501, then the executable, then its arguments.
    // Each argument is added on its own, so one with spaces stays whole.
    vyro::kit::child_process child(vyro::kit::system_path("/bin/launchctl").string());
    child.add_argument("asuser");
    child.add_argument(std::to_string(user.uid));
    child.add_argument(command.executable());
    for (const auto& argument : command.arguments())
        child.add_argument(argument);
    // For the log only: the arguments are joined with spaces and no quotes, while the run uses
    // child itself.
    std::string shown = child.path();
    for (const auto& argument : child.arguments())
        shown += " " + argument;
    VYRO_LOG_INFO("installer", "Launching Detached as user %s: %s\n", user.name.c_str(), shown.c_str());
    const run_result result = run_and_wait(child);
    if (!result.started) {
        VYRO_LOG_INFO("installer", "%s", "Spawn failed\n");
        return;
    }
    VYRO_LOG_INFO("installer", "%s", "Collecting output\n");
    VYRO_LOG_INFO("installer", "%s", "Waiting for status\n");
    // The output's own last line break would show as an escape in the log.
    std::string error_output = result.error_output;
    // back() must not be called on an empty string, so empty() is tested first; output made of
    // line breaks alone ends up empty.
    while (!error_output.empty() && (error_output.back() == '\n' || error_output.back() == '\r'))
        error_output.pop_back();
    // The status is 0 for a normal exit and the signal otherwise, with the exit code beside it: a
    // program that exits with 3 is logged as status 0, return code 3.
    VYRO_LOG_INFO("installer", "Status is %d, return code %d, stderr output: %s\n", result.exited ? 0 : result.signal,
                  result.exit_code, error_output.c_str());
}

}  // namespace vyro::installer
