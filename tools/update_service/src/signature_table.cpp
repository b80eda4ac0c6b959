/*
 * Decides whether a path may be served by matching the request's sig and exp against the grants
 * handed out. A grant is stored under random text, which the client sends back in its query for
 * admits to look up. One mutex guards the protected prefixes, the grants and the expiry counter.
 */
#include "signature_table.hpp"

#include <random>

namespace vyro::tools::detail {

namespace {

bool begins_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string random_hex(std::size_t digits)
{
    static const char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < digits; ++i)
        out += hex[device() % 16];
    return out;
}

}  // namespace

void signature_table::require(const std::string& below)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_protected.push_back(below);
}

std::string signature_table::grant(const std::string& path, signature_scope scope)
{
    const std::string signature = random_hex(32);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every grant a later expiry, as a renewed signature has.
    const std::string expiry = std::to_string(++m_expiry);
    m_grants[signature] = grant_record{path, scope, expiry};
    return "sig=" + signature + "&exp=" + expiry;
}

void signature_table::revoke_all()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The protected prefixes and the counter stay, so those paths are refused until a new grant is
    // made.
    m_grants.clear();
}

bool signature_table::admits(const std::string& path, const std::map<std::string, std::string>& query) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool guarded = false;
    for (const auto& below : m_protected)
        guarded = guarded || begins_with(path, below);
    // A path below no protected prefix is admitted whatever its query holds.
    if (!guarded)
        return true;
    const auto sig = query.find("sig");
    const auto exp = query.find("exp");
    if (sig == query.end() || exp == query.end())
        return false;
    const auto found = m_grants.find(sig->second);
    // exp is compared as text with the value granted, not with a clock; a grant lasts until
    // revoke_all.
    if (found == m_grants.end() || found->second.expiry != exp->second)
        return false;
    const grant_record& g = found->second;
    return g.scope == signature_scope::folder ? begins_with(path, g.path) : path == g.path;
}

}  // namespace vyro::tools::detail
