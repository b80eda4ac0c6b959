/*
 * Each function copies fields one at a time through the generated accessors and reads from a const
 * record, so the source stays as it was and the result shares nothing with it.
 */
#include "vyro/protocol/depository_rules.hpp"

namespace vyro::protocol::updates {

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

// Both values are overwritten even when the context holds nothing: an empty folder replaces the
// old one, and an empty list empties the depot's.
void apply_unpacked(const Depot_DownloadContext& context, Depot& depot)
{
    depot.set_local_folder(context.local_folder());
    *depot.mutable_files() = context.files();
}

}  // namespace vyro::protocol::updates
