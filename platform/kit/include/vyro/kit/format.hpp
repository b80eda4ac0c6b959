#pragma once
// printf-style formatting into a std::string, and small helpers for text.

#include <cstdarg>
#include <string>

namespace vyro::kit {

std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_string(const char* format, va_list args);

// Ends a variadic argument list when it leaves scope, also by an exception:
//     va_start(args, format); const arguments_end end(args);
struct arguments_end {
    explicit arguments_end(va_list& args) : m_args(args) {}
    ~arguments_end() { va_end(m_args); }
    arguments_end(const arguments_end&) = delete;
    arguments_end& operator=(const arguments_end&) = delete;
    va_list& m_args;
};

// The value of one hexadecimal digit (either case); -1 for anything else.
inline int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace vyro::kit
