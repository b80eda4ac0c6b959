/*
 * Records, from a constructor that runs before main, the OPENSSL_CONF value its process sees at
 * that moment. The record's path is the first argument in /proc/self/cmdline, and g_ran carries
 * the outcome to probe_ran.
 */
#include "root_restart_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vyro::kit::testing {

namespace {

bool g_ran = false;

__attribute__((constructor)) void record_what_the_library_sees()
{
    g_ran = true;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t first = line.find('\0');
    if (first == std::string::npos)
        return;
    // For "prog\0/tmp/r\0x\0" first is 4 and the next NUL is at 11, so substr(5, 6) gives
    // "/tmp/r".
    const std::string record = line.substr(first + 1, line.find('\0', first + 1) - first - 1);
    const char* seen = std::getenv("OPENSSL_CONF");
    const std::string text = "library " + std::to_string(::getpid()) + " " + (seen != nullptr ? seen : "-") + "\n";
    const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, text.data(), text.size()) < 0)
        g_ran = false;
    ::close(fd);
}

}  // namespace

bool probe_ran() { return g_ran; }

}  // namespace vyro::kit::testing
