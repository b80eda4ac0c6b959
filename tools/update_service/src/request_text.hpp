#pragma once
// The words of a request as the update service reads them: integers,
// percent-encoded text, the query, a single byte range, and whether a text
// may go into a header. Pure functions on strings; no state.

#include <cstdint>
#include <map>
#include <string>

namespace vyro::tools::detail {

// A decimal integer of at most 18 characters, with an optional '-'.
bool parse_int(const std::string& text, std::int64_t& out);

// Decodes "%hh" escapes; false on a truncated or non-hex escape.
bool percent_decode(const std::string& in, std::string& out);

// "a=1&b=2" as decoded keys and values; a later key replaces an earlier one.
std::map<std::string, std::string> parse_query(const std::string& query);

struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class range_kind { none, satisfiable, unsatisfiable };
range_kind parse_range(const std::string& header, std::uint64_t size, byte_range& out);

// A header value may hold no control character: CR or LF would end the
// header and start one of the client's choosing (the query is decoded first).
bool header_safe(const std::string& value);

}  // namespace vyro::tools::detail
