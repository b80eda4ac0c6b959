#include "vyro/kit/printable_url.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

#include "vyro/kit/names.hpp"
#include "vyro/kit/url_form.hpp"

namespace vyro::kit {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme(std::string_view text)
{
    if (text.empty() || !is_letter(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Whether `host` (the authority after its user information) is a host with
// an optional port: "name", "name:", "name:443", "[v6]", "[v6]:443".
bool is_host_and_port(std::string_view host)
{
    std::size_t port_colon = 0;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == npos)
            return false;
        if (close + 1 == host.size())
            return true;
        if (host[close + 1] != ':')
            return false;
        port_colon = close + 1;
    } else {
        port_colon = host.find(':');
        if (port_colon == npos)
            return true;
    }
    return all_digits(host.substr(port_colon + 1));
}

// Whether an authority without user information, "name:digits", is the
// beginning of user information whose password, all digits up to a '/', '?'
// or '#' written in it unescaped, was cut short there: "u:1234" of
// "http://u:1234/w@h/x", which reads as a host and port. An '@' anywhere
// after it gives it away; a real host and port before a path with an '@'
// in it is masked too, which costs only the sight of the address.
bool cut_short_password(std::string_view host, std::string_view after)
{
    return !host.empty() && host.front() != '[' && host.find(':') != npos && after.find('@') != npos;
}

void append_printable(std::string& out, std::string_view text)
{
    for (std::size_t at = 0; at < text.size();)
        at += append_shown(out, text, at);
}

// "a=1&b&c=;d=2" as "a=***&***&c=;d=***".
void append_masked_query(std::string& out, std::string_view query)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(query.find_first_of("&;", start), query.size());
        const std::string_view parameter = query.substr(start, end - start);
        const std::size_t equals = parameter.find('=');
        if (equals == npos) {
            if (!parameter.empty())
                out += url_mask;
        } else {
            append_printable(out, parameter.substr(0, equals + 1));
            if (equals + 1 < parameter.size())
                out += url_mask;
        }
        if (end == query.size())
            return;
        out += query[end];
        start = end + 1;
    }
}

// "/a;jsessionid=s/b;v=1;w" as "/a;jsessionid=***/b;v=***;***": each
// segment's parameters, after its first ';', masked as a query's are.
void append_masked_path(std::string& out, std::string_view path)
{
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start + 1), path.size());
        const std::string_view segment = path.substr(start, end - start);
        const std::size_t semicolon = segment.find(';');
        append_printable(out, segment.substr(0, semicolon));
        if (semicolon != npos) {
            out += ';';
            append_masked_query(out, segment.substr(semicolon + 1));
        }
        start = end;
    }
}

// The pieces of `text` between the characters that part a URL.
std::vector<std::string_view> url_pieces(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(":/?#@[]&=;", start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool is_alphanumeric(char c) { return is_letter(c) || is_digit(c); }

// Where the authority of `address` begins: after "scheme://" or a leading
// "//", else at its start (as libcurl reads an address without a scheme).
std::size_t authority_start_of(std::string_view address)
{
    const std::size_t separator = address.find("://");
    if (separator != npos && is_scheme(address.substr(0, separator)))
        return separator + 3;
    return address.substr(0, 2) == "//" ? 2 : 0;
}

// The host and port of `url` as libcurl reads them, the only part of a URL
// it names in its own sentences ("Could not resolve host: <host>", "Failed
// to connect to <host> port <port>"): its authority, which ends at the
// first '/', '?' or '#' whatever follows, less any user information. Read
// from the first '@' on, where libcurl ends the user information, so that a
// reading that ends it at the last '@' names nothing outside the span.
std::string_view curl_host_and_port(std::string_view url)
{
    const std::size_t start = authority_start_of(url);
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    const std::size_t at = authority.find('@');
    return at == npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::string printable_url(std::string_view url)
{
    std::string out;
    out.reserve(url.size() + 8);

    const std::size_t address_end = url_address_end(url);
    const std::string_view address = url.substr(0, address_end);
    const std::size_t hash = url.find('#', address_end);
    const bool has_query = address_end < url.size() && url[address_end] == '?';

    const std::size_t authority_start = authority_start_of(address);
    const std::size_t authority_end = std::min(address.find('/', authority_start), address.size());
    const std::string_view authority = address.substr(authority_start, authority_end - authority_start);
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == npos ? authority : authority.substr(at + 1);

    append_printable(out, address.substr(0, authority_start));
    if (!is_host_and_port(host) ||
        (at == npos && cut_short_password(host, url.substr(authority_start + authority.size())))) {
        out += url_mask;
        return out;
    }
    if (at != npos) {
        if (at > 0)
            out += url_mask;
        out += '@';
    }
    append_printable(out, host);
    append_masked_path(out, address.substr(authority_end));
    if (has_query) {
        out += '?';
        append_masked_query(out, url.substr(address_end + 1, std::min(hash, url.size()) - address_end - 1));
    }
    if (hash != npos) {
        out += '#';
        if (hash + 1 < url.size())
            out += url_mask;
    }
    return out;
}

std::string mask_url_parts(std::string_view text, std::string_view url)
{
    // What printable_url hides is what it does not show.
    const std::string shown = printable_url(url);
    const std::vector<std::string_view> shown_pieces = url_pieces(shown);
    const std::set<std::string_view> visible(shown_pieces.begin(), shown_pieces.end());
    std::vector<std::string_view> hidden;
    for (const std::string_view piece : url_pieces(curl_host_and_port(url)))
        if (visible.count(piece) == 0)
            hidden.push_back(piece);
    // The longest first: a piece inside a longer one is masked with it.
    std::sort(hidden.begin(), hidden.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out(text);
    for (const std::string_view piece : hidden) {
        std::size_t at = 0;
        while ((at = out.find(piece, at)) != std::string::npos) {
            const std::size_t end = at + piece.size();
            const bool alone =
                (at == 0 || !is_alphanumeric(out[at - 1])) && (end == out.size() || !is_alphanumeric(out[end]));
            if (!alone) {
                ++at;
                continue;
            }
            out.replace(at, piece.size(), url_mask);
            at += url_mask.size();
        }
    }
    return out;
}

}  // namespace vyro::kit
