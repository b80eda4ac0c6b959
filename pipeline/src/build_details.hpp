#pragma once
// The build details ("details.json") read into a build, and the rules that
// tie a build's depots together. This is the one reader of build details:
// it refuses what the pipeline must never act on (a depot name that is not
// one plain path component, a negative build id) before anything touches
// the disk.
//
// Stateless; works on values the caller owns; any thread.

#include <nlohmann/json.hpp>

#include <string>

#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline::build_details {

// The build the details describe. Build members: "version" (string),
// "buildId" (a non-negative number that fits a 32-bit signed integer,
// written as its decimal text), "branch" (string), and optionally "depots"
// (an array). Depot members: "name" (one plain path component), "url"
// (string), "size" (fits an unsigned 64-bit integer), "cipherSuite"
// (string), then the optional "iv", "key", "mac" (strings, empty when
// missing), "required" (bool) and "dependsOn" (array of strings). Every
// depot starts ABSENT; other members are ignored. Two depots of one name
// are refused. A missing or malformed mac
// is not refused here: it fails its depot when the depot is requested.
//
// Throws a std::exception whose text names the member at fault; nothing is
// returned half-filled.
vyro::protocol::updates::Depository read_build(const nlohmann::json& document);

// Locks the depots that cannot be obtained: every depot whose key is
// exactly "undisclosed", whatever its state, then every ABSENT depot that
// depends (directly or not) on a LOCKED one. Names that match no depot are
// skipped. Returns how many depots it locked.
int lock_depots(vyro::protocol::updates::Depository& build);

// The first depot of that name, or null; valid while the build's depot list
// is not changed.
vyro::protocol::updates::Depot* find_depot(vyro::protocol::updates::Depository& build, const std::string& name);
const vyro::protocol::updates::Depot* find_depot(const vyro::protocol::updates::Depository& build,
                                                 const std::string& name);

}  // namespace vyro::pipeline::build_details
