#pragma once
// Crash and event reporting: the static report operations.
//
// Components that only report problems (the settings store, the update
// pipeline, the message router) call these operations without holding a
// reference to a reporter. Each one returns at once, without looking at its
// format or arguments, while no reporter exists. No reporter can be created
// yet, so every call is a no-op; callers must never depend on a report being
// sent.
//
// Every text argument must be a valid, NUL-terminated string. The operations
// may be called from any thread and never throw.

namespace vyro::crash_reporting {

// The reporting kit's own level numbers, passed through unchanged.
enum level_t : int {
    debug = -1,
    info = 0,
    warning = 1,
    error = 2,
    fatal = 3,
};

class sentry {
public:
    sentry() = delete;

    // Records a breadcrumb with the formatted message under `category`.
    static void breadcrumb(level_t level, const char* category, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // Sends one message event with the formatted text.
    static void simple_event(level_t level, const char* transaction, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // Sends one exception event whose value is the formatted message.
    static void exception_event(level_t level, const char* origin, const char* exception_type,
                                const char* format, ...) __attribute__((format(printf, 4, 5)));
};

}  // namespace vyro::crash_reporting
