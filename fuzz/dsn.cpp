// Any text as a crash-report DSN. A DSN that parses has the parts its form
// allows (http or https, a key and secret of letters, digits, '-' and '_', a
// port of 1 to 65535, a numeric project id), its redacted form parses to the
// same parts without the secret, and nothing it yields for a request carries
// a control character; a refused one says why. The secret shows in no
// error, redacted form or envelope URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vyro/crashkit/dsn.hpp"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool has_control(const std::string& text)
{
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool plain(const std::string& text)
{
    for (const unsigned char c : text)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_')
            return false;
    return true;
}

// The text with every letter and digit of its secret (between the key's ':'
// and the '@') changed to another of its kind, and '-' and '_' swapped: the
// same DSN but for the secret, so that whatever differs between the two in an
// error, redacted form or URL is the secret showing through.
std::string with_other_secret(const std::string& text)
{
    std::string other = text;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos)
        return other;
    const auto at = text.find('@', scheme_end + 3);
    const auto colon = text.find(':', scheme_end + 3);
    if (at == std::string::npos || colon == std::string::npos || colon > at)
        return other;
    for (std::size_t i = colon + 1; i < at; ++i) {
        char& c = other[i];
        if (c >= 'a' && c <= 'z')
            c = c == 'z' ? 'a' : static_cast<char>(c + 1);
        else if (c >= 'A' && c <= 'Z')
            c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
        else if (c >= '0' && c <= '9')
            c = c == '9' ? '0' : static_cast<char>(c + 1);
        else if (c == '-' || c == '_')
            c = c == '-' ? '_' : '-';
    }
    return other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto parsed = vyro::crashkit::dsn::parse(text, error);
    std::string other_error;
    const auto other = vyro::crashkit::dsn::parse(with_other_secret(text), other_error);
    check(parsed.has_value() == other.has_value());
    check(error == other_error);
    if (!parsed) {
        check(!error.empty());
        return 0;
    }
    check(error.empty());
    check(parsed->scheme() == "http" || parsed->scheme() == "https");
    check(!parsed->public_key().empty() && plain(parsed->public_key()));
    check(!parsed->host().empty());
    check(parsed->port() >= 1 && parsed->port() <= 65535);
    check(!parsed->project_id().empty());
    for (const char c : parsed->project_id())
        check(c >= '0' && c <= '9');
    check(parsed->path().empty() || parsed->path()[0] == '/');
    check(parsed->path().find("/../") == std::string::npos && parsed->path().find("/./") == std::string::npos);

    const std::string redacted = parsed->redacted();
    const std::string url = parsed->envelope_url();
    const std::string header = parsed->auth_header("vyro-crashkit/1.0");
    check(redacted == other->redacted() && url == other->envelope_url());
    check(!has_control(redacted) && !has_control(url) && !has_control(header));
    // Version, client, key and perhaps the secret: no field of the DSN's own.
    std::size_t commas = 0;
    for (const char c : header)
        commas += c == ',';
    check(commas == 2 || commas == 3);

    std::string again_error;
    const auto again = vyro::crashkit::dsn::parse(redacted, again_error);
    check(again.has_value());
    check(again->scheme() == parsed->scheme() && again->public_key() == parsed->public_key() &&
          again->host() == parsed->host() && again->port() == parsed->port() && again->path() == parsed->path() &&
          again->project_id() == parsed->project_id());
    check(again->redacted() == redacted && again->envelope_url() == url);
    return 0;
}
