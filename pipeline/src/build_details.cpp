/*
 * Turns parsed JSON into a Depository and then answers how its depots hang together. read_build
 * checks members as it copies them and gives up by exception at the first that does not fit, so a
 * build is returned whole or not at all. lock_depots and fetched_depots work on the finished
 * build: both follow depends_on names through find_depot and go by the depot states. Locking
 * therefore has to come before fetched_depots if undisclosed depots are to be left out of a fetch.
 */
#include "build_details.hpp"

#include <cstdint>
#include <set>
#include <stdexcept>

#include "loggable.hpp"
#include "update_document.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/pipeline/document_names.hpp"

namespace vyro::pipeline::build_details {

namespace updates = vyro::protocol::updates;

namespace {

// A missing key makes at() throw, so this serves the members that must be present. The type is
// checked before get() to put the member's name into the error text.
std::string read_string(const nlohmann::json& object, const std::string& key)
{
    const auto& value = object.at(key);
    if (!value.is_string())
        throw std::runtime_error("member '" + key + "' is " + value.type_name() + ", expected a string");
    return value.get<std::string>();
}

// Only absence yields the empty string: a member that is present but null or a number still throws
// through read_string.
std::string read_optional_string(const nlohmann::json& object, const std::string& key)
{
    return object.contains(key) ? read_string(object, key) : std::string();
}

updates::Depot read_depot(const nlohmann::json& entry)
{
    if (!entry.is_object())
        throw std::runtime_error(std::string("depot entry is ") + entry.type_name() + ", expected an object");
    updates::Depot depot;
    depot.set_name(read_string(entry, s_json_name));
    // The name is the depot's folder below its build's: one plain component.
    const std::string& name = depot.name();
    if (!vyro::kit::is_one_path_component(name))
        throw std::runtime_error("depot name '" + name + "' is not one path component");
    depot.set_url(read_string(entry, s_json_url));
    depot.set_size(update_document::read_uint64(entry.at(s_json_size), s_json_size));
    depot.set_cipher_suite(read_string(entry, s_json_cipher_suite));
    depot.set_iv(read_optional_string(entry, s_json_iv));
    depot.set_key(read_optional_string(entry, s_json_key));
    // The mac is the capsule's SHA-256 and names its files. One that is
    // missing or malformed is judged with what a download fetches (a depot
    // nobody requests needs none); it never names a file.
    depot.set_mac(read_optional_string(entry, s_json_mac));
    // Left unset when missing, so the message's own default applies. A number or the text "true"
    // is refused, not converted.
    if (entry.contains(s_json_required)) {
        const auto& required = entry.at(s_json_required);
        if (!required.is_boolean())
            throw std::runtime_error("member '" + s_json_required + "' is " + required.type_name() +
                                     ", expected a boolean");
        depot.set_required(required.get<bool>());
    }
    if (entry.contains(s_json_depends_on)) {
        const auto& names = entry.at(s_json_depends_on);
        if (!names.is_array())
            throw std::runtime_error("member '" + s_json_depends_on + "' is " + names.type_name() +
                                     ", expected an array");
        // Names are only stored here, as the depots they mean may come later in the list; the
        // lookups further down skip a name that matches none.
        for (const auto& name : names) {
            if (!name.is_string())
                throw std::runtime_error("member '" + s_json_depends_on + "' holds " + name.type_name() +
                                         ", expected strings");
            depot.add_depends_on(name.get<std::string>());
        }
    }
    depot.set_state(updates::Depot_State_ABSENT);
    return depot;
}

}  // namespace

updates::Depository read_build(const nlohmann::json& document)
{
    if (!document.is_object())
        throw std::runtime_error(std::string("document is ") + document.type_name() + ", expected an object");
    updates::Depository build;
    build.set_version(read_string(document, s_json_version));
    const std::int32_t build_id = update_document::read_int32(document.at(s_json_build_id), s_json_build_id);
    // The build id names the build's folder: digits only.
    if (build_id < 0)
        throw std::runtime_error("member '" + s_json_build_id + "' is negative: " + std::to_string(build_id));
    build.set_build_id(std::to_string(build_id));
    build.set_branch(read_string(document, s_json_branch));
    if (document.contains(s_json_depots)) {
        const auto& depots = document.at(s_json_depots);
        if (!depots.is_array())
            throw std::runtime_error("member '" + s_json_depots + "' is " + depots.type_name() + ", expected an array");
        std::set<std::string> names;
        for (const auto& entry : depots) {
            updates::Depot depot = read_depot(entry);
            // A name is the depot's folder and its key in every lookup: a
            // second depot of that name would never be fetched.
            if (!names.insert(depot.name()).second)
                throw std::runtime_error("depot name '" + depot.name() + "' appears more than once");
            *build.add_depots() = std::move(depot);
            // Logs the stored depot, since the local one has been moved from by now.
            VYRO_LOG_DEV("pipeline", " Depot parsed: %s\n",
                         loggable::text(build.depots(build.depots_size() - 1)).c_str());
        }
    }
    return build;
}

// A linear scan that points into the build itself; this overload lets the caller change the depot
// in place.
updates::Depot* find_depot(updates::Depository& build, const std::string& name)
{
    for (auto& depot : *build.mutable_depots())
        if (depot.name() == name)
            return &depot;
    return nullptr;
}

const updates::Depot* find_depot(const updates::Depository& build, const std::string& name)
{
    for (const auto& depot : build.depots())
        if (depot.name() == name)
            return &depot;
    return nullptr;
}

// Walks the dependencies with a work list. Say A depends on B and B on C, all ABSENT, and the
// build lists C, B, A: a request of A takes A, then B, then C, and returns C, B, A. If B were
// REQUESTED already, only A would come out, because B is not taken as a dependency and C is then
// not reached.
std::vector<const updates::Depot*> fetched_depots(const updates::Depository& build,
                                                  const std::vector<std::string>& names)
{
    std::set<std::string> fetched;
    std::vector<const updates::Depot*> open;
    const auto take = [&](const updates::Depot* depot, bool requested_too) {
        if (depot == nullptr || fetched.count(depot->name()) != 0)
            return;
        // `requested_too` is true for the named depots and false for dependencies, where ABSENT
        // alone counts.
        if (depot->state() != updates::Depot_State_ABSENT &&
            !(requested_too && depot->state() == updates::Depot_State_REQUESTED))
            return;
        // Marked when queued, not when expanded, so a name given twice or a dependency cycle
        // cannot queue a depot again and the loop below ends.
        fetched.insert(depot->name());
        open.push_back(depot);
    };
    for (const auto& name : names)
        take(find_depot(build, name), true);
    while (!open.empty()) {
        const updates::Depot* depot = open.back();
        open.pop_back();
        for (const auto& name : depot->depends_on())
            take(find_depot(build, name), false);
    }
    // A second pass over the build gives the result its order, which the work list does not keep.
    std::vector<const updates::Depot*> out;
    for (const auto& depot : build.depots())
        if (fetched.count(depot.name()) != 0)
            out.push_back(&depot);
    return out;
}

// Uses the cache's own key test, so a mac accepted here is also a key the cache accepts.
std::string mac_problem(const updates::Depot& depot)
{
    if (simple_cache_manager::is_valid_key(depot.mac()))
        return {};
    return "depot '" + depot.name() + "' " +
           (depot.mac().empty() ? "has no mac" : "has a mac that is not 64 hexadecimal digits");
}

// Works in two stages. Take A depending on B and B on C, listed in that order, with C undisclosed:
// the first loop locks C; the first pass skips A, whose dependency is still ABSENT, and locks B;
// the second locks A; the third finds nothing and ends. The result is 3.
int lock_depots(updates::Depository& build)
{
    int locked = 0;
    for (auto& depot : *build.mutable_depots()) {
        // A depot that is LOCKED already is not counted again, so a second call on an unchanged
        // build returns 0.
        if (depot.key() == s_json_undisclosed && depot.state() != updates::Depot_State_LOCKED) {
            depot.set_state(updates::Depot_State_LOCKED);
            ++locked;
        }
    }
    // Each pass locks at most one depot and starts over, so a chain is locked
    // whatever the order of the list; the passes are bounded by the depots.
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto& depot : *build.mutable_depots()) {
            // Depots already requested, on their way or present keep their state even when a
            // dependency is locked.
            if (depot.state() != updates::Depot_State_ABSENT)
                continue;
            for (const auto& name : depot.depends_on()) {
                const updates::Depot* dependency = find_depot(build, name);
                if (dependency != nullptr && dependency->state() == updates::Depot_State_LOCKED) {
                    depot.set_state(updates::Depot_State_LOCKED);
                    ++locked;
                    changed = true;
                    break;
                }
            }
            if (changed)
                break;
        }
    }
    return locked;
}

}  // namespace vyro::pipeline::build_details
