#include "vyro/elevation/elevation.hpp"

#include <unistd.h>

#include "vyro/kit/child_process.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::elevation {

namespace {

const char* const pkexec_path = "/usr/bin/pkexec";

}  // namespace

std::vector<std::string> command_vector(const std::string& path, const std::vector<std::string>& arguments,
                                        bool as_root)
{
    std::vector<std::string> out;
    if (!as_root)
        out.push_back(vyro::kit::system_path(pkexec_path).string());
    out.push_back(path);
    for (const auto& argument : arguments)
        if (!argument.empty())
            out.push_back(argument);
    return out;
}

result run_as_administrator(const std::string& path, const std::vector<std::string>& arguments)
{
    result outcome;
    if (path.empty() || path.front() != '/') {
        outcome.error = "refusing to run '" + path + "': not an absolute path";
        VYRO_LOG_ERROR("installer", "elevation: %s\n", outcome.error.c_str());
        return outcome;
    }
    const auto argv = command_vector(path, arguments, ::geteuid() == 0);
    vyro::kit::child_process child(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i)
        child.add_argument(argv[i]);
    try {
        const auto pid = child.spawn();
        outcome.started = true;
        outcome.exit_code = vyro::kit::child_process::wait_for_exit(pid);
    } catch (const std::exception& e) {
        outcome.error = e.what();
        VYRO_LOG_ERROR("installer", "elevation: %s\n", outcome.error.c_str());
    }
    return outcome;
}

}  // namespace vyro::elevation
