#pragma once
// launchd registration through "/bin/launchctl" (under the file-system root,
// vyro::kit::system_path), and the text form of command lines.
//
// Each call runs launchctl as a child process and waits for it without a
// time limit, on the caller's thread; the tool's exit status is not looked
// at. A tool that cannot be started (absent, as on systems without launchd)
// is logged and passed over. The property-list path is passed unchanged.
//
// Agents go to the GUI domain of the user at the console. Nobody at the
// console, or a console user without an account of its own (user id -1,
// or 0, which would be root's domain), runs nothing and logs an error.

#include <string>

#include "vyro/protocol/installer.pb.h"

namespace vyro::darwin {

// "unload" then "load" of the daemon's property list.
void install_service(const std::string& plist);
// "unload" of the daemon's property list.
void uninstall_service(const std::string& plist);
// "bootstrap gui/<uid> <plist>" then "enable gui/<uid>/<label>", where the
// label is the plist's file name with every ".plist" removed.
void install_agent(const std::string& plist);
// "bootout gui/<uid> <plist>".
void uninstall_agent(const std::string& plist);

// The label of a property-list path: its file name without any ".plist".
std::string service_label(const std::string& plist);

}  // namespace vyro::darwin

namespace vyro::installer {

// The executable between double quotes, then each argument after one blank,
// unquoted and unescaped: for log lines only, never to be run by a shell.
std::string build_command_line(const vyro::protocol::installer::CommandLine& command);

}  // namespace vyro::installer
