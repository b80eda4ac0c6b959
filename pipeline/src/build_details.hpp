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
#include <vector>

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
// are refused. A missing or malformed mac is not refused here: a depot
// nobody fetches needs none, and what a download fetches depends on the
// installed build too (see fetched_depots and mac_problem).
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

// The depots a request of `names` makes the pipeline fetch, in the build's
// order: each named depot that is ABSENT (it becomes REQUESTED) or already
// REQUESTED, and, to a fixed point, every ABSENT depot one of those depends
// on. LOCKED depots and those on their way or present are not fetched
// again; a name the build does not list is skipped. Valid while the build's
// depot list is not changed.
std::vector<const vyro::protocol::updates::Depot*> fetched_depots(const vyro::protocol::updates::Depository& build,
                                                                  const std::vector<std::string>& names);

// What keeps the depot from being fetched as its details stand: "depot
// '<name>' has no mac" or "... has a mac that is not 64 hexadecimal digits"
// (the mac is the capsule's digest, and names its files); empty when its
// mac is well formed.
std::string mac_problem(const vyro::protocol::updates::Depot& depot);

}  // namespace vyro::pipeline::build_details
