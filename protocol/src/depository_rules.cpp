#include "vyro/protocol/depository_rules.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vyro::protocol::updates {

namespace {

using json = nlohmann::json;

// The details come from the network: every failure names the member, so the
// pipeline's error text says what was wrong with the document.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw std::runtime_error("member '" + where + "' " + what);
}

const json& required_member(const json& object, const char* key, const std::string& where)
{
    auto it = object.find(key);
    if (it == object.end())
        fail(where, "is missing");
    return *it;
}

std::string string_value(const json& value, const std::string& where)
{
    if (!value.is_string())
        fail(where, std::string("must be a string, not ") + value.type_name());
    return value.get<std::string>();
}

std::string optional_string(const json& object, const char* key, const std::string& where)
{
    auto it = object.find(key);
    return it == object.end() ? std::string() : string_value(*it, where);
}

// A JSON number that holds an integer in [min, max]. Floating-point numbers
// count when they are integral (JSON itself does not tell the two apart).
template <typename T>
T integer_value(const json& value, const std::string& where)
{
    static_assert(std::numeric_limits<T>::is_integer);
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            fail(where, "is out of range: " + value.dump());
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0 && !std::numeric_limits<T>::is_signed)
            fail(where, "is out of range: " + value.dump());
        if (std::numeric_limits<T>::is_signed && (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                                                  v > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
            fail(where, "is out of range: " + value.dump());
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        double v = value.get<double>();
        // 2^64 and 2^31 are exact doubles; the bounds are half-open so that
        // the cast below is defined.
        double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
        double lower = std::numeric_limits<T>::is_signed ? -upper : 0.0;
        if (!std::isfinite(v) || std::trunc(v) != v || v < lower || v >= upper)
            fail(where, "is not an integer in range: " + value.dump());
        return static_cast<T>(v);
    }
    fail(where, std::string("must be a number, not ") + value.type_name());
}

void read_depot(const json& entry, const std::string& where, Depot& depot)
{
    if (!entry.is_object())
        fail(where, std::string("must be an object, not ") + entry.type_name());
    depot.set_name(string_value(required_member(entry, "name", where + ".name"), where + ".name"));
    depot.set_url(string_value(required_member(entry, "url", where + ".url"), where + ".url"));
    depot.set_size(integer_value<std::uint64_t>(required_member(entry, "size", where + ".size"), where + ".size"));
    depot.set_cipher_suite(
        string_value(required_member(entry, "cipherSuite", where + ".cipherSuite"), where + ".cipherSuite"));
    depot.set_iv(optional_string(entry, "iv", where + ".iv"));
    depot.set_key(optional_string(entry, "key", where + ".key"));
    depot.set_mac(optional_string(entry, "mac", where + ".mac"));
    if (auto it = entry.find("required"); it != entry.end()) {
        if (!it->is_boolean())
            fail(where + ".required", std::string("must be a boolean, not ") + it->type_name());
        depot.set_required(it->get<bool>());
    }
    if (auto it = entry.find("dependsOn"); it != entry.end()) {
        if (!it->is_array())
            fail(where + ".dependsOn", std::string("must be an array, not ") + it->type_name());
        std::size_t i = 0;
        for (const auto& name : *it)
            depot.add_depends_on(string_value(name, where + ".dependsOn[" + std::to_string(i++) + "]"));
    }
    depot.set_state(Depot_State_ABSENT);
}

}  // namespace

Depository depository_from_details(const json& details)
{
    if (!details.is_object())
        fail("(document)", std::string("must be an object, not ") + details.type_name());
    Depository depository;
    depository.set_version(string_value(required_member(details, "version", "version"), "version"));
    depository.set_build_id(
        std::to_string(integer_value<std::int32_t>(required_member(details, "buildId", "buildId"), "buildId")));
    depository.set_branch(string_value(required_member(details, "branch", "branch"), "branch"));
    if (auto it = details.find("depots"); it != details.end()) {
        if (!it->is_array())
            fail("depots", std::string("must be an array, not ") + it->type_name());
        std::size_t i = 0;
        for (const auto& entry : *it) {
            read_depot(entry, "depots[" + std::to_string(i) + "]", *depository.add_depots());
            ++i;
        }
    }
    return depository;
}

int lock_depots(Depository& depository)
{
    int locked = 0;
    for (auto& depot : *depository.mutable_depots()) {
        if (depot.key() == undisclosed_key && depot.state() != Depot_State_LOCKED) {
            depot.set_state(Depot_State_LOCKED);
            ++locked;
        }
    }
    // Each pass locks at most one depot and starts over, so a chain is locked
    // whatever the order of the list; the walk is bounded by the depot count.
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto& depot : *depository.mutable_depots()) {
            if (depot.state() != Depot_State_ABSENT)
                continue;
            for (const auto& name : depot.depends_on()) {
                const Depot* dependency = find_depot(depository, name);
                if (dependency != nullptr && dependency->state() == Depot_State_LOCKED) {
                    depot.set_state(Depot_State_LOCKED);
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

Depot* find_depot(Depository& depository, const std::string& name)
{
    for (auto& depot : *depository.mutable_depots())
        if (depot.name() == name)
            return &depot;
    return nullptr;
}

const Depot* find_depot(const Depository& depository, const std::string& name)
{
    for (const auto& depot : depository.depots())
        if (depot.name() == name)
            return &depot;
    return nullptr;
}

Depot_DownloadContext make_download_context(const std::string& build_id, const Depot& depot)
{
    Depot_DownloadContext context;
    context.set_build_id(build_id);
    context.set_depot_name(depot.name());
    context.set_cipher_suite(depot.cipher_suite());
    context.set_key(depot.key());
    context.set_iv(depot.iv());
    context.set_mac(depot.mac());
    context.set_url(depot.url());
    context.set_size(depot.size());
    return context;
}

Depot_Info make_depot_info(const Depot& depot, const std::string& build_id)
{
    Depot_Info info;
    info.set_name(depot.name());
    info.set_state(depot.state());
    info.set_local_folder(depot.local_folder());
    info.set_build_id(build_id);
    *info.mutable_files() = depot.files();
    return info;
}

void apply_unpacked(const Depot_DownloadContext& context, Depot& depot)
{
    depot.set_local_folder(context.local_folder());
    *depot.mutable_files() = context.files();
}

}  // namespace vyro::protocol::updates
