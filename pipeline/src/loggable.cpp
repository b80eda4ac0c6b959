#include "loggable.hpp"

#include <algorithm>

#include "vyro/downloader/download_job.hpp"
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

std::string url(const std::string& url)
{
    const std::string shown = vyro::downloader::printable_url(url);
    const std::size_t query = shown.find_first_of("?#");
    if (query == std::string::npos)
        return shown;
    std::string out = shown.substr(0, query);
    for (std::size_t at = query; at < shown.size();) {
        // A fragment never reaches the server, but may carry a token all the
        // same: it is masked whole.
        if (shown[at] == '#') {
            out += at + 1 < shown.size() ? "#***" : "#";
            break;
        }
        out += shown[at++];
        const std::size_t end = std::min(shown.find_first_of("&;#", at), shown.size());
        const std::string parameter = shown.substr(at, end - at);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string::npos)
            out += parameter.empty() ? "" : "***";
        else
            out += parameter.substr(0, equals + 1) + (equals + 1 < parameter.size() ? "***" : "");
        at = end;
    }
    return out;
}

}  // namespace vyro::pipeline::loggable
