/*
 * Turns a printf-style format and its arguments into a std::string, in one pass for short results
 * and two for longer ones.
 */
#include "vyro/kit/format.hpp"

#include <cstdio>
#include <vector>

namespace vyro::kit {

std::string vformat_string(const char* format, va_list args)
{
    if (format == nullptr)
        return {};
    char small[256];
    va_list copy;
    // The first pass uses up the copy, so that args is still unread for the second.
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return format;
    if (static_cast<size_t>(needed) < sizeof small)
        return std::string(small, static_cast<size_t>(needed));
    // One byte more for vsnprintf's terminator: 300 characters take 301, then resize drops it.
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
    return out;
}

std::string format_string(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = vformat_string(format, args);
    va_end(args);
    return out;
}

}  // namespace vyro::kit
