#pragma once
// printf-style formatting into a std::string.

#include <cstdarg>
#include <string>

namespace vyro::kit {

std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_string(const char* format, va_list args);

}  // namespace vyro::kit
