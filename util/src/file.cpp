#include "vyro/util/file.hpp"

#include "file_steps.hpp"
#include "posix_file.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/configuration_services.hpp"
#include "vyro/util/platform_portable.hpp"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace vyro::util::file {

const std::string s_temp_extension = ".temp";
const std::string s_backup_extension = ".backup";

namespace fs = boost::filesystem;

namespace {

std::atomic<detail::step_hook_t> s_step_hook{nullptr};

void step(const char* name) {
    if (const auto hook = s_step_hook.load()) hook(name);
}

bool is_valid(const validator_t& validator, const std::string& content) {
    return !validator || validator(content);
}

// The backup gets the target's current file by a second name, so the target
// itself is never moved away. The name is swapped in by a rename, so an
// existing backup is also never missing. Where links are not possible the
// content is copied.
bool make_backup(const fs::path& target, const fs::path& backup, std::string& error) {
    fs::path link_name;
    bool linked = false;
    // A name may be taken by a writer that died between its link and rename.
    for (int attempt = 0; attempt < 16 && !linked; ++attempt) {
        link_name = util::detail::temp_sibling(backup);
        linked = ::link(target.c_str(), link_name.c_str()) == 0;
        if (!linked && errno != EEXIST) break;
    }
    if (linked) {
        step("backup_linked");
        if (::rename(link_name.c_str(), backup.c_str()) == 0) return true;
        error = "cannot rename '" + link_name.string() + "' to '" + backup.string() +
                "': " + util::detail::errno_text(errno);
        ::unlink(link_name.c_str());
        return false;
    }
    const int err = errno;
    if (err != EPERM && err != EXDEV && err != EMLINK && err != ENOTSUP && err != EOPNOTSUPP) {
        error = "cannot link '" + target.string() + "' as '" + link_name.string() +
                "': " + util::detail::errno_text(err);
        return false;
    }
    const std::string previous = platform::bin_read(target);
    if (previous.empty() && fs::file_size(target) != 0) {
        error = "cannot read '" + target.string() + "' for its backup";
        return false;
    }
    util::detail::output_file copy;
    if (!copy.open_with_temp(backup, link_name) || !copy.write(previous.data(), previous.size()) ||
        !copy.commit()) {
        error = copy.error();
        return false;
    }
    return true;
}

void report_low_disk_space(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::uint64_t available = platform::get_disk_space_remaining(folder);
    if (static_cast<double>(available) < 1048576.0) configuration_services::low_disk_space_warning(true);
}

}  // namespace

namespace detail {
void set_step_hook(step_hook_t hook) { s_step_hook.store(hook); }
}  // namespace detail

fs::path sibling(const fs::path& path, const std::string& extension) {
    fs::path result = path;
    result.replace_extension(extension);
    return result;
}

std::string read(const fs::path& path, const bool& try_backup, const validator_t& validator,
                 const on_backup_t& on_backup) {
    std::string content = platform::bin_read(path);
    if (is_valid(validator, content)) return content;
    if (!try_backup) return std::string();
    std::string backup = platform::bin_read(sibling(path, s_backup_extension));
    if (!is_valid(validator, backup)) return std::string();
    if (on_backup) on_backup();
    return backup;
}

bool write(const fs::path& path, const std::string& content, const bool& keep_backup,
           const validator_t& validator) {
    if (!is_valid(validator, content)) {
        VYRO_LOG_ERROR("util", "Failed to util::file::write, content validation failed for file: '%s'.\n",
                       path.c_str());
        return false;
    }
    try {
        util::detail::output_file temp;
        const bool opened = temp.open_with_temp(path, sibling(path, s_temp_extension));
        if (opened) step("temp_opened");
        if (!opened || !temp.write(content.data(), content.size()) || !temp.finish()) {
            VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(),
                           temp.error().c_str());
            report_low_disk_space(path);
            return false;
        }
        step("temp_written");
        if (keep_backup && fs::exists(path)) {
            std::string error;
            if (!make_backup(path, sibling(path, s_backup_extension), error)) {
                VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(), error.c_str());
                return false;
            }
            step("backup_made");
        }
        if (!temp.commit()) {
            VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(),
                           temp.error().c_str());
            return false;
        }
        step("renamed");
        return true;
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(), e.what());
        return false;
    }
}

}  // namespace vyro::util::file
