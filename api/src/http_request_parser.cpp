/*
 * Reads the head of an HTTP request one byte at a time, with no look-ahead and no buffer of its
 * own. consume() passes each byte to the request line's state machine or, from line_start on, to
 * the headers' one; both share m_state and append straight to the caller's http_request. The same
 * request must therefore be passed for every byte of one head. The answer is incomplete until the
 * empty line's '\n' gives complete; a malformed byte leaves m_state unchanged.
 */
#include "vyro/api/http_request_parser.hpp"

#include <climits>

namespace vyro::api {

namespace {

bool is_token(int c)
{
    return http_request_parser::is_char(c) && !http_request_parser::is_control(c) &&
           !http_request_parser::is_tspecial(c);
}

// number * 10 + digit, or false when the result would not fit an int.
bool accumulate(int& number, char digit)
{
    // The limit is tested before multiplying, since overflowing an int is undefined. With a 32-bit
    // int, 214748364 still takes a 7 (2147483647), but an 8 lowers the bound to 214748363 and is
    // refused. Callers check is_digit() first, so value is 0 to 9.
    const int value = digit - '0';
    if (number > (INT_MAX - value) / 10)
        return false;
    number = number * 10 + value;
    return true;
}

}  // namespace

bool http_request_parser::is_char(int c) { return c >= 0 && c <= 127; }

bool http_request_parser::is_control(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool http_request_parser::is_tspecial(int c)
{
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
        return true;
    default:
        return false;
    }
}

bool http_request_parser::is_digit(int c) { return c >= '0' && c <= '9'; }

http_request_parser::result_type http_request_parser::_consume_request_line(http_request& request, char input)
{
    // The sign of a plain char depends on the platform; this fixes it. Byte 0xE9 becomes -23,
    // which is neither a char nor a control: it is refused in a method or header name but accepted
    // in a URI or header value.
    const int c = static_cast<signed char>(input);
    switch (m_state) {
    case request_start:
        if (!is_token(c))
            return malformed;
        request.method.push_back(input);
        m_state = in_method;
        return incomplete;
    case in_method:
        // Space is a tspecial, so it has to be looked for before the token test, which would
        // refuse it.
        if (c == ' ') {
            m_state = in_uri;
            return incomplete;
        }
        if (!is_token(c))
            return malformed;
        request.method.push_back(input);
        return incomplete;
    case in_uri:
        if (c == ' ') {
            m_state = version_h;
            return incomplete;
        }
        if (is_control(c))
            return malformed;
        request.uri.push_back(input);
        return incomplete;
    case version_h:
    case version_t1:
    case version_t2:
    case version_p: {
        static const char expected[] = {'H', 'T', 'T', 'P'};
        // Relies on the four version states being consecutive in the enum, with version_slash
        // right after them: version_t2 gives index 2, the second 'T', and adding 1 at version_p
        // leads to the slash.
        if (c != expected[m_state - version_h])
            return malformed;
        m_state = static_cast<state>(m_state + 1);
        return incomplete;
    }
    case version_slash:
        if (c != '/')
            return malformed;
        // accumulate() builds on the number already there, so both must start at zero. For
        // "HTTP/1.10" the minor version goes 0, 1, 10.
        request.version_major = 0;
        request.version_minor = 0;
        m_state = major_first;
        return incomplete;
    case major_first:
        // A state of its own for the first digit makes at least one mandatory: "HTTP/.1" fails
        // here, while in_major would have taken the dot.
        if (!is_digit(c) || !accumulate(request.version_major, input))
            return malformed;
        m_state = in_major;
        return incomplete;
    case in_major:
        if (c == '.') {
            m_state = minor_first;
            return incomplete;
        }
        if (!is_digit(c) || !accumulate(request.version_major, input))
            return malformed;
        return incomplete;
    case minor_first:
        if (!is_digit(c) || !accumulate(request.version_minor, input))
            return malformed;
        m_state = in_minor;
        return incomplete;
    case in_minor:
        if (c == '\r') {
            m_state = request_line_lf;
            return incomplete;
        }
        if (!is_digit(c) || !accumulate(request.version_minor, input))
            return malformed;
        return incomplete;
    case request_line_lf:
        if (c != '\n')
            return malformed;
        m_state = line_start;
        return incomplete;
    default:
        break;
    }
    return malformed;
}

http_request_parser::result_type http_request_parser::_consume_header(http_request& request, char input)
{
    const int c = static_cast<signed char>(input);
    switch (m_state) {
    case line_start:
        // A '\r' where a header could start means the empty line that ends the head.
        if (c == '\r') {
            m_state = final_lf;
            return incomplete;
        }
        // A line starting with a blank continues the previous header's value. Without a previous
        // header there is no back() to append to, so the blank falls through to the token test and
        // is refused.
        if (!request.headers.empty() && (c == ' ' || c == '\t')) {
            m_state = continuation;
            return incomplete;
        }
        if (!is_token(c))
            return malformed;
        // The header is created with its first name byte, so a name is never empty and the later
        // states can use headers.back().
        request.headers.emplace_back(std::string(1, input), std::string());
        m_state = in_header_name;
        return incomplete;
    case continuation:
        if (c == '\r') {
            m_state = header_line_lf;
            return incomplete;
        }
        // The leading blanks of a continuation line are dropped; a line holding nothing else adds
        // nothing to the value.
        if (c == ' ' || c == '\t')
            return incomplete;
        if (is_control(c))
            return malformed;
        request.headers.back().value.push_back(input);
        m_state = in_header_value;
        return incomplete;
    case in_header_name:
        if (c == ':') {
            m_state = after_colon;
            return incomplete;
        }
        if (!is_token(c))
            return malformed;
        request.headers.back().name.push_back(input);
        return incomplete;
    case after_colon:
        // Exactly one space is expected and dropped: "Host:a" is malformed, and in "Host:  a" the
        // second space becomes part of the value.
        if (c != ' ')
            return malformed;
        m_state = in_header_value;
        return incomplete;
    case in_header_value:
        if (c == '\r') {
            m_state = header_line_lf;
            return incomplete;
        }
        if (is_control(c))
            return malformed;
        request.headers.back().value.push_back(input);
        return incomplete;
    case header_line_lf:
        if (c != '\n')
            return malformed;
        m_state = line_start;
        return incomplete;
    case final_lf:
        if (c != '\n')
            return malformed;
        m_state = head_complete;
        return complete;
    case head_complete:
        // Further bytes change neither the state nor the request, so a body is not taken for
        // headers.
        return complete;
    default:
        break;
    }
    return malformed;
}

http_request_parser::result_type http_request_parser::consume(http_request& request, char input)
{
    // Depends on the enum's order: every request line state must come before line_start and every
    // header state at or after it. A state added on the wrong side would reach the function that
    // does not know it, and end as malformed.
    return m_state < line_start ? _consume_request_line(request, input) : _consume_header(request, input);
}

}  // namespace vyro::api
