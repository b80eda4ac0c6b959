#pragma once
// The content cache: finished depot capsules kept on disk, one file per key,
// so that a later build can take an unchanged depot from it or patch a delta
// against it.
//
// A key is a depot's SHA-256 digest as 64 hexadecimal digits, and an entry's
// content is the bytes whose digest it is. Other keys ("", "..", a path,
// anything but 64 hex digits) are refused by every operation. An entry is
// written to a temporary file in the cache folder and renamed into place once
// its digest matched the key (the folder synced after), so a crash never
// leaves a half-written entry under a key. The cache folder is opened by the
// trust rule (vyro/kit/trust.hpp) at every operation: an untrusted folder or
// other entry at its name is renamed aside by root (logged) and reported by
// a user process, never used. Entries are reached by descriptor below it,
// and a link at a key is never followed, handed out or removed through.
// find() checks the entry against its key before handing it out and drops
// an entry that no longer matches; open_entry() hands out the descriptor of
// a trusted entry unchecked, for a reader that checks the digest of what it
// reads itself (the depot chain), and adopt() takes a capsule already
// checked by rename.
//
// Entries age out: an entry neither added nor found for longer than the
// maximum age (a week; an hour with the feature flag
// "one_hour_cache_enabled") is removed by the next prune().
//
// Threads: every operation takes the cache's lock in writer mode, so they run
// one at a time on the calling thread. Streams from find() are read without
// the lock; while any of them exists prune() refuses to run. A stream may
// outlive the cache.
//
// Failures are logged (subsystem "pipeline") and reported by the return
// value; nothing is thrown to the caller.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <set>
#include <string>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::util {
class reference_counter;
}

namespace vyro::pipeline {

class cache_manager {
public:
    virtual ~cache_manager() = default;

    // Copies `content` from its current position to its end into a new
    // entry. False when the key is refused, an entry exists (left as it is),
    // the stream fails, the bytes do not have the key as digest, or the file
    // cannot be written; nothing is then left under the key.
    virtual bool add(const std::string& key, std::istream& content) = 0;
    // A stream on the entry, positioned at its start, after its digest was
    // checked and its time renewed; null when there is no such entry or it
    // was corrupt (it is then removed).
    virtual std::unique_ptr<std::istream> find(const std::string& key) = 0;
    // The entry opened for reading (time renewed), when it is a trusted
    // regular file; its content is not checked here. An empty descriptor
    // when there is none (logged).
    virtual vyro::kit::unique_fd open_entry(const std::string& key) = 0;
    // Takes the file `name` of `folder` (same file system, content already
    // checked against `key`) as the entry, by rename. When an entry exists
    // already it stays and the file is removed. True when the key has an
    // entry afterwards.
    virtual bool adopt(const std::string& key, const vyro::kit::directory& folder, const std::string& name) = 0;
    // Removes the entry's file (never a folder). A missing entry counts as
    // removed; a refused key or a failed removal gives false.
    virtual bool remove(const std::string& key) = 0;
    // Removes every regular file below the cache folder older than the
    // maximum age; folders stay. Waits up to 500 ms in all for every stream
    // from find() to be gone (descriptors from open_entry() do not count:
    // an entry removed while read stays readable); false when some are
    // still in use then (nothing is removed) or the folder cannot be opened.
    virtual bool prune() = 0;
    // Removes every entry whose key is not in `keys` (the capsules of the
    // builds still kept), whatever its age: regular files named by a valid
    // key directly in the cache folder, never a link, a folder or anything
    // below one. Streams from find() are waited for as by prune(). False when
    // the folder cannot be opened, streams are still in use, or a removal
    // failed (logged).
    virtual bool keep_only(const std::set<std::string>& keys) = 0;
};

class simple_cache_manager : public cache_manager {
public:
    static constexpr std::int64_t default_max_age = 168 * 3600;
    static constexpr std::int64_t one_hour_max_age = 3600;

    // The product's cache: the storage layout's cache folder, below the
    // storage folder this process works in (vyro/paths/storage_folders.hpp
    // opens it, by its name and mode, each time it is used), with the
    // maximum age from the feature flags.
    simple_cache_manager();
    // A cache in `folder` (created when missing, private to its owner) with
    // the given maximum age in seconds.
    simple_cache_manager(const boost::filesystem::path& folder, std::int64_t max_age);
    ~simple_cache_manager() override;

    simple_cache_manager(const simple_cache_manager&) = delete;
    simple_cache_manager& operator=(const simple_cache_manager&) = delete;

    // Creates the folder (its parents as a path is made, the folder itself
    // by the trust rule, private to its owner) and makes it the cache's
    // folder in place of any other, also when that failed (later operations
    // then report failures).
    void set_cache_folder(const boost::filesystem::path& folder);
    boost::filesystem::path cache_folder() const;
    std::int64_t max_age() const { return m_max_age; }

    // The clock that entries' ages are measured with (seconds since the
    // epoch); the system clock unless a test sets another.
    void set_clock(std::function<std::time_t()> clock);

    // Whether `key` is acceptable: exactly 64 hexadecimal digits.
    static bool is_valid_key(const std::string& key);

    bool add(const std::string& key, std::istream& content) override;
    std::unique_ptr<std::istream> find(const std::string& key) override;
    vyro::kit::unique_fd open_entry(const std::string& key) override;
    bool adopt(const std::string& key, const vyro::kit::directory& folder, const std::string& name) override;
    bool remove(const std::string& key) override;
    bool prune() override;
    bool keep_only(const std::set<std::string>& keys) override;

    // The stream find() hands out; it counts as in use from its creation to
    // its destruction.
    class returned_ifstream : public std::ifstream {
    public:
        returned_ifstream(const boost::filesystem::path& path, std::shared_ptr<vyro::util::reference_counter> in_use);
        ~returned_ifstream() override;

    private:
        std::shared_ptr<vyro::util::reference_counter> m_in_use;
    };

private:
    std::time_t _now() const;
    // Marks an entry as just used (its last write time is what pruning
    // goes by); a failure is logged.
    void _touch(int fd, const std::string& key) const;
    // Waits up to 500 ms in all for every stream from find() to be gone.
    bool _wait_for_streams();
    void _prune_folder(const vyro::kit::directory& folder, const boost::filesystem::path& path, std::time_t now,
                       int depth);
    // Whether `key` may name a cache entry; logs the refusal.
    static bool _accept_key(const std::string& key);
    // The cache folder, opened by the trust rule (made when missing with
    // `create`); empty (logged) when it cannot be.
    vyro::kit::directory _open_folder(const char* doing, bool create) const;

    // The product's cache, opened through the storage layout; otherwise the
    // folder m_cache_folder names.
    bool m_in_storage = false;
    std::int64_t m_max_age = default_max_age;
    boost::filesystem::path m_cache_folder;
    mutable vyro::kit::spin_rw_lock m_lock{16};
    std::shared_ptr<vyro::util::reference_counter> m_streams_in_use;
    std::function<std::time_t()> m_clock;
};

}  // namespace vyro::pipeline
