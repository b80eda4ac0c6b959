#pragma once
// What the downloader reads from an answer's header lines: where a block of
// headers begins (the status line, which resets what an earlier block of a
// redirect or an interim answer said) and its Content-Range. The text comes
// from the server: every line is taken as untrusted bytes of any length,
// numbers that do not fit 63 bits are not numbers, and nothing is assumed
// about what follows a malformed field.

#include <cstddef>
#include <cstdint>

namespace vyro::downloader::detail {

// Whether `data` begins with `prefix` (lower case) in any case.
bool starts_with_ci(const char* data, std::size_t size, const char* prefix);

// A Content-Range of the form "bytes <first>-<last>/<size>" or
// "bytes */<size>" (either size "*" when unknown).
struct content_range {
    std::int64_t first = -1;  // -1: "*" (no bytes sent)
    std::int64_t last = -1;
    std::int64_t size = -1;  // -1: unknown
};

// The value of a Content-Range header line (the whole line, name included,
// as libcurl hands it over). False when the line is no Content-Range or its
// value is not of the forms above: a range whose last byte comes before its
// first, or a first or last byte at or beyond a known size, is malformed.
bool parse_content_range(const char* line, std::size_t size, content_range& out);

// The headers of the answer being received, one line at a time.
struct answer_headers {
    // The latest block's Content-Range, when it had a well-formed one.
    bool range_given = false;  // a Content-Range line came, well-formed or not
    content_range range;

    void on_line(const char* data, std::size_t size);
};

}  // namespace vyro::downloader::detail
