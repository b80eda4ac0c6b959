// A program that may run as root, as the installer starts: each start of
// its image appends "image <pid> <name>" (the kernel's name for it) to
// <record>, then it takes root's
// environment (restart_with_roots_environment, keeping VYRO_TEST_OWN as a
// setting of its own) and appends its arguments ("argument <text>", one a
// line), the environment its image started with as the kernel keeps it
// (/proc/self/environ: "entry <NAME=value>", one a line) and what the
// restart said ("problem <text>", empty when none), and its name then
// ("name <name>").
//
//     root_restart <record> [arguments...]
//
// Exit 0, or 1 when the record cannot be written.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "vyro/kit/root_environment.hpp"

namespace {

bool append(const char* record, const std::string& text)
{
    const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

std::string name()
{
    std::ifstream in("/proc/self/comm");
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !append(argv[1], "image " + std::to_string(::getpid()) + " " + name() + "\n"))
        return 1;
    const std::string problem = vyro::kit::restart_with_roots_environment(argv, {"VYRO_TEST_OWN"});
    std::string text;
    for (int i = 2; i < argc; ++i)
        text += "argument " + std::string(argv[i]) + "\n";
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find('\0', at);
        text += "entry " + block.substr(at, end - at) + "\n";
        at = end == std::string::npos ? block.size() : end + 1;
    }
    text += "problem " + problem + "\n";
    text += "name " + name() + "\n";
    return append(argv[1], text) ? 0 : 1;
}
