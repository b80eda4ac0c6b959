#pragma once
// The build publisher: turns a folder of depot folders into what the update
// service serves, as a plain folder any static web server can serve.
//
// Input: `input` holds one folder per depot; the folder's name is the
// depot's name and its content (files and links, found without following
// links) becomes the depot's capsule.
//
// Output, below `output` (served at `base_url`):
//   pipeline/v1/update/<application>/<platform>/<channel>/update.json
//   pipeline/v1/update/<application>/<platform>/<channel>/details.json
//   depots/<build id>/<name>                   the capsule (encrypted: + tag)
//   depots/<build id>/<name>.xz                the capsule as xz (encrypted: + tag)
//   depots/<build id>/<name>.delta-<old mac>   VCDIFF from an archived build's capsule
//   depots/<build id>/<name>.sig               signatures, when signing keys are given
// The channel documents are plain JSON, or with a password the AES-128-GCM
// ciphertext without tag (key from the password, IV from the IV seed; see
// gcm_encryptor.hpp). An encrypted depot gets a random 16-byte key and a
// random 12-byte IV, listed in the details; all its forms are encrypted.
// An undisclosed depot is encrypted and its key is given as "undisclosed".
//
// The archive (optional, private: it holds plain capsules and depot keys)
// keeps <build id>/details.json and <build id>/capsules/<name> of every
// build published with it; deltas are made against archived builds, always
// between plain capsules.
//
// Order and failure: everything is prepared in private temporary folders;
// the build's folder appears under depots/ by one rename (never replacing a
// build published before), then the archive's entry, and only then are the
// channel documents replaced, details.json before update.json, each by a
// rename. A failure raises publish_error; until the channel documents are
// being replaced it leaves the output and the archive as they were
// (temporary folders are removed). Runs on the caller's thread; runs
// xdelta3 as a child process when deltas are asked for.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyro/tools/publisher/names.hpp"

namespace vyro::tools::publisher {

// The default seed of the channel documents' IV; clients must use the same.
inline constexpr char default_iv_seed[] = "quarvoiv";
// The cipher suite of an encrypted depot, and of a plain one.
inline constexpr char cipher_suite_aes128_gcm[] = "id-aes128-GCM";
inline constexpr char cipher_suite_none[] = "none";

struct depot_settings {
    bool required = false;
    std::vector<std::string> depends_on;  // names of depots of the same build
    bool encrypt = false;
    bool undisclosed = false;  // implies encrypt
};

struct publish_options {
    boost::filesystem::path input;
    boost::filesystem::path output;
    // Where `output` is served: "http://host:port" or "https://host/prefix";
    // a trailing "/" is dropped.
    std::string base_url;
    std::int64_t build_id = -1;  // 0 to 2147483647
    std::string version;
    std::string branch = "main";
    // Empty: the configuration's default channel.
    std::vector<std::string> channels;
    // Empty: the configuration's application name and the platform's short
    // name, as clients put them into update URLs.
    std::string application;
    std::string platform;
    // Set: the channel documents are encrypted under it (also when empty).
    std::optional<std::string> password;
    std::string iv_seed = default_iv_seed;
    // Per depot, by name; every name must be a depot of the build.
    std::map<std::string, depot_settings> depots;
    bool encrypt_all = false;
    // PEM private keys; each adds one signature to every ".sig".
    std::vector<boost::filesystem::path> signing_keys;
    boost::filesystem::path archive;
    // Archived builds to make deltas against (needs `archive`).
    std::vector<std::int64_t> delta_from;
    // Empty: "xdelta3" found on PATH.
    boost::filesystem::path xdelta3;
    // Where temporary files go; empty: the system's temporary folder.
    boost::filesystem::path work_folder;
    // Threads that compress the xz forms (preset 6 either way).
    std::uint32_t xz_threads = 1;
};

struct published_depot {
    std::string name;
    std::string url;
    std::string mac;  // SHA-256 of the plain capsule, lower-case hex
    std::uint64_t size = 0;
    std::string cipher_suite;
    std::string key_hex;  // the real key, also for an undisclosed depot
    std::string iv_hex;
    bool undisclosed = false;
    std::vector<std::string> delta_from_macs;  // one ".delta-<mac>" each
    bool signed_ = false;
};

struct publish_result {
    std::string update_json;  // plain texts, as served when unencrypted
    std::string details_json;
    std::vector<published_depot> depots;
    boost::filesystem::path build_folder;  // output/depots/<build id>
    std::vector<boost::filesystem::path> channel_folders;
};

publish_result publish(const publish_options& options);

// "pipeline/v1/update/<application>/<platform>/<channel>".
std::string channel_path(const std::string& application, const std::string& platform, const std::string& channel);

}  // namespace vyro::tools::publisher
