#pragma once
// The envelope that carries one event and its attachments to the collector:
// a JSON header line, then for each item a JSON item-header line and the
// item's bytes, each ended by a line feed. Every item header gives the exact
// payload "length", so payloads may hold line feeds and any byte.

#include <string>
#include <vector>

#include "vyro/crashkit/value.hpp"

namespace vyro::crashkit {

struct attachment_item {
    std::string filename;  // last path component only
    std::string bytes;
};

// The envelope header names the event's "event_id", the DSN without its
// secret (`redacted_dsn`, left out when empty) and "sent_at".
std::string make_envelope(const value& event, const std::vector<attachment_item>& attachments,
                          const std::string& redacted_dsn);

// The "event_id" of an envelope's header line, or "" when the first line is
// not a JSON object with one; reads at most the first line.
std::string envelope_event_id(const std::string& envelope);

}  // namespace vyro::crashkit
