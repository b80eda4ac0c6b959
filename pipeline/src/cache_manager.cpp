/*
 * Keeps files in one folder under the SHA-256 of their content and ages them by modification time.
 * Entries come in through add, which hashes a stream while writing it, or adopt, which renames a
 * finished file; find and open_entry hand them out and renew their time; prune and keep_only clear
 * them out. These operations hold the writer lock from start to end, so the private helpers rely
 * on it and take none themselves. Streams from find share a counter with the manager, and the two
 * clearing operations wait briefly for it to reach zero before removing anything.
 */
#include "vyro/pipeline/cache_manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "vyro/paths/storage_folders.hpp"
#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/reference_counter.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::pipeline {

namespace fs = boost::filesystem;

namespace {

constexpr const char* subsystem = "pipeline";
constexpr std::size_t block_size = 131072;

// Folding A to F is enough, because the callers pass keys that is_valid_key has accepted.
std::string lower(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Reads `in` to its end through `sink`; false on a read error.
template <typename sink_t>
bool drain(std::istream& in, std::vector<char>& buffer, sink_t sink)
{
    // The last, short read sets both eof and fail yet still reports its bytes through gcount, so
    // they are handed on before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && !sink(buffer.data(), static_cast<std::size_t>(got)))
            return false;
    }
    // Empty content counts as success, as the first read reaches the end. A stream that had
    // already failed short of its end counts as an error: the loop does not run and eof is not
    // set.
    return !in.bad() && in.eof();
}

// Folders below the cache folder walked by prune; deeper ones are left.
constexpr int max_prune_depth = 16;

bool set_modified(int fd, std::time_t when)
{
    // futimens takes the access time first and the modification time second; both get the same
    // whole second.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    return ::futimens(fd, times) == 0;
}

// The name a descriptor can be opened again by: the same file, whatever
// happens to its name meanwhile.
std::string reopen_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// Counts itself in use from construction, even if the file fails to open, and the destructor takes
// the count back, so the two balance. The counter is held by shared pointer, which lets a stream
// outlive the manager that made it.
simple_cache_manager::returned_ifstream::returned_ifstream(const fs::path& path,
                                                           std::shared_ptr<vyro::util::reference_counter> in_use)
    : std::ifstream(path.c_str(), std::ios::in | std::ios::binary), m_in_use(std::move(in_use))
{
    m_in_use->increment();
}

simple_cache_manager::returned_ifstream::~returned_ifstream() { m_in_use->decrement(); }

simple_cache_manager::simple_cache_manager() : m_streams_in_use(std::make_shared<vyro::util::reference_counter>())
{
    if (vyro::util::feature_decisions::is_one_hour_cache_enabled()) {
        m_max_age = one_hour_max_age;
        VYRO_LOG_DEBUG(subsystem, "Cache config overridden by a feature flag: %d seconds\n",
                       static_cast<int>(one_hour_max_age));
    }
    // Sends _open_folder through the storage folder functions; a cache given its own folder opens
    // m_cache_folder by path instead.
    m_in_storage = true;
    std::error_code ec;
    std::string problem;
    // Only the creation matters here, as the returned handle is dropped at once. A failure is
    // logged and construction goes on; adding an entry later tries again.
    if (!paths::open_cache_folder(ec, &problem))
        VYRO_LOG_WARNING(subsystem, "Failed to create the cache folder: %s\n",
                         problem.empty() ? ec.message().c_str() : problem.c_str());
    m_cache_folder = paths::storage_folder_path() / paths::cache_folder_name;
    VYRO_LOG_DEBUG(subsystem, "Cache folder is %s\n", m_cache_folder.string().c_str());
}

simple_cache_manager::simple_cache_manager(const fs::path& folder, std::int64_t max_age)
    : m_max_age(max_age), m_streams_in_use(std::make_shared<vyro::util::reference_counter>())
{
    set_cache_folder(folder);
}

simple_cache_manager::~simple_cache_manager() = default;

void simple_cache_manager::set_cache_folder(const fs::path& folder)
{
    vyro::util::writer_lock_guard guard(m_lock);
    std::error_code ec;
    std::string problem;
    if (!vyro::kit::directory::open_trusted(folder.string(), paths::private_folder_mode, ec, &problem)) {
        VYRO_LOG_WARNING(subsystem, "Failed to create cache folder %s. Error code: %d Error message: %s\n",
                         folder.string().c_str(), ec.value(), problem.empty() ? ec.message().c_str() : problem.c_str());
    }
    VYRO_LOG_DEBUG(subsystem, "Cache folder is %s\n", folder.string().c_str());
    // Taken over even when it could not be opened: add and adopt try to create it again, and the
    // other operations report the failure when they open it.
    m_cache_folder = folder;
    m_in_storage = false;
}

fs::path simple_cache_manager::cache_folder() const
{
    vyro::util::reader_lock_guard guard(m_lock);
    return m_cache_folder;
}

// An empty function brings back the system time, see _now.
void simple_cache_manager::set_clock(std::function<std::time_t()> clock)
{
    vyro::util::writer_lock_guard guard(m_lock);
    m_clock = std::move(clock);
}

// Opens the folder afresh for each operation. `create` is true for the operations that put an
// entry in; the others must not bring a missing folder into being. A failure is logged here with
// `doing` in the text, so a caller only has to test the result. Call it with m_lock held, since it
// reads m_cache_folder and m_in_storage.
vyro::kit::directory simple_cache_manager::_open_folder(const char* doing, bool create) const
{
    std::error_code ec;
    std::string problem;
    vyro::kit::directory folder;
    if (m_in_storage) {
        folder = create ? paths::open_cache_folder(ec, &problem) : paths::find_cache_folder(ec, &problem);
    } else if (create) {
        folder = vyro::kit::directory::open_trusted(m_cache_folder.string(), paths::private_folder_mode, ec, &problem);
    } else {
        // The last component is looked up inside its parent: for "a/b" that is "b" in "a", and for
        // a bare "b" it is "b" in the current folder.
        const fs::path parent = m_cache_folder.has_parent_path() ? m_cache_folder.parent_path() : fs::path(".");
        const auto above = vyro::kit::directory::open(parent.string(), ec);
        // If the parent cannot be opened, `folder` stays empty and `ec` still holds the reason for
        // the log.
        if (above)
            folder = above.find_trusted_folder(m_cache_folder.filename().string(), ec, &problem);
    }
    if (!folder)
        VYRO_LOG_ERROR(subsystem, "Cannot open cache folder %s to %s: %s\n", m_cache_folder.string().c_str(), doing,
                       problem.empty() ? ec.message().c_str() : problem.c_str());
    return folder;
}

std::time_t simple_cache_manager::_now() const { return m_clock ? m_clock() : std::time(nullptr); }

// Renews the modification time from which _prune_folder counts an entry's age. A failure is only
// logged, so the lookup that called it still succeeds.
void simple_cache_manager::_touch(int fd, const std::string& key) const
{
    if (set_modified(fd, _now()))
        return;
    // Saved first, because the logging may change errno.
    const int error = errno;
    VYRO_LOG_ERROR(subsystem,
                   "Could not update last write time for entry %s, this will likely result in the "
                   "cached file being prematurely deleted: %d: %s\n",
                   key.c_str(), error, std::strerror(error));
}

// Exactly 64 digits of either case, which shuts out separators and dots, so a key cannot name a
// path outside the cache folder. A file keeps the case of its key; lower() evens it out only where
// digests are compared.
bool simple_cache_manager::is_valid_key(const std::string& key)
{
    if (key.size() != 64)
        return false;
    for (const char c : key) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// Keys name files in the cache folder: only digests may do that.
bool simple_cache_manager::_accept_key(const std::string& key)
{
    if (is_valid_key(key))
        return true;
    VYRO_LOG_ERROR(subsystem, "Refusing cache key '%s': not a 64-digit hexadecimal digest\n", key.c_str());
    return false;
}

// The content is hashed in the same pass that writes it, and each later step runs only while
// `problem` is empty: digest, time, then commit. A failure in any of them is logged and returns
// false.
bool simple_cache_manager::add(const std::string& key, std::istream& content)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return false;
    const fs::path path = m_cache_folder / key;
    std::error_code ec;
    const vyro::kit::directory folder = _open_folder("add an entry", true);
    if (!folder)
        return false;
    const vyro::kit::entry_info existing = folder.info(key, ec);
    // An entry that is already there gives false just as an error does, and `content` is then not
    // read at all; only the log tells the two apart.
    if (ec || existing.kind != vyro::kit::entry_info::kind_t::missing) {
        if (!ec) {
            VYRO_LOG_INFO(subsystem, "Cache entry %s already exists, not overwriting.\n", key.c_str());
        } else {
            VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(), ec.message().c_str());
        }
        return false;
    }
    VYRO_LOG_DEBUG(subsystem, "Adding entry %s to local cache.\n", path.string().c_str());

