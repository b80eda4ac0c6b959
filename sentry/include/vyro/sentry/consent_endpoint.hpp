#pragma once
// The product's answer to the consent question: a router endpoint that
// serves GET "/crash_reporting/status" with a vyro.protocol.crash_reporting.
// Status whose `enabled` is the user's choice as the settings store keeps it
// (the boolean setting "crashReportingEnabled"; false while it is missing,
// not a boolean, or no settings store exists). Nothing else is set in the
// reply.
//
// The process that runs crash reporting registers it with its router, like
// any endpoint, before the router starts (register_endpoint while "idle"),
// so that its own reporter's questions are answered by the product and not
// by whoever else would announce the route. The user's choice is read afresh
// for every question and never stored here; the host still tells the
// reporter about a change (sentry::on_opt_in_changed).
//
// Threads: the handler runs on the router's workers and reads the settings
// store, which must outlive the router's shutdown or not exist at all.

#include <string>

#include "vyro/router/endpoint_base.hpp"

namespace vyro::crash_reporting {

// The settings key that holds the user's crash-reporting choice.
inline constexpr char s_crash_reporting_enabled_key[] = "crashReportingEnabled";

class consent_endpoint : public vyro::router::endpoint_base {
public:
    consent_endpoint();
    void on_register() override;

    // The user's choice as the settings store gives it now.
    static bool user_choice();
};

}  // namespace vyro::crash_reporting
