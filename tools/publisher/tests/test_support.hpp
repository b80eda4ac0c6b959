#pragma once
// Helpers of the publisher's tests: a scratch folder, small files, and
// programs run as argument vectors with their output captured.

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace publisher_test {

namespace fs = boost::filesystem;

class scratch {
public:
    scratch() : m_path(fs::temp_directory_path() / fs::unique_path("publisher-test-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(m_path);
    }
    ~scratch()
    {
        boost::system::error_code ec;
        fs::remove_all(m_path, ec);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

inline void write_text(const fs::path& path, const std::string& content, unsigned mode = 0644)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(path.c_str(), mode);
}

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Runs the program with stdout and stderr into `output` (when given);
// returns its exit status, or -1 when it could not start or was killed.
inline int run(const std::vector<std::string>& argv, const fs::path& output = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace publisher_test
