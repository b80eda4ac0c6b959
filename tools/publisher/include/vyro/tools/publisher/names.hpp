#pragma once
// Checks of the names a published build is made of, and their URL form.
//
// A depot's name becomes a file name in the published folder (plus the
// suffixes ".xz", ".sig" and ".delta-<digest>") and a path segment of its
// URL; channel, application and platform names become folders and are put
// into update URLs by clients without escaping. Every check throws
// publish_error with a text that names the datum and the reason.
// Stateless; any thread.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vyro::tools::publisher {

// Every failure of the publisher: bad input, a file that cannot be read or
// written, a tool that failed.
class publish_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Longest depot name in bytes: the longest suffix (".delta-" and 64 hex
// digits) must still fit a 255-byte file name.
inline constexpr std::size_t max_depot_name_size = 160;

// A depot name: one path component (not empty, ".", "..", no "/"), UTF-8,
// no control characters, at most max_depot_name_size bytes.
void check_depot_name(const std::string& name);

// A channel, application or platform name (`what` says which, for the
// message): letters, digits, ".", "_" and "-", not "." or "..".
void check_url_segment(const std::string& what, const std::string& value);

// The text with every byte outside RFC 3986's unreserved set
// (A-Z a-z 0-9 - . _ ~) written as %XX (upper-case hex).
std::string url_escape(const std::string& text);

}  // namespace vyro::tools::publisher
