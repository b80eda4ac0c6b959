#pragma once
// Scratch folders, files, reference tools and child processes for the tests
// of the file, stream, digest and flag helpers.

#include "vyro/kit/logger.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace core_test {

namespace fs = boost::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (fs::temp_directory_path() / "vyro-core-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~scratch_dir() {
        boost::system::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Deterministic pseudo-random bytes.
inline std::string random_bytes(std::size_t size, unsigned seed = 1) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(engine() & 0xff);
    return bytes;
}

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a command line (all parts quoted by the caller) and returns its
// standard output; the exit status goes to `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Runs `body` in a forked child and returns its exit code, or 128 + the
// signal that ended it. The child leaves through _exit, so nothing of the
// test program's state is torn down twice.
inline int run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Collects log entries (at every level) while alive.
class log_capture {
public:
    explicit log_capture(int level = vyro::kit::log_development)
        : m_sink(std::make_shared<vyro::kit::capture_sink>()),
          m_previous(vyro::kit::logger_manager::instance().level()) {
        vyro::kit::logger_manager::instance().set_level(level);
        vyro::kit::logger_manager::instance().add_sink(m_sink);
    }
    ~log_capture() {
        vyro::kit::logger_manager::instance().remove_sink(m_sink);
        vyro::kit::logger_manager::instance().set_level(m_previous);
    }
    bool contains(const std::string& text) const { return m_sink->contains(text); }
    std::size_t count() const { return m_sink->entries().size(); }
    bool has(int level, const std::string& message) const {
        for (const auto& e : m_sink->entries()) {
            if (e.level == level && e.message == message && e.subsystem == "util") return true;
        }
        return false;
    }
    std::vector<vyro::kit::log_entry> entries() const { return m_sink->entries(); }
    void clear() { m_sink->clear(); }

private:
    std::shared_ptr<vyro::kit::capture_sink> m_sink;
    int m_previous;
};

// A regular file whose read() fails (EINVAL) when the kernel has no security
// module answering it; empty otherwise, and the caller skips.
inline fs::path failing_regular_file() {
    const fs::path candidate = "/proc/self/attr/current";
    std::FILE* file = std::fopen(candidate.c_str(), "rb");
    if (!file) return fs::path();
    char c;
    const bool fails = std::fread(&c, 1, 1, file) == 0 && std::ferror(file);
    std::fclose(file);
    return fails ? candidate : fs::path();
}

}  // namespace core_test
