#pragma once
// Route paths served by the integration manager (a component of the host
// program, not of this repository) and the one settings key it owns. The
// local API server uses the activation and deactivation paths to deactivate
// the instances of clients that go away.

#include <string>

namespace vyro::integrations::settings {

inline const std::string s_settings_led_sdk = "/integration_manager/settings/led_sdk_enabled";

}  // namespace vyro::integrations::settings

namespace vyro::integrations::api::v1 {

inline const std::string s_integration = "/api/v1/integration";
inline const std::string s_integration_start = "/api/v1/integration/start";
inline const std::string s_integration_stop = "/api/v1/integration/stop";
inline const std::string s_integration_list = "/api/v1/integrations";
inline const std::string s_integration_list_active = "/api/v1/integrations/active";
inline const std::string s_integration_list_active_top = "/api/v1/integrations/active/top";
inline const std::string s_integration_list_active_all = "/api/v1/integrations/active/all";
inline const std::string s_integration_list_active_instances = "/api/v1/integrations/active/instances";
inline const std::string s_integration_states = "/api/v1/integrations/states";
inline const std::string s_integration_download = "/api/v1/integration/download";
inline const std::string s_integration_enable = "/api/v1/integration/enable";
inline const std::string s_integration_launch_type = "/api/v1/integration/launch_type";
inline const std::string s_integration_config_option = "/api/v1/integration/config_option";
inline const std::string s_integration_install = "/api/v1/integration/install";
inline const std::string s_integration_register = "/api/v1/integration/register";
inline const std::string s_integration_activate = "/api/v1/integration/activate";
inline const std::string s_integration_deactivate = "/api/v1/integration/deactivate";
inline const std::string s_integration_sdk_config_option = "/api/v1/integration/sdk/config_option";
inline const std::string s_integration_sdk_action = "/api/v1/integration/sdk/action";
inline const std::string s_integration_sdk_action_invoke = "/api/v1/integration/sdk/action/invoke";
inline const std::string s_integration_obs_status = "/api/v1/integration/obs/status";

}  // namespace vyro::integrations::api::v1
