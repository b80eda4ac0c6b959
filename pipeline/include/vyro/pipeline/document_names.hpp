/*
 * Holds each text as an inline const std::string, so all units that include the header share one
 * object per name, built during static initialisation before the variables a unit defines after
 * the include.
 */
#pragma once
// Names of the update service's documents and of the saved state, shared by
// the pipeline's units and its tests.

#include <string>

namespace vyro::pipeline {

inline const std::string s_json_build_id = "buildId";
inline const std::string s_json_version = "version";
inline const std::string s_json_branch = "branch";
inline const std::string s_json_depots = "depots";
inline const std::string s_json_name = "name";
inline const std::string s_json_cipher_suite = "cipherSuite";
inline const std::string s_json_none = "none";
inline const std::string s_json_key = "key";
inline const std::string s_json_undisclosed = "undisclosed";
inline const std::string s_json_iv = "iv";
inline const std::string s_json_mac = "mac";
inline const std::string s_json_url = "url";
inline const std::string s_json_size = "size";
inline const std::string s_json_required = "required";
inline const std::string s_json_depends_on = "dependsOn";
inline const std::string s_json_current_channel = "currentChannel";
// Same text as s_json_version but a separate object: changing one leaves the other as it is.
inline const std::string s_json_signature_version = "version";
inline const std::string s_json_signatures = "signatures";
inline const std::string s_json_signature = "signature";
// A file path, unlike the names above; a pipeline keeps its first answer on whether it exists, so
// creating or removing it later changes nothing for that pipeline.
inline const std::string s_signature_check_file = "/etc/vyro_depot_signature_check";

}  // namespace vyro::pipeline
