#pragma once
// Rules that tie the depot records of the update schema together: filling a
// depository from the update service's build details, locking the depots
// that cannot be obtained, finding a depot by name, and carrying depot data
// between a depot, its download context and its report.
//
// The three depot records number like-named fields differently (a depot's
// name is field 1 of `Depot` but field 2 of `Depot.DownloadContext`), so
// their binary forms are not interchangeable: data always moves between them
// field by field through these functions.
//
// Everything here works on values the caller owns; nothing takes a lock or
// keeps state, so the functions may run on any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "vyro/protocol/updates.pb.h"

namespace vyro::protocol::updates {

// The key text by which the update service withholds a depot's key.
inline constexpr const char* undisclosed_key = "undisclosed";

// Builds a depository from an accepted build-details document.
//
// Build members: "version" (string), "buildId" (a number that fits a 32-bit
// signed integer; written as its decimal text), "branch" (string), and
// optionally "depots" (an array; missing means no depots). Depot members, read
// in this order: "name", "url" (strings), "size" (a number that fits an
// unsigned 64-bit integer), "cipherSuite" (string), then the optional "iv",
// "key", "mac" (strings, empty when missing), "required" (bool, false when
// missing) and "dependsOn" (array of strings, none when missing). Every depot
// starts `ABSENT`; `local_folder` and `files` stay empty; other members are
// ignored.
//
// Throws an exception derived from std::exception whose text names the
// member at fault when a required member is missing, a member has another
// type, a number is out of range or a depot entry is not an object. Nothing
// is returned half-filled.
Depository depository_from_details(const nlohmann::json& details);

// Locks the depots that cannot be obtained: every depot whose `key` is
// exactly "undisclosed" becomes `LOCKED` whatever its state; then every
// `ABSENT` depot that depends on a `LOCKED` depot of the same depository
// (looked up by `find_depot`) becomes `LOCKED`, until nothing changes. Names
// that match no depot are skipped. Returns the number of depots it locked.
int lock_depots(Depository& depository);

// The first depot of that name, or null. The pointer lives as long as the
// depository's depot list is not changed.
Depot* find_depot(Depository& depository, const std::string& name);
const Depot* find_depot(const Depository& depository, const std::string& name);

// A download context for a depot of the build `build_id`: the build id, the
// depot's name, and its url, cipher suite, iv, key, mac and size.
// `local_folder`, `downloaded_temp_file_path` and `files` stay empty.
Depot_DownloadContext make_download_context(const std::string& build_id, const Depot& depot);

// The report on a depot of the build `build_id`: name, state, local folder
// and files taken from the depot.
Depot_Info make_depot_info(const Depot& depot, const std::string& build_id);

// Copies what unpacking produced (`local_folder` and `files`, the list
// replaced whole) from a download context into its depot.
void apply_unpacked(const Depot_DownloadContext& context, Depot& depot);

}  // namespace vyro::protocol::updates
