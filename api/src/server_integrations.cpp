// Deactivation of the integration instances of clients that go away.
#include "server_impl.hpp"

#include "vyro/api/routes.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {

void server::impl::add_integration_connection(connection_t connection, const vyro::protocol::Message& message)
{
    if (message.verb() != vyro::protocol::Message_Verb_SET ||
        message.result().code() != vyro::protocol::Result_Code_SUCCESS || message.path() != s_integration_activate)
        return;
    vyro::protocol::integrations::InstanceInfo instance;
    if (!message.payload().UnpackTo(&instance))
        return;
    if (instance.integration_guid().empty() || instance.instance_guid().empty() ||
        instance.sdk_type() == vyro::protocol::integrations::Integration_IntegrationType_INVALID_TYPE)
        return;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        if (m_connections.count(connection) != 0) {
            m_integration_connections.emplace(connection, instance);
            return;
        }
    }
    // The router answered after the client had gone: its close found nothing
    // to deactivate, so the instance goes now. This may run on the I/O
    // thread (an answer completed there), which must not sleep.
    _send_own(vyro::router::make_envelope(vyro::protocol::Message_Verb_SET, s_integration_deactivate, &instance),
              nullptr);
}

void server::impl::remove_integration_connection(connection_t connection)
{
    vyro::protocol::integrations::InstanceInfo instance;
    {
        std::lock_guard<std::mutex> lock(m_connections_mutex);
        auto found = m_integration_connections.find(connection);
        if (found == m_integration_connections.end())
            return;
        instance = found->second;
        m_integration_connections.erase(found);
    }
    _send_own(vyro::router::make_envelope(vyro::protocol::Message_Verb_SET, s_integration_deactivate, &instance),
              nullptr);
}

}  // namespace vyro::api
