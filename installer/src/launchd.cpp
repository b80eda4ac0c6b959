/*
 * Drives launchctl to load and unload daemons and the console user's agents, and renders a command
 * line as text. A daemon is addressed by its plist alone. An agent belongs to a user's domain such
 * as "gui/501", so both agent functions first get an id from console_uid and stop when it is
 * empty. The install and uninstall functions return nothing: what the tool says goes to the log.
 */
#include "vyro/installer/launchd.hpp"

#include "console_user.hpp"
#include "tool_runner.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::darwin {

namespace {

const std::string launchctl = "/bin/launchctl";

// The console user's id as text, or empty (with the error logged) when the
// command must not run: nobody there, a lookup that failed (named), or no
// account of its own.
std::string console_uid(const std::string& name, const char* no_user_message)
{
    // Looks the user up afresh and compares it with the name the caller got earlier, so a change
    // of console user in between stops the command. The lookup error comes first, or a failed
    // lookup could pass for nobody being there.
    const auto user = vyro::installer::detail::current_console_user();
    if (!user.lookup_error.empty()) {
        VYRO_LOG_ERROR("installer", "The console user cannot be told, so nothing is run for it: %s\n",
                       user.lookup_error.c_str());
        return {};
    }
    if (name.empty()) {
        VYRO_LOG_ERROR("installer", "%s", no_user_message);
        return {};
    }
    // User id 0 is root, so 0 and below do not count as a user's own account.
    if (user.uid <= 0 || user.name != name) {
        VYRO_LOG_ERROR("installer", "Console user %s has no account of its own (user id %d); nothing run\n",
                       name.c_str(), user.uid);
        return {};
    }
    return std::to_string(user.uid);
}

}  // namespace

// "/Library/LaunchAgents/org.sample.plist" gives "org.sample"; without a slash the whole text is
// taken as the file name.
std::string service_label(const std::string& plist)
{
    const auto slash = plist.rfind('/');
    const std::string name = slash == std::string::npos ? plist : plist.substr(slash + 1);
    return vyro::util::string_helper::replace_all(name, ".plist", "");
}

void install_service(const std::string& plist)
{
    // Unloading first lets the new plist take the place of a copy already loaded. Its output is
    // not collected, since on a first install there is nothing to unload.
    vyro::installer::detail::run_tool(launchctl, {"unload", plist});
    std::string shown;
    vyro::installer::detail::run_tool(launchctl, {"load", plist}, &shown);
    VYRO_LOG_INFO("installer", "Loaded LaunchDaemon: %s (%s)\n", plist.c_str(), shown.c_str());
}

void uninstall_service(const std::string& plist)
{
    std::string shown;
    vyro::installer::detail::run_tool(launchctl, {"unload", plist}, &shown);
    VYRO_LOG_INFO("installer", "Unloaded LaunchDaemon %s: %s\n", plist.c_str(), shown.c_str());
}

void install_agent(const std::string& plist)
{
    const std::string name = vyro::installer::detail::current_console_user().name;
    const char* no_user = "Failed to install LaunchAgent since there is no user!\n";
    const std::string label = service_label(plist);
    std::string uid = console_uid(name, no_user);
    if (uid.empty())
        return;
    vyro::installer::detail::run_tool(launchctl, {"bootstrap", "gui/" + uid, plist});
    // Asked again because the console user may have changed during bootstrap; enable must not go
    // to another user's domain.
    uid = console_uid(name, no_user);
    if (uid.empty())
        return;
    std::string shown;
    vyro::installer::detail::run_tool(launchctl, {"enable", "gui/" + uid + "/" + label}, &shown);
    VYRO_LOG_INFO("installer", "Loaded and enabled LaunchAgent as user %s: %s\n", name.c_str(), shown.c_str());
}

void uninstall_agent(const std::string& plist)
{
    const std::string name = vyro::installer::detail::current_console_user().name;
    const std::string uid = console_uid(name, "Failed to uninstall LaunchAgent since there is no user!\n");
    if (uid.empty())
        return;
    std::string shown;
    vyro::installer::detail::run_tool(launchctl, {"bootout", "gui/" + uid, plist}, &shown);
    VYRO_LOG_INFO("installer", "Disabled LaunchAgent as user %s: %s\n", name.c_str(), shown.c_str());
}

}  // namespace vyro::darwin

namespace vyro::installer {

// Only the executable is quoted: /bin/x with the arguments "a b" and "c" gives "/bin/x" a b c, so
// the text does not show where an argument ends.
std::string build_command_line(const vyro::protocol::installer::CommandLine& command)
{
    std::string text = "\"" + command.executable() + "\"";
    for (const auto& argument : command.arguments())
        text += " " + argument;
    return text;
}

}  // namespace vyro::installer
