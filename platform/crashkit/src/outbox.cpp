/*
 * Keeps envelopes as files in one folder, within a byte budget, until they are removed. Storing
 * makes room by dropping older envelopes that are not fatal, then writes a new file; listing gives
 * the names, oldest first, that reading and removing take. Age and fatality are held in the file
 * name alone, so the name format ties the methods together. Each call looks at the folder anew
 * instead of keeping an index in memory.
 */
#include "vyro/crashkit/outbox.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

namespace {

constexpr const char* suffix = ".envelope";
// Ends in the plain suffix too, so a test for `suffix` accepts both kinds, and only a test for
// this one tells them apart.
constexpr const char* fatal_suffix = ".fatal.envelope";
constexpr std::size_t stamp_digits = 16;

// The id becomes part of a file name, so it may hold no slash. Dots are refused as well: an id
// ending in ".fatal" would otherwise make a plain envelope look fatal.
bool plain_id(const std::string& id)
{
    if (id.empty() || id.size() > 128)
        return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

bool ends_with(const std::string& name, const std::string& tail)
{
    // The strict comparison refuses a name that consists of the suffix alone.
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_envelope_name(const std::string& name) { return ends_with(name, suffix) && name[0] != '.'; }

// The stamp of a name, or 0 for a name of an earlier version (no stamp).
std::uint64_t stamp_of(const std::string& name)
{
    // "00000000000000ff-x.envelope" has the stamp 255. A character other than 0-9 or a-f among the
    // first sixteen makes the whole stamp 0.
    if (name.size() <= stamp_digits || name[stamp_digits] != '-')
        return 0;
    std::uint64_t stamp = 0;
    for (std::size_t i = 0; i < stamp_digits; ++i) {
        const char c = name[i];
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return 0;
        stamp = (stamp << 4) | static_cast<std::uint64_t>(digit);
    }
    return stamp;
}

std::string new_stamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    char text[stamp_digits + 1];
    // Padded to sixteen digits because stamp_of expects the '-' at exactly that position. A 64-bit
    // number never needs more, so the buffer holds it with its terminator.
    std::snprintf(text, sizeof text, "%016" PRIx64, nanos);
    return text;
}

struct entry {
    std::string name;
    std::uint64_t size = 0;
    bool fatal = false;
};

}  // namespace

bool outbox::is_fatal_name(const std::string& name) { return ends_with(name, fatal_suffix); }

outbox outbox::open(const std::string& path, std::error_code& ec, std::uint64_t max_bytes)
{
    // The object is returned even when the folder could not be created; `ec` tells the caller
    // whether it can be used.
    outbox result;
    result.m_folder = vyro::kit::directory::create(path, 0700, ec);
    result.m_max_bytes = max_bytes;
    return result;
}

std::vector<std::string> outbox::list(std::error_code& ec) const
{
    std::vector<std::string> names;
    for (auto& name : m_folder.list(ec))
        if (is_envelope_name(name))
            names.push_back(std::move(name));
    // Names without a stamp count as 0 and come first, so they are also the first to make room.
    // Equal stamps are ordered by name, which keeps the order stable between calls.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::uint64_t sa = stamp_of(a);
        const std::uint64_t sb = stamp_of(b);
        return sa != sb ? sa < sb : a < b;
    });
    return names;
}

outbox::usage_t outbox::usage(std::error_code& ec) const
{
    usage_t result;
    for (const auto& name : list(ec)) {
        std::error_code info_error;
        const auto info = m_folder.info(name, info_error);
        // An entry that disappeared after the listing is skipped and does not fail the whole
        // count; its error stays out of `ec`.
        if (info_error || info.kind != vyro::kit::entry_info::kind_t::file)
            continue;
        result.bytes += info.size;
        result.fatal_bytes += is_fatal_name(name) ? info.size : 0;
        ++result.count;
    }
    return result;
}

// The budget binds only envelopes that are not fatal. With a limit of 100, a fatal file of 60 and
// a plain one of 30, a new envelope of 50 drops the plain one and still comes to 110: it is stored
// if fatal and refused with no_space_on_device if not.
bool outbox::store(const std::string& id, const std::string& envelope, bool fatal, std::error_code& ec,
                   std::size_t* dropped) const
{
    if (dropped)
        *dropped = 0;
    if (!plain_id(id)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (envelope.size() > max_envelope_size) {
        ec = std::make_error_code(std::errc::file_too_large);
        return false;
    }

    std::vector<entry> entries;
    std::uint64_t total = 0;
    for (auto& name : list(ec)) {
        std::error_code info_error;
        const auto info = m_folder.info(name, info_error);
        if (info_error || info.kind != vyro::kit::entry_info::kind_t::file)
            continue;
        total += info.size;
        // Worked out before the name is moved into the entry below.
        const bool is_fatal = is_fatal_name(name);
        entries.push_back({std::move(name), info.size, is_fatal});
    }
    if (ec)
        return false;
    // Oldest first: the first envelopes that are not fatal make room.
    for (auto it = entries.begin(); total + envelope.size() > m_max_bytes && it != entries.end(); ++it) {
        if (it->fatal)
            continue;
        std::error_code remove_error;
        m_folder.remove(it->name, remove_error);
        // A file that could not be removed still takes up space, so `total` stays as it is and the
        // next candidate is tried.
        if (remove_error)
            continue;
        total -= it->size;
        if (dropped)
            ++*dropped;
    }
    if (!fatal && total + envelope.size() > m_max_bytes) {
        ec = std::make_error_code(std::errc::no_space_on_device);
        return false;
    }

    const std::string name = new_stamp() + "-" + id + (fatal ? fatal_suffix : suffix);
    vyro::kit::atomic_file file;
    // The chain stops at the first step that fails, with that step's error in `ec`; the file is
    // committed only after the complete write.
    return file.open(m_folder, name, 0600, ec) && file.write(envelope.data(), envelope.size(), ec) && file.commit(ec);
}

std::string outbox::read(const std::string& name, std::error_code& ec) const
{
    const auto info = m_folder.info(name, ec);
    if (ec)
        return {};
    // Such an entry can never be read, so its removal is attempted at once to keep it out of later
    // listings. The caller gets invalid_argument whether or not the removal works.
    if (info.kind != vyro::kit::entry_info::kind_t::file || info.size > max_envelope_size) {
        std::error_code ignored;
        m_folder.remove(name, ignored);
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    vyro::kit::unique_fd fd = m_folder.open_for_read(name, ec);
    if (ec)
        return {};
    // One byte more than the known size makes growth visible: for a file of 10 bytes, reading 11
    // shows that it has grown. A shorter read is accepted and cut to length.
    std::string bytes(static_cast<std::size_t>(info.size) + 1, '\0');
    const std::size_t got = vyro::kit::read_full(fd.get(), bytes.data(), bytes.size(), ec);
    if (ec)
        return {};
    if (got > info.size) {  // grew after the size check
        ec = std::make_error_code(std::errc::file_too_large);
        return {};
    }
    bytes.resize(got);
    return bytes;
}

bool outbox::remove(const std::string& name, std::error_code& ec) const { return m_folder.remove(name, ec); }

}  // namespace vyro::crashkit
