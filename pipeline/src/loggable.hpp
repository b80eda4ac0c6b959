#pragma once
// Records as log text with their secrets masked: a channel's password and
// depots' keys never reach a log line ("undisclosed", which is no key, and
// the empty text stay as they are), nor a URL's password or query values.

#include <string>

#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline::loggable {

inline constexpr char mask[] = "********";

// The protobuf JSON text (every field, indented) of the masked copy.
std::string text(const vyro::protocol::updates::Channel& channel);
std::string text(const vyro::protocol::updates::Depository& build);
// Compact, for one-line entries.
std::string text(const vyro::protocol::updates::Depot& depot);

// A URL as an error line may show it. A depot's URL comes from the build
// details and may be a signed one: the password of its user information
// goes (downloader::printable_url), and so does each value of its query
// (a CDN's token or signature); the names stay, as does a fragment's
// absence. "https://u:pw@cdn/x?token=abc&v=" gives
// "https://u:***@cdn/x?token=***&v=".
std::string url(const std::string& url);

}  // namespace vyro::pipeline::loggable
