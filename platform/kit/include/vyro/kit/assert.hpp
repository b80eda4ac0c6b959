#pragma once
// Assertions for broken invariants and precondition checks.
//
// VYRO_ASSERT stays on in every build type: a failed check writes
// "Assertion failed: <expression>" with its origin to standard error and
// aborts. Outside input must never reach one; it is for programming errors
// only (a singleton asked for before it exists, a queue destroyed from its
// own job, ...).

namespace vyro::kit {

[[noreturn]] void assertion_failed(const char* expression, const char* file, int line, const char* function) noexcept;

}  // namespace vyro::kit

#define VYRO_ASSERT(expression)                                                                                        \
    ((expression) ? static_cast<void>(0) : ::vyro::kit::assertion_failed(#expression, __FILE__, __LINE__, __func__))
