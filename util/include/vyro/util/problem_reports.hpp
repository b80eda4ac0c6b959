#pragma once
// Problem reports: the breadcrumbs, message events and exception events with
// which components (settings store, router, update pipeline) tell crash
// reporting about trouble, without depending on crash reporting.
//
// Crash reporting installs one sink while its reporter exists and removes it
// before the reporter goes. A report while no sink is installed returns after
// one atomic load: the format is not looked at and nothing is allocated. With
// a sink, the message is formatted (printf, any length) and the sink is called
// on the reporting thread, which the report waits for.
//
// Every operation may be called from any thread at any time, also before a
// sink is installed and after it is removed. remove() waits until every call
// already inside the sink has returned; a report that starts once removal has
// begun returns at once. So a sink's owner may destroy what the sink reaches
// as soon as remove() returns. A sink must not call remove() from inside one
// of its own calls (it would wait for itself); a sink that reports again from
// inside a call is served as any report is.
//
// Every text argument must be a valid, NUL-terminated string. Reports throw
// what the sink throws (std::bad_alloc when formatting runs out of memory).

#include <cstdarg>
#include <string>

namespace vyro::crash_reporting {

// The reporting levels; the numbers are the collector's own level numbers.
enum level_t : int {
    debug = -1,
    info = 0,
    warning = 1,
    error = 2,
    fatal = 3,
};

}  // namespace vyro::crash_reporting

namespace vyro::util::problem_reports {

// Receives the formatted reports. Implemented by crash reporting.
class sink {
public:
    virtual ~sink() = default;
    virtual void breadcrumb(crash_reporting::level_t level, const std::string& category,
                            const std::string& message) = 0;
    virtual void simple_event(crash_reporting::level_t level, const std::string& transaction,
                              const std::string& message) = 0;
    virtual void exception_event(crash_reporting::level_t level, const std::string& origin,
                                 const std::string& exception_type, const std::string& message) = 0;
};

// Makes `target` the sink; false (and nothing changes) while another sink is
// installed. `target` must stay alive until remove(target) has returned.
bool install(sink& target);
// Removes `target` when it is the installed sink and waits until no call is
// inside it; does nothing otherwise.
void remove(sink& target);
// True while a sink is installed.
bool installed();

void breadcrumb(crash_reporting::level_t level, const char* category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void simple_event(crash_reporting::level_t level, const char* transaction, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void exception_event(crash_reporting::level_t level, const char* origin, const char* exception_type, const char* format,
                     ...) __attribute__((format(printf, 4, 5)));

// The same with the format's arguments as a list, which is consumed.
void vbreadcrumb(crash_reporting::level_t level, const char* category, const char* format, va_list args);
void vsimple_event(crash_reporting::level_t level, const char* transaction, const char* format, va_list args);
void vexception_event(crash_reporting::level_t level, const char* origin, const char* exception_type,
                      const char* format, va_list args);

// printf formatting of any length: the text without its terminating NUL; ""
// on an encoding error. Consumes `args`.
std::string format_message(const char* format, va_list args);

}  // namespace vyro::util::problem_reports
