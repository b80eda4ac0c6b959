#include "vyro/configuration/servers.hpp"

#include "vyro/settings/settings.hpp"

#include <cstdint>

namespace vyro::configuration::servers {

namespace {

// The depots' signing key. Kept with its length beside it: exactly that many
// bytes are the key.
constexpr char depot_key_pem[] = "-----BEGIN PUBLIC KEY-----\n"
                                 "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAnFgcktOXqx442TV7SIJy\n"
                                 "W3smswdHT7CmFi9r9JGfpkkFqC1z24R74WUtRBmWuKXCU0+7rKcEeHgg8773jNbv\n"
                                 "/ZZtHx7F9r1ksKqqAperCgnBKatnsGiXDtUHt84nNU3tBDr26kVo0Gvy9HQT0N/+\n"
                                 "pLcZR9lE8ApF4ZQnVoOIgwoxRPt08CRo+9DLEczUfdPp+U42yf1TJHKze4oUr0aU\n"
                                 "typT96aC/XP9QbP0Xav9x80d8Cm+rtn7awntlOf8OeWq0fLwsXwg15gni3fX02aw\n"
                                 "OiYWFqhiK8beXI4m2ko/InYtmck2mVBijhhXIbWcNG4Pm1qqb/eJtXRv04E/pe2w\n"
                                 "GWuV+na2CpKwh3kzMGxz1ZqBxvwMGsGdEY4+X8wlQSVYBOSsM9dyTI3ScwcSlWRk\n"
                                 "cF70uk500C1oEM0D8n00SCM/vysbiPaHbmwPWSFBfAsGMDBZYwNLopDZ3CyKK74h\n"
                                 "6gUdr9EirfC0nF1QPBSV+8TUkDZlmnQgbVWlzmXHIRDzZEXsxsfZGGZAsWKk6AGg\n"
                                 "tCleRLbu6e3h6Os2D6mAGA6KiOIr7upRr1Hz+4+Y0l3HEc8uL2aDHXFTqO/jAtB+\n"
                                 "0yaKDzT8iEVhIf0KtD0NIoVEw+tZVn4KFMvtzJnHFhAI6mX9VFAM/Mxv48s3f21B\n"
                                 "RN+krJ4AMX23GZ9MlKSCf8UCAwEAAQ==\n"
                                 "-----END PUBLIC KEY-----\n";
constexpr std::uint32_t depot_key_pem_length = sizeof(depot_key_pem) - 1;
static_assert(depot_key_pem_length == 800, "a 4096-bit key in PEM form is 800 characters");

// A setting with a built-in default that also serves where no store exists
// (the installer creates none).
std::string optional_setting(const char* key, const std::string& default_value)
{
    if (!settings::is_created())
        return default_value;
    return settings::instance()->string_value(key, default_value);
}

std::string setting(const char* key, const char* default_value)
{
    return settings::instance()->string_value(key, default_value);
}

}  // namespace

const char* const default_current_public_key = depot_key_pem;
const char* const default_next_public_key = depot_key_pem;

std::string pipeline_default_host() { return "https://quarvo-pipeline.storage.vyro.example"; }
std::string pipeline_accelerated_host() { return "https://quarvo-pipeline.cdn.vyro.example"; }
std::string pipeline_default_channel() { return "public"; }

std::string pipeline_default_password()
{
    return optional_setting(key_pipeline_default_password, default_pipeline_default_password);
}

std::string pipeline_application() { return "quarvo6"; }

std::string pipeline_document_iv_seed() { return "quarvoiv"; }

// Fixed in the program on purpose: the keys decide which depots may be
// installed with administrator rights, so a user-writable settings file must
// not be able to replace them. They are public, so nothing is lost by
// shipping them.
std::string current_public_key() { return std::string(default_current_public_key, depot_key_pem_length); }

std::string next_public_key() { return std::string(default_next_public_key, depot_key_pem_length); }

std::string brenmar_host() { return setting(key_brenmar_host, default_brenmar_host); }

void brenmar_host(const std::string& value) { settings::instance()->set_value(key_brenmar_host, value); }

std::string dravenco_identity_host() { return setting(key_dravenco_identity_host, default_dravenco_identity_host); }

std::string dravenco_identity_client()
{
    return setting(key_dravenco_identity_client, default_dravenco_identity_client);
}

std::string dravenco_identity_channel()
{
    return setting(key_dravenco_identity_channel, default_dravenco_identity_channel);
}

std::string tolvane_host() { return setting(key_tolvane_host, default_tolvane_host); }
std::string tolvane_app_id() { return setting(key_tolvane_app_id, default_tolvane_app_id); }

}  // namespace vyro::configuration::servers
