#pragma once
// The folder that keeps envelopes until the collector has taken them.
//
// Each envelope is one file "<stamp>-<event id>.envelope", or
// "<stamp>-<event id>.fatal.envelope" for a fatal event or a crash report,
// where the stamp (16 hex digits of the wall-clock time in nanoseconds) makes
// the names sort oldest first. Files are written through atomic_file
// (complete or absent, never half-written) with mode 0600 in a folder
// created 0700. Every access goes through vyro::kit::directory, so a link
// planted in the folder is never followed. Names of earlier versions
// ("<event id>.envelope") still count, as the oldest and not fatal.
//
// Bounds: an envelope larger than max_envelope_size is refused by store()
// (EFBIG) and, found in the folder, treated as damaged and removed unread.
// The stored envelopes together hold at most the outbox's byte bound
// (default_max_bytes unless open() is given another). When a new envelope
// does not fit, store() removes envelopes that are not fatal, oldest first,
// until it does; a new envelope that is not fatal and still does not fit is
// refused (ENOSPC). Fatal envelopes are never removed to make room, and a
// new fatal one is stored even beyond the bound (the client keeps those
// small when the outbox is full: see client.hpp).
//
// Operations report failures through the std::error_code argument and throw
// nothing but std::bad_alloc. One outbox object may be used from several
// threads, but the bound holds only when store() calls do not overlap (the
// client makes them under its mutex); two objects on one folder see each
// other's files, and removing an envelope that another thread removed first
// is no error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/directory.hpp"

namespace vyro::crashkit {

class outbox {
public:
    static constexpr std::size_t max_envelope_size = 16u << 20;
    static constexpr std::uint64_t default_max_bytes = 64u << 20;

    struct usage_t {
        std::uint64_t bytes = 0;        // all stored envelopes
        std::uint64_t fatal_bytes = 0;  // the fatal ones among them
        std::size_t count = 0;
    };

    // Opens `path`, creating it (and missing parents) with mode 0700.
    static outbox open(const std::string& path, std::error_code& ec, std::uint64_t max_bytes = default_max_bytes);

    // Writes `envelope` under a new name for `id`, which must be a plain name
    // (letters, digits, '-' and '_'; EINVAL otherwise), making room as
    // described above. `dropped` (may be null) receives the number of older
    // envelopes removed for it.
    bool store(const std::string& id, const std::string& envelope, bool fatal, std::error_code& ec,
               std::size_t* dropped = nullptr) const;
    // The names of the stored envelopes, oldest first.
    std::vector<std::string> list(std::error_code& ec) const;
    // The bytes of a stored envelope; "" with `ec` set when it cannot be read.
    std::string read(const std::string& name, std::error_code& ec) const;
    bool remove(const std::string& name, std::error_code& ec) const;
    usage_t usage(std::error_code& ec) const;

    static bool is_fatal_name(const std::string& name);
    std::uint64_t max_bytes() const { return m_max_bytes; }
    const vyro::kit::directory& folder() const { return m_folder; }
    bool is_open() const { return m_folder.is_open(); }

private:
    vyro::kit::directory m_folder;
    std::uint64_t m_max_bytes = default_max_bytes;
};

}  // namespace vyro::crashkit
