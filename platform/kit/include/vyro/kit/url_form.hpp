#pragma once
// Where a URL's path ends, and the addresses derived from it: a file's other
// forms ("<url>.xz", "<url>.sig", "<url>.delta-<mac>") and the name a
// transfer is known by. A signed address carries its signature in the query
// ("…/app?sig=…&exp=…") or the fragment: a suffix goes on the path, before
// them, and what names a transfer leaves them out, so that a renewed
// signature still names the same file. A service that names its files in
// the query ("…/get?b=9&f=app") knows a form only by the suffix at the end
// of the query ("…/get?b=9&f=app.xz"): url_form_addresses lists both places,
// the path first. The one split of a URL into its address and its query and
// fragment; printable_url (printable_url.hpp) masks by it too. Pure
// functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::kit {

// The offset of the first '?' or '#' in `url` (where its query or fragment
// begins), or its length when it has neither. The split is the one libcurl
// makes for an address whose path holds no '?' or '#' unescaped: a
// percent-escape ("%3F") is no separator.
std::size_t url_address_end(std::string_view url);

// `url` without its query and fragment ("http://h/app?sig=1#x" gives
// "http://h/app"); a URL without either as it is.
std::string_view url_without_query(std::string_view url);

// `url` with `suffix` appended to its path, its query and fragment kept
// byte for byte after it: ("http://h/app?sig=1", ".xz") gives
// "http://h/app.xz?sig=1". A URL without a query or fragment gives
// url + suffix, exactly.
std::string url_with_path_suffix(std::string_view url, std::string_view suffix);

// `url` with `suffix` at the end of its query, before any fragment:
// ("http://h/get?f=app#x", ".xz") gives "http://h/get?f=app.xz#x". A URL
// without a query gives url_with_path_suffix's answer.
std::string url_with_query_suffix(std::string_view url, std::string_view suffix);

// Whether `url` has an empty path: nothing between its authority (after
// "scheme://" or a leading "//", else at its start, as libcurl reads
// "h?f=app") and its query or fragment, as in "http://h:8080?f=app".
bool url_path_is_empty(std::string_view url);

// The addresses to ask for the form `suffix` of `url` at, in order: the
// suffix on the path, then, when `url` has a query, at its end (a service
// that names its files in the query refuses the first). A URL with a query
// and an empty path gives the query's place alone (on the path the suffix
// would end its port: "http://h:8080.xz?f=app"). An empty suffix, or a URL
// without query, gives one address. Never empty.
std::vector<std::string> url_form_addresses(std::string_view url, std::string_view suffix);

}  // namespace vyro::kit
