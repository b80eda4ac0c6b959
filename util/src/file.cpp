/*
 * Reads and writes whole files so that a reader finds either the old content or the new. A write
 * goes to a temporary file first, then optionally copies the current target to a sibling
 * ".backup", and only then commits the temporary file over the target. A read that fails its
 * validator can fall back to that backup. Validators are optional and judge the content on both
 * paths.
 */
#include "vyro/util/file.hpp"

#include "file_steps.hpp"
#include "posix_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/configuration_services.hpp"
#include "vyro/util/platform_portable.hpp"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <memory>

namespace vyro::util::file {

const std::string s_temp_extension = ".temp";
const std::string s_backup_extension = ".backup";

namespace fs = boost::filesystem;

namespace {

std::atomic<detail::step_hook_t> s_step_hook{nullptr};

// The pointer is loaded once, so the one tested is the one called even if the hook is changed
// meanwhile.
void step(const char* name)
{
    if (const auto hook = s_step_hook.load())
        hook(name);
}

// An empty validator accepts any content, including an empty string.
bool is_valid(const validator_t& validator, const std::string& content) { return !validator || validator(content); }

// The backup gets a copy of the target's current file, put in place by its
// own rename, so neither the target nor an existing backup is ever missing.
// Only our own regular file is copied: anything else at the target (a link
// another user planted) has no content of ours to keep.
bool make_backup(const kit::directory& folder, const std::string& target, const std::string& backup, std::string& error)
{
    std::error_code ec;
    const kit::entry_info info = folder.info(target, ec);
    // No backup is no failure here: the first write of a file has no target yet and must still go
    // through.
    if (ec || info.kind != kit::entry_info::kind_t::file)
        return true;
    kit::unique_fd source = folder.open_for_read(target, ec);
    if (!source) {
        error = "cannot read '" + target + "' for its backup: " + ec.message();
        return false;
    }
    util::detail::output_file copy;
    if (!copy.open(folder, backup)) {
        error = copy.error();
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[64 * 1024]);
    // The loop ends on a read of 0 bytes, so an empty target gives an empty backup. A return
    // before commit() leaves the existing backup in place.
    for (;;) {
        const std::size_t n = kit::read_full(source.get(), buffer.get(), 64 * 1024, ec);
        if (ec) {
            error = "cannot read '" + target + "' for its backup: " + ec.message();
            return false;
        }
        if (n == 0)
            break;
        if (!copy.write(buffer.get(), n)) {
            error = copy.error();
            return false;
        }
    }
    if (!copy.commit()) {
        error = copy.error();
        return false;
    }
    return true;
}

void report_low_disk_space(const fs::path& path)
{
    fs::path folder = path.parent_path();
    // A bare file name has no parent path; its folder is the current one.
    if (folder.empty())
        folder = ".";
    const std::uint64_t available = platform::get_disk_space_remaining(folder);
    // The limit is 1 MiB: 1048575 bytes left raise the warning, 1048576 do not.
    if (static_cast<double>(available) < 1048576.0)
        configuration_services::low_disk_space_warning(true);
}

}  // namespace

namespace detail {
void set_step_hook(step_hook_t hook) { s_step_hook.store(hook); }
}  // namespace detail

// The extension is replaced, not appended: "state.json" gives "state.backup". read() and write()
// both name the backup through this function and so agree on it.
fs::path sibling(const fs::path& path, const std::string& extension)
{
    fs::path result = path;
    result.replace_extension(extension);
    return result;
}

// Without a validator the first read is returned as it is and the backup is never tried. An empty
// result can mean that the content was rejected, so callers that must tell this from an empty file
// need a validator that refuses empty content.
std::string read(const fs::path& path, const bool& try_backup, const validator_t& validator,
                 const on_backup_t& on_backup)
{
    std::string content = platform::bin_read(path);
    if (is_valid(validator, content))
        return content;
    if (!try_backup)
        return std::string();
    std::string backup = platform::bin_read(sibling(path, s_backup_extension));
    if (!is_valid(validator, backup))
        return std::string();
    // Called only once the backup has passed the validator, so the callback means that backup
    // content is really being returned.
    if (on_backup)
        on_backup();
    return backup;
}

bool write(const fs::path& path, const std::string& content, const bool& keep_backup, const validator_t& validator)
{
    // Checked before the disk is touched and outside the try block: refused content changes
    // nothing, and an exception from the validator reaches the caller.
    if (!is_valid(validator, content)) {
        VYRO_LOG_ERROR("util", "Failed to util::file::write, content validation failed for file: '%s'.\n",
                       path.c_str());
        return false;
    }
    try {
        // Missing folders are created, as the writers of state files expect.
        fs::path parent = path.parent_path();
        if (parent.empty())
            parent = ".";
        std::error_code ec;
        const kit::directory folder = kit::directory::create(parent.string(), 0755, ec);
        util::detail::output_file temp;
        const std::string name = path.filename().string();
        const bool opened = folder && temp.open(folder, name);
        if (opened)
            step("temp_opened");
        // The content must be complete in the temporary file before the backup and the commit. A
        // failure up to here leaves both the target and its backup as they were.
        if (!opened || !temp.write(content.data(), content.size()) || !temp.finish()) {
            // Without a folder the temporary file was never opened, so the reason is in ec and not
            // in temp.
            VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(),
                           folder ? temp.error().c_str() : ec.message().c_str());
            report_low_disk_space(path);
            return false;
        }
        step("temp_written");
        if (keep_backup) {
            std::string error;
            // A failed backup gives up the write before the commit, so the target keeps its old
            // content.
            if (!make_backup(folder, name, sibling(path, s_backup_extension).filename().string(), error)) {
                VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(), error.c_str());
                return false;
            }
            step("backup_made");
        }
        if (!temp.commit()) {
            VYRO_LOG_ERROR("util", "Failed to util::file::write '%s'. Error: %s\n", path.c_str(), temp.error().c_str());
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
