#pragma once
// Small pieces the depot flow's units share: the download context of a
// depot, whether a build has every depot it wants, the key that names a
// depot across both builds, and the URLs of a depot's three forms.

#include <string>
#include <vector>

#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

// The working record of one depot fetch of build `build_id`.
inline vyro::protocol::updates::Depot_DownloadContext make_context(const std::string& build_id,
                                                                   const vyro::protocol::updates::Depot& depot)
{
    vyro::protocol::updates::Depot_DownloadContext context;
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

// Whether every wanted depot of the build is there (ready to install).
inline bool is_complete(const vyro::protocol::updates::Depository& build)
{
    using vyro::protocol::updates::Depot_State_ABSENT;
    using vyro::protocol::updates::Depot_State_LOCKED;
    using vyro::protocol::updates::Depot_State_PRESENT;
    for (const auto& depot : build.depots())
        if (depot.state() != Depot_State_ABSENT && depot.state() != Depot_State_LOCKED &&
            depot.state() != Depot_State_PRESENT)
            return false;
    return true;
}

// "<build>/<depot>": a depot of one build.
inline std::string depot_key(const std::string& build_id, const std::string& name) { return build_id + "/" + name; }
inline std::string depot_key(const vyro::protocol::updates::Depot_DownloadContext& context)
{
    return depot_key(context.build_id(), context.depot_name());
}

// The URLs a depot may be fetched from: the plain capsule, its xz form and,
// when `old_mac` (the installed build's depot of the same name) is known, the
// delta against it.
inline std::vector<std::string> depot_urls(const vyro::protocol::updates::Depot& depot, const std::string& old_mac)
{
    std::vector<std::string> urls = {depot.url(), depot.url() + ".xz"};
    if (!old_mac.empty())
        urls.push_back(depot.url() + ".delta-" + old_mac);
    return urls;
}

}  // namespace vyro::pipeline