    try {
        // Written beside its name and renamed into place (folder synced) only
        // once its digest matched: never a half-written entry under a key.
        vyro::kit::atomic_file entry;
        if (!entry.open(folder, key, 0644, ec)) {
            VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: cannot create a file in %s: %s\n", key.c_str(),
                           m_cache_folder.string().c_str(), ec.message().c_str());
            return false;
        }
        vyro::util::crypto::sha256_hasher digest;
        std::vector<char> buffer(block_size);
        // Kept apart from `ec` because drain returns false for a failed read and a failed write
        // alike; this code is what tells them apart.
        std::error_code write_error;
        const bool read_ok = drain(content, buffer, [&](const char* data, std::size_t size) {
            digest.update(data, size);
            return entry.write(data, size, write_error);
        });
        std::string problem;
        if (!read_ok && !write_error)
            problem = "the content stream failed before its end";
        if (write_error)
            problem = "write failed: " + write_error.message();
        // Content that was not read and written whole gets no digest, so the first problem found
        // is the one reported.
        const std::string actual = problem.empty() ? digest.finish_hex() : std::string();
        if (problem.empty() && actual != lower(key)) {
            problem = "content digest is " + actual;
        }
        // Ages are measured with the cache's clock, so the entry starts at its now.
        if (problem.empty() && !set_modified(entry.native_handle(), _now()))
            problem = std::string("cannot set its time: ") + std::strerror(errno);
        // Commit comes last because it puts the file under its key: by then the digest has matched
        // and the time is set.
        if (problem.empty() && !entry.commit(ec))
            problem = "cannot put it in place: " + ec.message();
        if (!problem.empty()) {
            VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(), problem.c_str());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(), e.what());
        return false;
    }
}

