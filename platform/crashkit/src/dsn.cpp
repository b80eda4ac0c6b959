#include "vyro/crashkit/dsn.hpp"

#include <cctype>

namespace vyro::crashkit {

namespace {

// True for an empty text, so callers that need at least one character test for that themselves.
// The loop variable is unsigned because the <cctype> functions must not get negative values.
bool all_of_class(const std::string& text, int (*test)(int))
{
    for (const unsigned char c : text)
        if (!test(c))
            return false;
    return true;
}

int is_host_char(int c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }
int is_key_char(int c) { return std::isalnum(c) || c == '-' || c == '_'; }

// "" or "/seg/seg" where no segment is empty, "." or "..".
bool plain_path(const std::string& path)
{
    // `at` stands on the slash before the current segment. For "/a/b" it goes 0, 2, 4 and yields
    // "a" and "b"; for "/a/" the second segment is empty, so the path is refused.
    std::size_t at = 0;
    while (at < path.size()) {
        const auto next = path.find('/', at + 1);
        const std::string segment = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (segment.empty() || segment == "." || segment == ".." || !all_of_class(segment, is_host_char))
            return false;
        at = next == std::string::npos ? path.size() : next;
    }
    return true;
}

}  // namespace

std::optional<dsn> dsn::parse(const std::string& text, std::string& error)
{
    dsn result;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        error = "DSN has no scheme";
        return std::nullopt;
    }
    result.m_scheme = text.substr(0, scheme_end);
    if (result.m_scheme != "http" && result.m_scheme != "https") {
        error = "DSN scheme '" + result.m_scheme + "' is neither http nor https";
        return std::nullopt;
    }
    std::string rest = text.substr(scheme_end + 3);
    if (rest.find_first_of("?#") != std::string::npos) {
        error = "DSN has a query or fragment";
        return std::nullopt;
    }
    const auto at = rest.find('@');
    const auto first_slash = rest.find('/');
    if (at == std::string::npos || (first_slash != std::string::npos && first_slash < at)) {
        error = "DSN has no public key";
        return std::nullopt;
    }
    const std::string credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    // Without a colon the length is npos and the whole text is the key. A second colon stays in
    // the secret, where the character check refuses it.
    result.m_public_key = credentials.substr(0, colon);
    if (colon != std::string::npos)
        result.m_secret = credentials.substr(colon + 1);
    if (result.m_public_key.empty() || !all_of_class(result.m_public_key, is_key_char)) {
        error = "DSN public key is empty or holds other characters than letters, digits, '-' and '_'";
        return std::nullopt;
    }
    // The secret goes into a request header: a line break or a comma there
    // would add headers or fields of its own.
    if (!all_of_class(result.m_secret, is_key_char)) {
        error = "DSN secret holds other characters than letters, digits, '-' and '_'";
        return std::nullopt;
    }
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
        error = "DSN has no project id";
        return std::nullopt;
    }
    std::string authority = rest.substr(0, slash);
    const std::string path = rest.substr(slash);  // begins with '/'
    // A bracketed IPv6 address does not get through: whatever is split off here, the '[' fails the
    // host check below.
    const auto port_colon = authority.rfind(':');
    result.m_port = result.m_scheme == "https" ? 443 : 80;
    if (port_colon != std::string::npos) {
        const std::string port = authority.substr(port_colon + 1);
        authority.resize(port_colon);
        // The order matters: std::stoul throws on text that is no number, so length and digits are
        // tested first. Five digits still allow 99999, hence the upper bound.
        if (port.empty() || port.size() > 5 || !all_of_class(port, ::isdigit) || std::stoul(port) == 0 ||
            std::stoul(port) > 65535) {
            error = "DSN port '" + port + "' is not a number from 1 to 65535";
            return std::nullopt;
        }
        result.m_port = static_cast<unsigned>(std::stoul(port));
    }
    if (authority.empty() || !all_of_class(authority, is_host_char)) {
        error = "DSN host '" + authority + "' is not a host name";
        return std::nullopt;
    }
    result.m_host = authority;
    // The last slash separates project and prefix: "/team/42" gives id "42" and path "/team",
    // while "/42" gives an empty path. A trailing slash leaves the id empty and is refused.
    const auto last = path.rfind('/');
    result.m_project_id = path.substr(last + 1);
    result.m_path = path.substr(0, last);
    if (result.m_project_id.empty() || !all_of_class(result.m_project_id, ::isdigit)) {
        error = "DSN project id '" + result.m_project_id + "' is not a number";
        return std::nullopt;
    }
    if (!plain_path(result.m_path)) {
        error = "DSN path '" + result.m_path + "' is not plain";
        return std::nullopt;
    }
    error.clear();
    return result;
}

std::string dsn::envelope_url() const
{
    return m_scheme + "://" + m_host + ":" + std::to_string(m_port) + m_path + "/api/" + m_project_id + "/envelope/";
}

std::string dsn::auth_header(const std::string& client_name) const
{
    std::string header = "Sentry sentry_version=7, sentry_client=" + client_name + ", sentry_key=" + m_public_key;
    if (!m_secret.empty())
        header += ", sentry_secret=" + m_secret;
    return header;
}

std::string dsn::redacted() const
{
    return m_scheme + "://" + m_public_key + "@" + m_host + ":" + std::to_string(m_port) + m_path + "/" + m_project_id;
}

}  // namespace vyro::crashkit
