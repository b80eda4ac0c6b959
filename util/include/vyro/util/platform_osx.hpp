#pragma once
// The system half of vyro::util::platform: the machine, its users and their
// processes, files opened with a logged failure, and the
// standard folders. Beside the portable half (platform_portable.hpp) in the
// same namespace. Stateless: every function may be called from any thread,
// and each process listing is a snapshot.
//
// Process queries look at the processes of the running user (the same real
// user id); a caller running as root (the installation engine, which must
// stop the product's programs in every session) looks at every user's. They
// never report the calling process itself. Executables are
// named by the full path the kernel keeps for each process, so names longer
// than the kernel's 15-character command name are matched whole.
//
// Failures give an empty or neutral answer, as each function says; log
// entries go to the "util" subsystem.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vyro::util::platform {

// "Darwin" and "osx": the names the product's services know this platform
// by (update URLs carry the short name).
std::string name();
std::string shortname();

// The running kernel's version as major.minor.patch, a missing part as 0
// ("6.1.0"); "0.0.0" when it cannot be read.
std::string version();

// True: every system this build runs on takes the path that the product
// keeps for current systems (version() is the kernel's own numbering and
// says nothing about it).
bool is_high_sierra_or_later();

// The machine's UUID, upper-case 8-4-4-4-12, from the machine id; the text
// "uuid error" when there is none.
std::string get_machine_uuid();

// The user of the console's active session, asked up to 5 times in a row.
// Empty when nobody is signed in (no active session, as in a container, or
// the sign-in screen holds the console). Logs each failed attempt and the
// name found at level 3. Empty too when the session's user cannot be looked
// up in the account database: that is logged as an error naming the
// lookup, and `problem` receives it, so that a caller never takes it for
// "nobody".
std::string username(std::string* problem);
std::string username();

// The user id of the account, through the account database
// (vyro/kit/account_database.hpp); -1 when there is no such account (never
// 0, which is the administrator's). -1 too when the lookup fails: logged as
// an error naming the user and the error ("the account database cannot look
// up user 'alice': Input/output error"), which `problem` receives; empty
// `problem` with -1 means no such account.
int userid(const std::string& user_name, std::string* problem);
int userid(const std::string& user_name);

// The real user id of the process, or -1 when it is gone or unreadable.
int process_user_id(int pid);

// The current process's id.
unsigned long long process_id();

// The parent's id of the process (its id cut to 32 bits), or 4294967295
// when there is no such process.
unsigned long long parent_process_id_of(unsigned long long pid);

// The full path of the process's executable; empty when the process is gone
// or not readable. An executable replaced on disk since the start keeps its
// path.
boost::filesystem::path get_executable_path_by_process_id(int pid);

// The other processes (the running user's; every user's for root) whose
// executable's file name is exactly `name`, in ascending id order.
std::vector<int> get_pid_by_process_name(const std::string& name);

// The other processes (the running user's; every user's for root) whose
// executable path equals `path` element by element (no resolution of links
// or "..").
std::vector<int> get_pid_by_executable_path(const boost::filesystem::path& path);
std::vector<int> get_pid_by_executable_path(const std::string& path);

bool is_process_running(const std::string& name);
bool is_executable_running(const boost::filesystem::path& path);
bool is_executable_running(const std::string& path);

// Sends SIGKILL. True when the signal could NOT be sent (no such process, no
// permission); ids of 0 or below, which would reach whole process groups,
// are refused that way with a log entry.
bool kill(int pid);

// Sends SIGKILL to each process of get_pid_by_process_name(name) (so root
// reaches every user's, and the caller is spared); returns the ids the
// signal could not be sent to.
std::vector<int> kill(const std::string& name);

// std::fopen, always close-on-exec; on failure logs "Could not open file ..."
// with the path, mode and errno at level 3 and returns null. The caller
// closes the file.
std::FILE* fopen(const boost::filesystem::path& path, const std::string& mode);

// chmod: 0 on success, -1 on failure (errno set).
int change_mode(const boost::filesystem::path& path, unsigned short mode);

// Nothing to do on this platform: no effect; true, false and false.
void remove_later(const boost::filesystem::path& path);
bool make_link(const boost::filesystem::path& from, const boost::filesystem::path& to);
bool start_service(const std::string& service);
bool stop_service(const std::string& service);

// The first folder of a kind in the domains (the values of
// vyro/foundation/search_paths.hpp), or an empty path.
boost::filesystem::path query_directory(unsigned long kind, unsigned long domains);

// The home folder of the account this run works for, under the
// file-system root (vyro/foundation/search_paths.hpp's home_directory: one
// account lookup per run, never $HOME). Empty when it cannot be had, with
// `problem` naming why.
boost::filesystem::path get_home_directory(std::string* problem);
boost::filesystem::path get_home_directory();

// "/tmp" under the file-system root, whatever the environment names.
boost::filesystem::path get_os_temp_directory();

// "Vyro/logging.json" in the machine-wide application support folder; the
// file itself is not looked at.
boost::filesystem::path get_logging_configuration();

}  // namespace vyro::util::platform
