#pragma once
// An X server for tests that open a window: Xvfb on a display number it
// picks itself (-displayfd), so that tests side by side never share one.
//
//     const std::string xvfb = find_program("Xvfb");
//     if (xvfb.empty())
//         GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
//     virtual_display display;
//     ASSERT_EQ("", display.start(xvfb, scratch));
//     ... DISPLAY=display.display() ...
//
// The server is stopped (SIGTERM, reaped) when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "vyro/kit/child_process.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::testing {

// The program's absolute path found through PATH; empty when absent.
inline std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty() || folder.front() != '/')
            continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

class virtual_display {
public:
    virtual_display() = default;
    virtual_display(const virtual_display&) = delete;
    virtual_display& operator=(const virtual_display&) = delete;
    ~virtual_display() { stop(); }

    // Starts `xvfb` with its FIFO and log in `scratch`; empty once the
    // server accepts connections, else why it did not come up within
    // `deadline`.
    std::string start(const std::string& xvfb, const boost::filesystem::path& scratch,
                      std::chrono::steady_clock::duration deadline = std::chrono::seconds(60))
    {
        const boost::filesystem::path fifo = scratch / "displayfd";
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return "cannot make " + fifo.string();
        vyro::kit::unique_fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!reader)
            return "cannot open " + fifo.string();
        // The shell only opens the FIFO as descriptor 3 and becomes Xvfb.
        vyro::kit::child_process child("/bin/sh");
        child.add_argument("-c");
        child.add_argument("exec \"$0\" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$1\" 2>\"$2\"");
        child.add_argument(xvfb);
        child.add_argument(fifo.string());
        child.add_argument((scratch / "xvfb.log").string());
        m_pid = child.spawn();

        std::string number;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (number.empty() || number.back() != '\n') {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "Xvfb did not report its display within the deadline";
            pollfd watched{reader.get(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                continue;
            char buffer[16];
            const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
            if (got > 0)
                number.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EAGAIN)
                return "Xvfb ended without a display; its log: " + (scratch / "xvfb.log").string();
        }
        number.pop_back();
        m_display = ":" + number;
        return {};
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
        vyro::kit::child_process::wait_for_exit(m_pid);
        m_pid = 0;
    }

    // ":<number>", once started.
    const std::string& display() const { return m_display; }

private:
    vyro::kit::process_id m_pid = 0;
    std::string m_display;
};

}  // namespace vyro::testing
