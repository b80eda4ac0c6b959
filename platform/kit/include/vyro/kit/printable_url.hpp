#pragma once
// The one rule by which a URL reaches a line: a log entry, an error text, a
// status, a window. A URL comes from outside (build details, a channel
// file, a redirect) and may carry secrets: a password in its user
// information, a signed address's token, signature or expiry in its query,
// an access token in its fragment. What says where the bytes come from
// stays, so that a failure can still be told apart from another.
// Pure function; any thread.

#include <string>
#include <string_view>

namespace vyro::kit {

// The mask that stands for a secret.
inline constexpr std::string_view url_mask = "***";

// `url` with:
// - the user information (user and password, everything before the last
//   '@' of the authority) replaced by the mask: "http://u:pw@h/" gives
//   "http://***@h/"; an empty one ("http://@h/") stays empty;
// - each path parameter's value (after a ';' in a path segment, up to the
//   segment's end, parameters split at ';' and '&' as in a query):
//   "/app;jsessionid=s1/x" gives "/app;jsessionid=***/x";
// - each query value (after '?' up to the fragment, parameters split at '&'
//   and ';') replaced by the mask, its name kept ("?sig=ab&v=" gives
//   "?sig=***&v="); a parameter without '=' may itself be a token and is
//   masked whole; empty parameters stay empty;
// - a fragment (after the first '#', wherever a '?' is) replaced by the
//   mask ("#" alone stays);
// - the scheme, host, port and path (but its parameters) kept, byte for byte (percent-escapes
//   are not decoded), except that what is unsafe to show on a terminal is
//   escaped as printable_text (names.hpp) does it.
//
// The authority follows "scheme://" (a scheme of letters, digits, '+', '-'
// and '.', beginning with a letter) or a leading "//"; without either the
// URL begins with it ("user:pw@host/x"), as libcurl reads such an address.
// It ends at the first '/', '?' or '#'; an '@' after that (in the path,
// the query or the fragment) is no user information. An IPv6 host is kept
// in its brackets. A host part that is no host and port (a ':' followed by
// other than digits outside brackets, text after the closing ']' other than
// a port, an unclosed '[') is no address any client would use: it most
// likely holds a password cut short by a '/', '?' or '#' written in it
// unescaped, so the authority and everything after it are masked
// ("http://u:p/w@h/x" gives "http://***"). So is an authority of a name
// and a port without user information that an '@' follows anywhere after
// it: an all-digit (or empty) password cut short the same way reads as a
// port ("http://u:1234/w@h/x" gives "http://***"); a real port before an
// '@' in the path or query costs the sight of the address. The query and
// fragment begin where url_address_end (url_form.hpp) says. Linear in the
// length of `url`;
// any bytes are taken; throws nothing but std::bad_alloc.
std::string printable_url(std::string_view url);

// `text` (libcurl's sentence about a failed transfer of `url`, such as
// "Could not resolve host: <name>" of an address whose cut-short password
// left its user name where the host goes) with each piece of `url` that
// libcurl can name and printable_url hides replaced by the mask. libcurl
// names of an http or https URL only its host and port as it reads them: the authority up
// to the first '/', '?' or '#', from its first '@' on; the query, the
// fragment, the path and user information it reads as such never reach
// its sentences, so their pieces are not looked for ("?t=1" leaves "port
// 18 after 1 ms" whole, a query value "Connection" leaves "Connection
// refused"). The pieces are that span's runs between the characters that
// part a URL (":/?#@[]&=;"), and a piece is hidden when printable_url's
// text shows it nowhere as such. A piece is masked where it stands alone
// in `text`, between characters other than letters and digits. Quadratic
// in the worst case, in the lengths of short texts; throws nothing but
// std::bad_alloc.
std::string mask_url_parts(std::string_view text, std::string_view url);

}  // namespace vyro::kit
