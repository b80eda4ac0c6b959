#pragma once
// The inotifywait tool (inotify-tools) as a reference for our watchers: it
// watches a folder recursively for creations, moves and deletions and writes
// the folder of each change ('%w', with its trailing slash) to a file.
//
//     inotifywait_reference reference(scratch / "out", watched);
//     ASSERT_TRUE(reference.started()) << reference.error();
//     fs::create_directory(watched / "a");
//     ASSERT_TRUE(reference.wait_watching(watched / "a"));   // sees inside a/ from now on
//     ...
//     ASSERT_TRUE(reference.wait_for_folders(expected));
//
// inotifywait adds its watch on a new folder only after it read the folder's
// creation, and cannot catch up on what was made inside before: a test waits
// until it watches each new folder (read from the kernel's list of its
// watches) before filling it, and so does a watcher under test in this
// process (inotify_watches(::getpid(), folder)).

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::testing {

// Whether process `pid` (this process: ::getpid()) holds an inotify watch
// on `folder`, read from the kernel's list of each inotify descriptor's
// watches. Watchers add their watch on a new folder a moment after it
// appears; a test that fills a new folder waits for this first.
inline bool inotify_watches(pid_t pid, const boost::filesystem::path& folder)
{
    struct stat info {};
    if (pid <= 0 || ::stat(folder.c_str(), &info) != 0)
        return false;
    char inode[32];
    std::snprintf(inode, sizeof inode, " ino:%llx ", static_cast<unsigned long long>(info.st_ino));
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* entries = ::opendir(fdinfo.c_str());
    if (entries == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(entries))
        if (entry->d_name[0] != '.' && read_file(fdinfo + "/" + entry->d_name).find(inode) != std::string::npos)
            found = true;
    ::closedir(entries);
    return found;
}

class inotifywait_reference {
public:
    // Starts the tool on `watched`; its output goes to `output`, its
    // messages beside it (`output` + ".err"). Waits until its watches are
    // established.
    inotifywait_reference(const boost::filesystem::path& output, const boost::filesystem::path& watched)
        : m_output(output), m_messages(output.string() + ".err")
    {
        const std::string command = "exec inotifywait -m -r -e create,moved_from,moved_to,delete --format '%w' -o " +
                                    shell_quote(m_output.string()) + " " + shell_quote(watched.string()) + " 2>" +
                                    shell_quote(m_messages.string());
        m_child = child({"/bin/sh", "-c", command});
        m_started = m_child.pid() > 0 &&
                    eventually([&] { return read_file(m_messages).find("Watches established") != std::string::npos; });
    }
    ~inotifywait_reference() { stop(); }

    bool started() const { return m_started; }
    std::string error() const { return "inotifywait did not start: " + read_file(m_messages); }

    // Whether the tool watches `folder` now.
    bool watching(const boost::filesystem::path& folder) const { return inotify_watches(m_child.pid(), folder); }
    bool wait_watching(const boost::filesystem::path& folder) const
    {
        return eventually([&] { return watching(folder); });
    }

    // The folders reported so far.
    std::set<std::string> folders() const
    {
        std::set<std::string> seen;
        std::ifstream in(m_output.string());
        for (std::string line; std::getline(in, line);)
            seen.insert(line);
        return seen;
    }
    // Waits until every folder of `expected` has been reported.
    bool wait_for_folders(const std::set<std::string>& expected) const
    {
        return eventually([&] {
            const auto seen = folders();
            return std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
        });
    }

    // Ends the tool; what it wrote stays readable.
    void stop() { m_child.end(SIGTERM); }

private:
    boost::filesystem::path m_output;
    boost::filesystem::path m_messages;
    child m_child;
    bool m_started = false;
};

}  // namespace vyro::testing
