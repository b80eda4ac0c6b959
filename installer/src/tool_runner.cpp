/*
 * Builds a child process from a tool's path and arguments, sets it to start in "/" and waits for
 * it to end. The command text is handed out before the start, so a caller can log it even when the
 * tool never ran.
 */
#include "tool_runner.hpp"

#include <system_error>

#include "trusted_source.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::installer::detail {

run_result run_tool(const std::string& absolute, const std::vector<std::string>& arguments, std::string* shown)
{
    vyro::kit::child_process child(vyro::kit::system_path(absolute).string());
    std::string text = child.path();
    for (const auto& argument : arguments) {
        child.add_argument(argument);
        text += " " + argument;
    }
    if (shown != nullptr)
        *shown = text;
    // The failure is already logged there; the default result tells the caller that nothing ran.
    if (!start_in_root_folder(child))
        return run_result{};
    const run_result result = run_and_wait(child);
    if (!result.started)
        VYRO_LOG_ERROR("installer", "Cannot run %s: %s\n", child.path().c_str(),
                       std::generic_category().message(result.start_error).c_str());
    return result;
}

}  // namespace vyro::installer::detail