// Reads the entry through once before handing it out, so each hit costs a full hash of the file.
// It takes the writer lock although it looks like a read, because it renews the entry's time and
// may remove it.
std::unique_ptr<std::istream> simple_cache_manager::find(const std::string& key)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return nullptr;
    const fs::path path = m_cache_folder / key;
    std::error_code ec;
    const vyro::kit::directory folder = _open_folder("find an entry", false);
    if (!folder)
        return nullptr;
    std::string problem;
    vyro::kit::unique_fd fd = folder.open_trusted_file(key, ec, &problem);
    // A miss is ordinary and logged as information, while other failures to open are errors; both
    // give null.
    if (ec.value() == ENOENT) {
        VYRO_LOG_INFO(subsystem, "Entry %s doesn't exist in local cache.\n", key.c_str());
        return nullptr;
    }
    if (!fd) {
        VYRO_LOG_ERROR(subsystem, "Cannot retrieve entry %s from local cache: %d: %s\n", key.c_str(), ec.value(),
                       problem.empty() ? ec.message().c_str() : problem.c_str());
        return nullptr;
    }

    // The stream reads the very file checked here, whatever happens to the
    // name meanwhile.
    auto stream = std::make_unique<returned_ifstream>(reopen_name(fd.get()), m_streams_in_use);
    if (!*stream) {
        VYRO_LOG_ERROR(subsystem, "Cannot retrieve entry %s from local cache: %d: %s\n", key.c_str(), errno,
                       std::strerror(errno));
        return nullptr;
    }
    // The entry is checked through the very stream handed out, so what was
    // checked is what the caller reads.
    vyro::util::crypto::sha256_hasher digest;
    std::vector<char> buffer(block_size);
    const bool read_ok = drain(*stream, buffer, [&](const char* data, std::size_t size) {
        digest.update(data, size);
        return true;
    });
    // A read error leaves this empty, which can equal no 64-digit key, so an unreadable entry is
    // dropped just like one with the wrong content.
    const std::string actual = read_ok ? digest.finish_hex() : std::string();
    if (actual != lower(key)) {
        VYRO_LOG_ERROR(subsystem, "Cache entry %s is corrupt (content digest '%s'), removing it\n", key.c_str(),
                       actual.c_str());
        // Closes the stream and gives back its count before the file goes.
        stream.reset();
        folder.remove(key, ec);
        return nullptr;
    }
    // Hashing ran into the end and left eof and fail set. seekg does not move a stream whose fail
    // bit is set, so the flags are cleared first; without this the caller would read nothing.
    stream->clear();
    stream->seekg(0);

    VYRO_LOG_DEBUG(subsystem, "Returning stream to %s from local cache.\n", path.string().c_str());
    _touch(fd.get(), key);
    return stream;
}

