/*
 * Registers a GET handler that looks up the setting while it answers, so a changed choice shows in
 * the next reply without registering again.
 */
#include "vyro/sentry/consent_endpoint.hpp"

#include "vyro/protocol/crash_reporting.pb.h"
#include "vyro/sentry/crash_reporting_routes.hpp"
#include "vyro/settings/settings.hpp"

namespace vyro::crash_reporting {

consent_endpoint::consent_endpoint() : endpoint_base("crash_reporting_consent", nullptr) {}

bool consent_endpoint::user_choice()
{
    // Checked first so that instance() is called only when a store exists; without one the answer
    // is no consent.
    if (!vyro::settings::is_created())
        return false;
    return vyro::settings::instance()->bool_value(s_crash_reporting_enabled_key, false);
}

void consent_endpoint::on_register()
{
    register_get_handler(
        s_crash_reporting_status,
        [](std::shared_ptr<vyro::router::request> request) {
            vyro::protocol::crash_reporting::Status status;
            status.set_enabled(user_choice());
            return request->complete_with_payload(status);
        },
        std::make_shared<vyro::protocol::crash_reporting::Status>());
}

}  // namespace vyro::crash_reporting
