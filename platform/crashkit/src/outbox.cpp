#include "vyro/crashkit/outbox.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "vyro/kit/atomic_file.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

namespace {

constexpr const char* suffix = ".envelope";

bool plain_id(const std::string& id)
{
    if (id.empty() || id.size() > 128)
        return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

bool is_envelope_name(const std::string& name)
{
    const std::string tail = suffix;
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
           name[0] != '.';
}

}  // namespace

outbox outbox::open(const std::string& path, std::error_code& ec)
{
    outbox result;
    result.m_folder = vyro::kit::directory::create(path, 0700, ec);
    return result;
}

bool outbox::store(const std::string& id, const std::string& envelope, std::error_code& ec) const
{
    if (!plain_id(id)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (list(ec).size() >= max_entries) {
        if (!ec)
            ec = std::make_error_code(std::errc::no_space_on_device);
        return false;
    }
    vyro::kit::atomic_file file;
    return file.open(m_folder, id + suffix, 0600, ec) && file.write(envelope.data(), envelope.size(), ec) &&
           file.commit(ec);
}

std::vector<std::string> outbox::list(std::error_code& ec) const
{
    std::vector<std::string> names;
    for (auto& name : m_folder.list(ec))
        if (is_envelope_name(name))
            names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    return names;
}

std::string outbox::read(const std::string& name, std::error_code& ec) const
{
    const auto info = m_folder.info(name, ec);
    if (ec)
        return {};
    if (info.kind != vyro::kit::entry_info::kind_t::file || info.size > max_envelope_size) {
        std::error_code ignored;
        m_folder.remove(name, ignored);
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    vyro::kit::unique_fd fd = m_folder.open_for_read(name, ec);
    if (ec)
        return {};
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
