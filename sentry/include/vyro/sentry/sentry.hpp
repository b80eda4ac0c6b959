#pragma once
// Crash and event reporting: the process-wide reporter.
//
// A host program creates the reporter once (singleton<sentry>::create_singleton
// with a sentry_config and an observer), calls startup() on it, and destroys
// it (destroy_singleton) after every thread that reports has stopped. The
// reporter asks the message router for the user's consent on the route
// "/crash_reporting/status" at start-up and for every event it would send; a
// route nobody serves counts as no consent, so nothing is ever sent without
// it. The host answers that question itself by registering a
// consent_endpoint (consent_endpoint.hpp) with its router before the router
// starts. The router (with its callback queue) and the feature flags must
// exist while a reporter does.
//
// While it exists the reporter is the problem-report sink
// (vyro/util/problem_reports.hpp): components that only report problems
// (settings store, update pipeline, router) report through that header and
// need no reference to crash reporting. The static operations breadcrumb,
// simple_event and exception_event report the same way. Without a reporter
// each returns at once without looking at its format or arguments; with one,
// the message is formatted on the caller's thread, scrubbed of personal data
// and handed on. Every text argument must be a valid, NUL-terminated string.
// The static operations may be called from any thread; they throw only what
// an observer throws. Destruction waits for reports already inside the
// reporter.

#include <cstdarg>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "vyro/protocol/crash_reporting.pb.h"
#include "vyro/sentry/config.hpp"
#include "vyro/util/problem_reports.hpp"
#include "vyro/util/singleton.hpp"

namespace vyro::crash_reporting {

class sentry : public vyro::util::singleton<sentry> {
public:
    class impl;

    // `observer`, when set, receives the JSON text of every breadcrumb, and of
    // every event that would be sent, instead of sending it. Throws
    // std::runtime_error when the implementation cannot be made.
    sentry(const sentry_config& config, std::function<void(const char*)> observer);
    ~sentry() override;

    // Asks for consent and sets the client up when it is given; returns at
    // once (the answer arrives on the router's callback queue). No DSN: nothing.
    void startup();

    // Switches reporting on whatever the user chose and copies the existing
    // attachment files, whole and unchanged, into a private folder of this
    // user (0700, in the temporary folder, copies 0400); returns the copies'
    // paths. A copy that fails is reported as an exception event and left
    // out (an older copy of that name is listed in its place).
    // When the copying cannot start (the folder cannot be made private), the
    // user's choice is restored and std::system_error is thrown.
    std::list<std::string> manual_event_begin();
    // Gives reporting back the user's own choice.
    void manual_event_end(bool opted_in);

    static void breadcrumb(level_t level, const char* category, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void simple_event(level_t level, const char* transaction, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void exception_event(level_t level, const char* origin, const char* exception_type, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    static void register_user(const std::string& user_name);
    // Empty texts without a reporter.
    static vyro::protocol::crash_reporting::UserInfo get_user();
    static void on_opt_in_changed(bool opted_in);

    // printf formatting of any length; "" on an encoding error.
    static std::string format_message(const char* format, va_list args);

    impl& implementation() { return *m_impl; }

private:
    std::unique_ptr<impl> m_impl;
    // Forwards problem reports to m_impl; installed after m_impl is made and
    // removed before it goes.
    std::unique_ptr<vyro::util::problem_reports::sink> m_sink;
};

}  // namespace vyro::crash_reporting
