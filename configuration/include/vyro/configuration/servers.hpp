#pragma once
// The services the product talks to.
//
// Fixed values: the update channel's defaults (storage and content-delivery
// hosts included) and the application name in update URLs. Callable from any thread, also before any singleton exists.
//
// The default channel's password is a setting whose default is the built-in
// value: while a settings store exists its string under the key wins,
// otherwise (and when the stored value is not a string) the default is
// returned; it too may be called without a settings store. The two depot
// signature keys are fixed in the program and never settings: a file that any
// user can write must not choose which depots an administrator install trusts.
//
// Endpoints of the web, identity and analytics services are settings with
// built-in defaults; they require the settings store to exist.

#include <string>

namespace vyro::configuration::servers {

// ---- update channel defaults ------------------------------------------------

// https storage endpoint, scheme and host only, no trailing slash.
std::string pipeline_default_host();
// The content-delivery network in front of that storage, in the same form:
// downloads of addresses on the storage host go through it first.
std::string pipeline_accelerated_host();
std::string pipeline_default_channel();   // "public"
std::string pipeline_default_password();  // "" unless a setting overrides it
std::string pipeline_application();       // "quarvo6"
// Seed of the IV of encrypted update documents ("update.json",
// "details.json"): eight lower-case ASCII letters, shared by the update
// pipeline and the build publisher. Not a secret: the key comes from the
// channel's password.
std::string pipeline_document_iv_seed();  // "quarvoiv"

inline constexpr char key_pipeline_default_password[] = "pipelineDefaultPassword";
inline constexpr char default_pipeline_default_password[] = "";

// ---- depot signature keys ---------------------------------------------------

// PEM text (SubjectPublicKeyInfo) of the RSA 4096-bit key that verifies the
// depots of the current build: 800 characters in 14 lines, each ending with a
// line feed.
std::string current_public_key();
// The key for the depots of the next build; by default the same key.
std::string next_public_key();

// In the shipped configuration both are the same key.
extern const char* const default_current_public_key;
extern const char* const default_next_public_key;

// ---- service endpoints (settings store required) ------------------------------

std::string brenmar_host();
void brenmar_host(const std::string& value);
std::string dravenco_identity_host();
std::string dravenco_identity_client();
std::string dravenco_identity_channel();
std::string tolvane_host();
std::string tolvane_app_id();

inline constexpr char key_brenmar_host[] = "brenmar";
inline constexpr char key_dravenco_identity_host[] = "dvidHost";
inline constexpr char key_dravenco_identity_client[] = "dvidClient";
inline constexpr char key_dravenco_identity_channel[] = "dvidChannel";
inline constexpr char key_tolvane_host[] = "tolvaneHost";
inline constexpr char key_tolvane_app_id[] = "tolvaneAppId";

// The analytics service's staging endpoint; the analytics default is a copy.
inline constexpr char tolvane_staging_host[] = "https://staging.tolvane.example";

inline constexpr char default_brenmar_host[] = "https://api.brenmar.example";
inline constexpr char default_dravenco_identity_host[] = "https://id.dravenco.example";
inline constexpr char default_dravenco_identity_client[] = "97a58ea4-7ae3-467b-8418-e782d45c5d28";
inline constexpr char default_dravenco_identity_channel[] = "quarvo";
inline constexpr const char* default_tolvane_host = tolvane_staging_host;
inline constexpr char default_tolvane_app_id[] = "quarvo";

}  // namespace vyro::configuration::servers
