#include "vyro/kit/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace vyro::kit {

void assertion_failed(const char* expression, const char* file, int line, const char* function) noexcept
{
    // No logger here: the failure may come from inside the logger's own sinks.
    std::fprintf(stderr, "Assertion failed: %s, function %s, file %s, line %d.\n", expression, function, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vyro::kit
