#include "loggable.hpp"

#include "vyro/pipeline/document_names.hpp"
#include "vyro/protocol/updates.pb.h"
#include "vyro/util/protobuf.hpp"

namespace vyro::pipeline::loggable {
namespace {

void mask_key(vyro::protocol::updates::Depot& depot)
{
    if (!depot.key().empty() && depot.key() != s_json_undisclosed)
        depot.set_key(mask);
}

}  // namespace

std::string text(const vyro::protocol::updates::Channel& channel)
{
    vyro::protocol::updates::Channel copy = channel;
    if (!copy.password().empty())
        copy.set_password(mask);
    return vyro::util::protobuf::to_string(copy, true, true);
}

std::string text(const vyro::protocol::updates::Depository& build)
{
    vyro::protocol::updates::Depository copy = build;
    for (auto& depot : *copy.mutable_depots())
        mask_key(depot);
    return vyro::util::protobuf::to_string(copy, true, true);
}

std::string text(const vyro::protocol::updates::Depot& depot)
{
    vyro::protocol::updates::Depot copy = depot;
    mask_key(copy);
    return vyro::util::protobuf::to_string(copy, true, false);
}

}  // namespace vyro::pipeline::loggable
