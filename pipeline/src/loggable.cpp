/*
 * Turns protocol records into log text: each text() copies its argument, masks the secrets in that
 * copy and prints it, so the caller's record keeps its real values.
 */
#include "loggable.hpp"

#include "vyro/kit/printable_url.hpp"
#include "vyro/pipeline/document_names.hpp"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/protobuf.hpp"

namespace vyro::pipeline::loggable {
namespace {

// Changes the record in place, so it must be given a copy, never a record still in use.
void mask_secrets(vyro::protocol::updates::Depot& depot)
{
    if (!depot.key().empty() && depot.key() != s_json_undisclosed)
        depot.set_key(mask);
    // A depot's address may be a signed one.
    depot.set_url(vyro::kit::printable_url(depot.url()));
}

}  // namespace

std::string text(const vyro::protocol::updates::Channel& channel)
{
    vyro::protocol::updates::Channel copy = channel;
    if (!copy.password().empty())
        copy.set_password(mask);
    copy.set_pipeline_host(vyro::kit::printable_url(copy.pipeline_host()));
    return vyro::util::protobuf::to_string(copy, true, true);
}

std::string text(const vyro::protocol::updates::Depository& build)
{
    vyro::protocol::updates::Depository copy = build;
    // The depots inside a build carry keys and URLs of their own, so masking has to reach into
    // each.
    for (auto& depot : *copy.mutable_depots())
        mask_secrets(depot);
    return vyro::util::protobuf::to_string(copy, true, true);
}

std::string text(const vyro::protocol::updates::Depot& depot)
{
    vyro::protocol::updates::Depot copy = depot;
    mask_secrets(copy);
    return vyro::util::protobuf::to_string(copy, true, false);
}

}  // namespace vyro::pipeline::loggable
