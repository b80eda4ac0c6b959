/*
 * Normalises path text, creates folders and copies trees. recursive_copy opens or creates the
 * destination's parent, then copy_entry walks the source, recreating links, descending into
 * folders and passing regular files to copy_file. Below that parent, new entries are made relative
 * to an open folder, not by a full path. Failures gather in one error code that is written only on
 * failure, so an earlier failure survives later successes.
 */
#include "vyro/util/path_utils.hpp"

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vyro::util::path_utils {

namespace fs = boost::filesystem;

namespace {

// Paths hold bytes; only the classic locale's letters change, whatever the
// global locale says.
std::string ascii_lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The caller's code ends up holding the last failure.
void note(boost::system::error_code& error, const std::error_code& step)
{
    // A successful step leaves `error` as it was, and nothing here clears it, so the caller must
    // pass in a clear code to tell success from failure.
    if (step)
        error = boost::system::error_code(step.value(), boost::system::generic_category());
}

void note(boost::system::error_code& error, int errno_value)
{
    note(error, std::error_code(errno_value, std::generic_category()));
}

// Permission bits as the kit gives them to what it creates.
unsigned kit_mode(unsigned mode) { return ::geteuid() == 0 ? mode & ~022u : mode; }

// The source's permission bits, as the kit applies them (root's copies are
// never group- or world-writable).
unsigned permissions_of(const fs::path& source)
{
    // The mask keeps the setuid, setgid and sticky bits beside the nine permission bits.
    return static_cast<unsigned>(fs::status(source).permissions()) & 07777;
}

void copy_file(const fs::path& source, const kit::directory& folder, const std::string& name,
               boost::system::error_code& error)
{
    std::error_code step;
    kit::unique_fd in = kit::open_file_for_read(source.string(), step);
    if (!in)
        return note(error, step);
    // Never over an existing name: a link there stays and is not followed.
    kit::unique_fd out = folder.create_file(name, permissions_of(source), step);
    if (!out)
        return note(error, step);
    std::unique_ptr<char[]> buffer(new char[128 * 1024]);
    for (;;) {
        const std::size_t n = kit::read_full(in.get(), buffer.get(), 128 * 1024, step);
        if (step)
            return note(error, step);
        if (n == 0)
            break;
        if (!kit::write_all(out.get(), buffer.get(), n, step))
            return note(error, step);
    }
    // Closed by hand, as some file systems report a failed write only at close, and a destructor
    // could not pass that on.
    out.close(step);
    note(error, step);
}

// Copies `source` to `name` below `folder`; the destination is reached only
// through folders opened without following links.
void copy_entry(const fs::path& source, const kit::directory& folder, const std::string& name,
                boost::system::error_code& error, bool top)
{
    boost::system::error_code status_error;
    const fs::file_status link_status = fs::symlink_status(source, status_error);
    // Only the top source is followed when it is a link; a link further down is recreated with its
    // target text unchanged, so a relative target is then resolved from its new place.
    if (!top && fs::is_symlink(link_status)) {
        const fs::path target = fs::read_symlink(source, status_error);
        if (status_error) {
            error = status_error;
            return;
        }
        if (::symlinkat(target.c_str(), folder.native_handle(), name.c_str()) != 0)
            note(error, errno);
        return;
    }
    const fs::file_status status = fs::status(source, status_error);
    if (fs::is_directory(status)) {
        std::error_code step;
        // Owner-only while it fills; the source's own bits come last, so a read-only source
        // folder, say 0555, can still be filled.
        const kit::directory below = folder.create_folder(name, 0700, step);
        if (!below)
            return note(error, step);
        boost::system::error_code list_error;
        // A failed entry does not end the loop: its siblings are still tried, and `error` keeps
        // the last failure.
        for (fs::directory_iterator it(source, list_error), end; !list_error && it != end; it.increment(list_error)) {
            copy_entry(it->path(), below, it->path().filename().string(), error, false);
        }
        if (list_error)
            error = list_error;
        // The folder itself (a link there was refused above), after its content.
        if (::fchmod(below.native_handle(), kit_mode(permissions_of(source))) != 0)
            note(error, errno);
    } else if (fs::is_regular_file(status)) {
        copy_file(source, folder, name, error);
    } else if (status_error) {
        // A FIFO, socket or device whose status reads well matches no branch: it is skipped
        // without an error.
        error = status_error;
    }
}

}  // namespace

std::string to_lower_path(const fs::path& path)
{
    if (path.empty())
        return std::string();
    return ascii_lower(path.native());
}

std::string to_lower_path(const std::string& path) { return to_lower_path(fs::path(path)); }

std::string to_preferred_path(const std::string& path)
{
    if (path.empty())
        return std::string();
    fs::path preferred(path);
    preferred.make_preferred();
    return preferred.string();
}

std::string standardize_path(const fs::path& path)
{
    fs::path preferred = path;
    // On a case-sensitive file system the result may name another file: "/Data/A.PNG" becomes
    // "/data/a.png".
    preferred.make_preferred();
    return to_lower_path(preferred);
}

std::string standardize_path(const std::string& path)
{
    if (path.empty())
        return std::string();
    return standardize_path(fs::path(path));
}

bool create_directories(const fs::path& path)
{
    // False also means the folder was already there or the path was empty, so it does not by
    // itself signal a failure.
    if (path.empty() || fs::is_directory(path))
        return false;
    std::error_code error;
    if (kit::directory::create(path.string(), 0755, error))
        return true;
    VYRO_LOG_ERROR("util", "Failed to create directories with path: %s. Error: %s", path.c_str(),
                   error.message().c_str());
    return false;
}

void recursive_copy(const fs::path& source, const fs::path& destination, boost::system::error_code& error)
{
    fs::path parent = destination.parent_path();
    // A bare name such as "copy" has no parent; it goes into the current folder.
    if (parent.empty())
        parent = ".";
    std::error_code step;
    const kit::directory folder = kit::directory::create(parent.string(), 0755, step);
    if (!folder)
        return note(error, step);
    copy_entry(source, folder, destination.filename().string(), error, true);
}

}  // namespace vyro::util::path_utils