// Differs from find in two ways: the content is not hashed, so checking it is up to the caller,
// and the descriptor is not counted in m_streams_in_use, so prune and keep_only do not wait for
// it. A file removed meanwhile stays readable through the open descriptor.
vyro::kit::unique_fd simple_cache_manager::open_entry(const std::string& key)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return {};
    const vyro::kit::directory folder = _open_folder("find an entry", false);
    if (!folder)
        return {};
    std::error_code ec;
    std::string problem;
    vyro::kit::unique_fd fd = folder.open_trusted_file(key, ec, &problem);
    if (!fd) {
        if (ec.value() == ENOENT)
            VYRO_LOG_INFO(subsystem, "Entry %s doesn't exist in local cache.\n", key.c_str());
        else
            VYRO_LOG_ERROR(subsystem, "Cannot retrieve entry %s from local cache: %d: %s\n", key.c_str(), ec.value(),
                           problem.empty() ? ec.message().c_str() : problem.c_str());
        return {};
    }
    VYRO_LOG_DEBUG(subsystem, "Returning entry %s of the local cache.\n", (m_cache_folder / key).string().c_str());
    _touch(fd.get(), key);
    return fd;
}

// Moves the file `name` out of `from` without reading it, so the caller must have matched its
// content to `key` before. Once the rename is done the result is true: trouble with the time or
// the sync is only a warning.
bool simple_cache_manager::adopt(const std::string& key, const vyro::kit::directory& from, const std::string& name)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return false;
    const vyro::kit::directory folder = _open_folder("add an entry", true);
    if (!folder)
        return false;
    std::error_code ec;
    const vyro::kit::entry_info existing = folder.info(key, ec);
    if (!ec && existing.kind != vyro::kit::entry_info::kind_t::missing) {
        VYRO_LOG_INFO(subsystem, "Cache entry %s already exists, not overwriting.\n", key.c_str());
        // The key is taken, so the file offered is removed. A false result without an error code
        // is not treated as a failure.
        if (!from.remove(name, ec) && ec)
            VYRO_LOG_ERROR(subsystem, "Failed to remove '%s/%s': %s\n", from.path().c_str(), name.c_str(),
                           ec.message().c_str());
        // True means a file stands under the key, though its content is not looked at; a folder or
        // a link there gives false.
        return existing.kind == vyro::kit::entry_info::kind_t::file;
    }
    VYRO_LOG_DEBUG(subsystem, "Adding entry %s to local cache.\n", (m_cache_folder / key).string().c_str());
    // An error left by the info call above ends here too, before the rename is tried.
    if (ec || !from.rename(name, folder, key, ec)) {
        VYRO_LOG_ERROR(subsystem, "Failed to add cache entry %s: %s\n", key.c_str(), ec.message().c_str());
        return false;
    }
    // Ages are measured with the cache's clock, so the entry starts at its now.
    // The name was moved, not what was checked: only a file the trust rule
    // takes is touched (never another's file linked in under the name).
    vyro::kit::unique_fd fd = folder.open_trusted_file(key, ec);
    if (!fd || !set_modified(fd.get(), _now()))
        VYRO_LOG_WARNING(subsystem, "Cannot set the time of cache entry %s\n", key.c_str());
    // The rename outlives a crash.
    if (!folder.sync(ec))
        VYRO_LOG_WARNING(subsystem, "Cannot sync cache folder %s: %s\n", m_cache_folder.string().c_str(),
                         ec.message().c_str());
    return true;
}

bool simple_cache_manager::remove(const std::string& key)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_accept_key(key))
        return false;
    const fs::path path = m_cache_folder / key;
    std::error_code ec;
    const vyro::kit::directory folder = _open_folder("remove an entry", false);
    if (!folder)
        return false;
    const vyro::kit::entry_info info = folder.info(key, ec);
    // Never recursive: a folder under a key is not ours to empty.
    if (!ec && info.kind == vyro::kit::entry_info::kind_t::folder)
        ec = std::make_error_code(std::errc::is_a_directory);
    if (!ec)
        folder.remove(key, ec);
    // Success is judged by the error code alone; what folder.remove returns is not looked at.
    if (ec) {
        VYRO_LOG_WARNING(subsystem, "Failed to remove local cache file %s. Error code: %d Error message: %s\n",
                         path.string().c_str(), ec.value(), ec.message().c_str());
        return false;
    }
    VYRO_LOG_DEBUG(subsystem, "Manually removed file %s from local cache.\n", path.string().c_str());
    return true;
}

