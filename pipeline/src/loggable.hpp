#pragma once
// Records as log text with their secrets masked: a channel's password and
// depots' keys never reach a log line ("undisclosed", which is no key, and
// the empty text stay as they are); the channel's host and depots' URLs
// are shown as kit::printable_url shows a URL (a signed one's user
// information, query values and fragment masked).

#include <string>

#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline::loggable {

inline constexpr char mask[] = "********";

// The protobuf JSON text (every field, indented) of the masked copy.
std::string text(const vyro::protocol::updates::Channel& channel);
std::string text(const vyro::protocol::updates::Depository& build);
// Compact, for one-line entries.
std::string text(const vyro::protocol::updates::Depot& depot);

}  // namespace vyro::pipeline::loggable
