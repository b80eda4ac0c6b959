#include "vyro/kit/exception.hpp"

#include <cstring>

namespace vyro::kit {

exception::exception(const std::string& message, int error_code) : std::runtime_error(message), m_error_code(error_code)
{
}

exception system_exception(const std::string& message, int error_code)
{
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(error_code, buffer, sizeof buffer);
    return exception(message + ": " + text, error_code);
}

}  // namespace vyro::kit
