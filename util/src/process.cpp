/*
 * Keeps one copy of the command line for the whole process, and derives from it the program's
 * directory and name and the command that starts a second copy. The list comes from set_arguments
 * or, if nothing was set by the first read, from the kernel; one mutex guards it. Shutting down
 * goes through the main run loop.
 */
#include "vyro/util/process.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "vyro/kit/child_process.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/run_loop.hpp"

namespace vyro::util::process {

namespace {

std::mutex s_mutex;
// Unset differs from empty: an empty list, once stored, is returned as it is and the kernel is not
// asked again.
std::optional<std::vector<std::string>> s_arguments;

// The arguments the kernel kept for this process, NUL-separated.
std::vector<std::string> kernel_arguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> result;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        // Skips the NUL: "a\0\0b\0" gives "a", "" and "b", with no empty argument after the last
        // NUL.
        start = end + 1;
    }
    return result;
}

}  // namespace

void set_arguments(int argc, const char* const* argv)
{
    std::vector<std::string> copy;
    for (int i = 0; i < argc && argv != nullptr; ++i)
        copy.emplace_back(argv[i] != nullptr ? argv[i] : "");
    std::lock_guard<std::mutex> lock(s_mutex);
    s_arguments = std::move(copy);
}

std::vector<std::string> arguments()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_arguments)
        s_arguments = kernel_arguments();
    return *s_arguments;
}

boost::filesystem::path executable_directory()
{
    std::vector<std::string> args = arguments();
    if (args.empty())
        return {};
    // A bare "tool" has no parent, so the result is empty, as with no arguments.
    return boost::filesystem::path(args[0]).parent_path();
}

std::string process_name()
{
    std::vector<std::string> args = arguments();
    if (args.empty())
        return {};
    return boost::filesystem::path(args[0]).stem().string();
}

void restart(std::function<void()> on_spawned)
{
    std::vector<std::string> args = arguments();
    if (args.empty()) {
        VYRO_LOG_ERROR("util", "%s", "Error while spawning child process.\n");
        return;
    }
    vyro::kit::child_process child(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i)
        child.add_argument(args[i]);
    vyro::kit::process_id pid = child.spawn();
    if (pid < 0) {
        VYRO_LOG_ERROR("util", "%s", "Error while spawning child process.\n");
        return;
    }
    // Reached only once the child is spawned; this process runs on until something else stops it.
    if (on_spawned)
        on_spawned();
}

void orderly_shutdown() { vyro::kit::run_loop::main()->stop(); }

void orderly_restart() { orderly_shutdown(); }

}  // namespace vyro::util::process
