#pragma once
// Small pieces the depot flow's units share: whether a build has every
// depot it wants, the key that names a depot across both builds, and the
// URLs of a depot's three forms. (A depot's download context comes from
// vyro::protocol::updates::make_download_context.)

#include <string>
#include <vector>

#include "vyro/kit/url_form.hpp"
#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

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
// delta against it; each form's suffix on the path, a signed URL's query
// and fragment after it.
inline std::vector<std::string> depot_urls(const vyro::protocol::updates::Depot& depot, const std::string& old_mac)
{
    std::vector<std::string> urls = {depot.url(), vyro::kit::url_with_path_suffix(depot.url(), ".xz")};
    if (!old_mac.empty())
        urls.push_back(vyro::kit::url_with_path_suffix(depot.url(), ".delta-" + old_mac));
    return urls;
}

}  // namespace vyro::pipeline
