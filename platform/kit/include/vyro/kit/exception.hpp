#pragma once
// The kit's one exception type.
//
// Thrown where the kit cannot do what it was asked (a child process that
// cannot be started, a timer started with an invalid time). It carries the
// system error number when one caused it (0 otherwise); what() names the
// operation and the datum.

#include <stdexcept>
#include <string>

namespace vyro::kit {

class exception : public std::runtime_error {
public:
    explicit exception(const std::string& message, int error_code = 0);

    // The errno value behind the failure, or 0.
    int error_code() const noexcept { return m_error_code; }

private:
    int m_error_code;
};

// message + ": " + strerror(error_code), carrying error_code.
exception system_exception(const std::string& message, int error_code);

}  // namespace vyro::kit