// The callers hold m_lock, so find cannot hand out new streams during the wait, while destroying a
// stream takes no lock and can go on.
bool simple_cache_manager::_wait_for_streams()
{
    // Each release wakes the wait; it goes on until none is in use or the
    // time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        // Recomputed each round so that several releases share one deadline: after a wake at 100
        // ms, 400 ms are left. Less than a millisecond rounds down to 0, and the loop then polls
        // until the deadline passes.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_streams_in_use->wait_for_zero(std::max(left, std::chrono::milliseconds(0))))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// Removes old files here and in the folders below, whatever their names, and leaves the folders
// themselves in place. `path` serves only the log; the work goes through `folder`. A name that
// cannot be examined is skipped and the walk goes on.
void simple_cache_manager::_prune_folder(const vyro::kit::directory& folder, const fs::path& path, std::time_t now,
                                         int depth)
{
    std::error_code ec;
    for (const auto& name : folder.list(ec)) {
        const vyro::kit::entry_info info = folder.info(name, ec);
        if (ec)
            continue;
        // The cache folder has depth 0, so files up to 16 levels below it are reached. A folder
        // beyond that falls through to the kind test and is left alone.
        if (info.kind == vyro::kit::entry_info::kind_t::folder && depth < max_prune_depth) {
            const vyro::kit::directory below = folder.open_folder(name, ec);
            if (below)
                _prune_folder(below, path / name, now, depth + 1);
            continue;
        }
        // Links are neither followed nor removed: the walk stays inside the cache folder.
        if (info.kind != vyro::kit::entry_info::kind_t::file)
            continue;
        // Signed, so a modification time in the future gives a negative age and the file stays.
        const std::int64_t age = static_cast<std::int64_t>(now) - info.modified;
        // The limit itself is still allowed: with m_max_age at 3600, an age of 3600 stays and 3601
        // goes.
        if (age <= m_max_age)
            continue;
        if (folder.remove(name, ec) || !ec) {
            VYRO_LOG_DEBUG(subsystem, "Pruned file %s from local cache.\n", (path / name).string().c_str());
        } else {
            VYRO_LOG_WARNING(subsystem, "Failed to remove old local cache file %s. Error code: %d Error message: %s\n",
                             (path / name).string().c_str(), ec.value(), ec.message().c_str());
        }
    }
}

// Returns false when the streams are not released in time or the folder cannot be opened. Single
// files that could not be removed are logged and do not change the result, unlike in keep_only.
bool simple_cache_manager::prune()
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_wait_for_streams()) {
        VYRO_LOG_WARNING(subsystem, "Files from the cache are still in use, cannot prune.\n");
        return false;
    }
    const vyro::kit::directory folder = _open_folder("prune it", false);
    if (!folder) {
        VYRO_LOG_WARNING(subsystem, "Failed to prune local cache files: %s\n", m_cache_folder.string().c_str());
        return false;
    }
    // The time is read once, so the whole walk measures ages against the same moment.
    _prune_folder(folder, m_cache_folder, _now(), 0);
    VYRO_LOG_DEBUG(subsystem, "Successfully pruned local cache.\n");
    return true;
}

// Looks at the top level only and goes by name, not by age. Names are compared letter for letter,
// so `keys` must hold them in the case the entries were stored with.
bool simple_cache_manager::keep_only(const std::set<std::string>& keys)
{
    vyro::util::writer_lock_guard guard(m_lock);
    if (!_wait_for_streams()) {
        VYRO_LOG_WARNING(subsystem, "Files from the cache are still in use, cannot remove older builds' entries.\n");
        return false;
    }
    const vyro::kit::directory folder = _open_folder("remove older builds' entries", false);
    if (!folder)
        return false;
    std::error_code ec;
    const std::vector<std::string> names = folder.list(ec);
    // A failed listing makes the result false, though any names it did return are still worked
    // through.
    bool all = !ec;
    for (const auto& name : names) {
        // Files not named like a digest are left alone. With `keys` empty, each file that is named
        // like one is up for removal.
        if (!is_valid_key(name) || keys.count(name) != 0)
            continue;
        const vyro::kit::entry_info info = folder.info(name, ec);
        // Skipped entries do not turn the result false; a failed removal does.
        if (ec || info.kind != vyro::kit::entry_info::kind_t::file)
            continue;
        if (folder.remove(name, ec) || !ec) {
            VYRO_LOG_INFO(subsystem, "Removed cache entry %s: no kept build has it.\n", name.c_str());
        } else {
            all = false;
            VYRO_LOG_WARNING(subsystem, "Failed to remove local cache file %s. Error code: %d Error message: %s\n",
                             (m_cache_folder / name).string().c_str(), ec.value(), ec.message().c_str());
        }
    }
    return all;
}

}  // namespace vyro::pipeline
