// A program that may run as root, taking root's environment as the
// installer does: from its .preinit_array, before the initialiser of any
// library, keeping VYRO_TEST_OWN as a setting of its own. It links a
// library of its own (root_restart_probe.cpp) whose initialiser records
// what it saw. Each image appends to <record>:
//  - "image <pid> <name>" at its preinit step, before the restart (the
//    kernel's name for it);
//  - "library <pid> <OPENSSL_CONF or ->" from the library's initialiser;
// and main then appends its arguments ("argument <text>", one a line), the
// environment its image started with as the kernel keeps it
// (/proc/self/environ: "entry <NAME=value>", one a line), what
// keep_roots_environment said ("problem <text>") and its name ("name
// <name>").
//
//     root_restart <record> [arguments...]
//
// Exit 0, or 1 when the record cannot be written.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "root_restart_probe.hpp"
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

const char* const own_settings[] = {"VYRO_TEST_OWN", nullptr};

void take_roots_environment(int argc, char** argv, char** envp)
{
    if (argc >= 2)
        append(argv[1], "image " + std::to_string(::getpid()) + " " + name() + "\n");
    vyro::kit::restart_with_roots_environment(argv, envp, own_settings);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*take_roots_environment_first)(int, char**,
                                                                                   char**) = take_roots_environment;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !vyro::kit::testing::probe_ran())
        return 1;
    const std::string problem = vyro::kit::keep_roots_environment();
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
