#pragma once
// Byte-by-byte parser of an HTTP/1.x request head.
//
// The parser reads the request line and the header lines up to the empty
// line that closes the head and fills an http_request as it goes. It keeps
// its state between calls, so a head split over any number of reads is
// parsed by calling parse() once per read. It sets no limit on the length of
// the head: its caller bounds how many bytes it feeds (http_connection
// refuses a head past its limit). A version number that would not fit an int
// is malformed. Nothing here throws, locks or allocates beyond the request's
// strings; one parser serves one request on one thread.

#include <tuple>

#include "vyro/api/http_request.hpp"

namespace vyro::api {

class http_request_parser {
public:
    enum result_type {
        complete = 0,    // the head ended with its empty line
        malformed = 1,   // the last byte is not acceptable where it came
        incomplete = 2,  // more bytes are needed
    };

    http_request_parser() = default;

    // Back to the start of a request line.
    void reset() { m_state = request_start; }

    // Advances by one byte, filling `request`. After `complete` the parser
    // stays complete; after `malformed` it stays in the state that refused
    // the byte.
    result_type consume(http_request& request, char input);

    // Consumes [begin, end) up to the first byte that completes or refuses
    // the head; returns that result and the position just after that byte,
    // or `incomplete` and `end` when every byte was consumed.
    template <typename iterator_t>
    std::tuple<result_type, iterator_t> parse(http_request& request, iterator_t begin, iterator_t end)
    {
        while (begin != end) {
            const result_type result = consume(request, *begin++);
            if (result == complete || result == malformed)
                return std::make_tuple(result, begin);
        }
        return std::make_tuple(incomplete, begin);
    }

    // Character classes over a byte taken as a signed char (0x80-0xFF are
    // negative: neither characters nor controls).
    static bool is_char(int c);
    static bool is_control(int c);
    static bool is_tspecial(int c);
    static bool is_digit(int c);

private:
    enum state {
        request_start,
        in_method,
        in_uri,
        version_h,
        version_t1,
        version_t2,
        version_p,
        version_slash,
        major_first,
        in_major,
        minor_first,
        in_minor,
        request_line_lf,
        line_start,
        continuation,
        in_header_name,
        after_colon,
        in_header_value,
        header_line_lf,
        final_lf,
        head_complete,  // every further byte is left alone until reset()
    };

    // The request line's bytes; the header lines' and the blank line's.
    result_type _consume_request_line(http_request& request, char input);
    result_type _consume_header(http_request& request, char input);

    state m_state = request_start;
};

}  // namespace vyro::api
