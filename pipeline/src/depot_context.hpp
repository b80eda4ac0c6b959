#pragma once
// Small pieces the depot flow's units share: whether a build has every
// depot it wants, the key that names a depot across both builds, and the
// URLs that name a depot's three forms, and which answers refuse a form's
// address. (A depot's download context comes from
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

// The URLs that name a depot's transfers (depot_download_job::
// transfer_file_name): the plain capsule, its xz form and, when `old_mac`
// (the installed build's depot of the same name) is known, the delta
// against it; each form's suffix on the path, a signed URL's query and
// fragment after it, whichever address serves the form.
inline std::vector<std::string> depot_urls(const vyro::protocol::updates::Depot& depot, const std::string& old_mac)
{
    std::vector<std::string> urls = {depot.url(), vyro::kit::url_with_path_suffix(depot.url(), ".xz")};
    if (!old_mac.empty())
        urls.push_back(vyro::kit::url_with_path_suffix(depot.url(), ".delta-" + old_mac));
    return urls;
}

// Whether an answer of HTTP `status` refuses the address a form was asked
// at rather than the form: a service that names its files in the query
// knows nothing at "…/get.xz?f=app" (404) or cannot read it (400, 410), and
// may serve "…/get?f=app.xz". A 403 is a signature that does not cover the
// address: the signature's own value would carry the suffix at the query's
// end, so it is refused there too, and the next form is asked for instead.
inline bool refuses_form_address(long status) { return status == 400 || status == 404 || status == 410; }

}  // namespace vyro::pipeline
