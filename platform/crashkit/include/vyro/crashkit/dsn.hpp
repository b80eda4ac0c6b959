#pragma once
// The collector address a reporter is configured with:
// scheme://public_key[:secret]@host[:port]/[path/]project_id
//
// parse() accepts only the schemes http and https, a non-empty key and a
// secret of letters, digits, '-' and '_', a host and numeric project id, a
// port of 1 to 65535, and no query or fragment. The
// secret is kept for the authentication header only: redacted() and every
// message this layer writes leave it out.

#include <optional>
#include <string>

namespace vyro::crashkit {

class dsn {
public:
    // nullopt with `error` set (naming the part that is wrong, never the
    // secret) when `text` is not a DSN.
    static std::optional<dsn> parse(const std::string& text, std::string& error);

    const std::string& scheme() const { return m_scheme; }
    const std::string& public_key() const { return m_public_key; }
    const std::string& host() const { return m_host; }
    // The explicit port, or 80 / 443 from the scheme.
    unsigned port() const { return m_port; }
    const std::string& path() const { return m_path; }  // "" or "/a/b"
    const std::string& project_id() const { return m_project_id; }

    // Where envelopes are posted: scheme://host:port/path/api/project/envelope/
    std::string envelope_url() const;
    // The value of the X-Sentry-Auth header, secret included when there is one.
    std::string auth_header(const std::string& client_name) const;
    // The DSN without its secret, for envelope headers and log lines.
    std::string redacted() const;

private:
    std::string m_scheme;
    std::string m_public_key;
    std::string m_secret;
    std::string m_host;
    unsigned m_port = 0;
    std::string m_path;
    std::string m_project_id;
};

}  // namespace vyro::crashkit
