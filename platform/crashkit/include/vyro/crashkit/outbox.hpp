#pragma once
// The folder that keeps envelopes until the collector has taken them.
//
// Each envelope is one file "<event id>.envelope", written through
// atomic_file (complete or absent, never half-written) with mode 0600 in a
// folder created 0700. Every access goes through vyro::kit::directory, so a
// link planted in the folder is never followed. An envelope file larger than
// max_envelope_size is treated as damaged and removed, unread. The folder
// keeps at most max_entries envelopes: store() refuses more, so a collector
// that stays away cannot fill the disk.
//
// Operations report failures through the std::error_code argument and throw
// nothing but std::bad_alloc. One outbox object may be used from several
// threads; two objects on one folder see each other's files.

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "vyro/kit/directory.hpp"

namespace vyro::crashkit {

class outbox {
public:
    static constexpr std::size_t max_envelope_size = 16u << 20;
    static constexpr std::size_t max_entries = 64;

    // Opens `path`, creating it (and missing parents) with mode 0700.
    static outbox open(const std::string& path, std::error_code& ec);

    // Writes `envelope` as "<id>.envelope"; `id` must be a plain name (letters,
    // digits, '-' and '_'); EINVAL otherwise, ENOSPC when the outbox is full.
    bool store(const std::string& id, const std::string& envelope, std::error_code& ec) const;
    // The names of the stored envelopes, oldest name order (sorted).
    std::vector<std::string> list(std::error_code& ec) const;
    // The bytes of a stored envelope; "" with `ec` set when it cannot be read.
    std::string read(const std::string& name, std::error_code& ec) const;
    bool remove(const std::string& name, std::error_code& ec) const;

    const vyro::kit::directory& folder() const { return m_folder; }
    bool is_open() const { return m_folder.is_open(); }

private:
    vyro::kit::directory m_folder;
};

}  // namespace vyro::crashkit
